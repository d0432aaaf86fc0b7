// One instance per user: a private folder holding a lock file and a local socket. The first launch
// takes the lock and listens on the socket at once, so that a later launch can connect (and wait
// in the backlog) while the first one is still starting; a later launch sends its hand-over there.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "common/result.hpp"

namespace qf::shell {

inline constexpr std::chrono::seconds HANDOVER_ACK_TIMEOUT{10};

// $XDG_RUNTIME_DIR/com.marrowfen.tidewick when that variable holds an absolute path, else
// /tmp/com.marrowfen.tidewick-<uid>.
std::filesystem::path instance_dir();

// Creates `dir` with mode 0700 when it is missing and checks that it is a real folder (no link),
// owned by this user and closed to everyone else. The error names what is wrong.
Result<void> ensure_private_dir(const std::filesystem::path& dir);

inline constexpr const char* INSTANCE_LOCK_NAME = "instance.lock";
inline constexpr const char* INSTANCE_SOCKET_NAME = "instance.sock";

// The running instance's side: the lock and the listening socket, both close-on-exec so that no
// child process holds them. The descriptors stay open for the life of the process.
struct InstanceClaim {
    bool primary = false;  // false: another instance holds the lock
    int lock_fd = -1;
    int listen_fd = -1;   // bound and listening when primary
};

// Checks the folder, then takes the lock without waiting; on success binds and listens.
Result<InstanceClaim> claim_instance(const std::filesystem::path& dir);

// A later launch: connects to the running instance's socket (retrying while it is being set up),
// sends `framed` and waits for the one-byte answer. Fails with a text when there is no answer
// within `timeout`.
Result<void> send_to_instance(const std::filesystem::path& dir, std::string_view framed,
                              std::chrono::milliseconds timeout = HANDOVER_ACK_TIMEOUT);

// The user id of the process at the other end of a connected local socket.
Result<uid_t> socket_peer_uid(int fd);

}  // namespace qf::shell

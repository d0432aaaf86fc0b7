// Carrying out a paired phone's command: `run_command` checks what the phone sent (one source of a
// bounded size, the number of skipped files, a save folder inside the allowed ones) and acts on
// the application through a `RemoteHandler`, which the desktop implements. Browsing the allowed
// folders is answered here.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "common/result.hpp"
#include "remote/message.hpp"

namespace qf::remote {

inline constexpr std::size_t MAX_MAGNET_BYTES = 8192;
inline constexpr std::size_t MAX_TORRENT_BYTES = 1024 * 1024;
inline constexpr std::size_t MAX_SKIP_ENTRIES = 100'000;

// What a phone adds: a magnet link as sent, or the bytes of a .torrent file.
struct PhoneSource {
    struct Magnet {
        std::string link;
    };
    struct Torrent {
        std::string bytes;
    };
    std::variant<Magnet, Torrent> v;
};

// The application as the remote session sees it. Called for the session task on the runtime's
// pool for blocking work (a call may wait for the disk), one call at a time, with no lock of the
// remote side held.
class RemoteHandler {
public:
    virtual ~RemoteHandler() = default;
    // `folder` has been checked: the canonical path of a folder inside an allowed root.
    virtual Result<Reply> add_source(const std::string& phone, PhoneSource source, const std::string& folder,
                                     const std::vector<std::uint64_t>& skip) = 0;
    virtual std::vector<RemoteTorrent> list_torrents() = 0;
    virtual Result<void> pause_entry(std::uint64_t id) = 0;
    virtual Result<void> resume_entry(std::uint64_t id) = 0;
    virtual Result<void> remove_entry(std::uint64_t id, bool delete_files) = 0;
    virtual std::vector<std::string> download_roots() = 0;
    virtual void notify_changed() = 0;
};

// A reply whose envelope would be larger than the phone opens is answered as an error instead:
// "too many torrents to send the list" for a list, "the reply is too large to send" otherwise.
Result<Reply> run_command(RemoteHandler& handler, const std::string& phone, const Command& cmd);

}  // namespace qf::remote

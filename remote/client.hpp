// The remote session: the state it shares with the application's page commands, and the task that
// keeps a relay connection, opens phone messages and answers paired phones.
//
// Lock order: `peers` before `pairing` and before `problems`; `outbox` alone. No lock of the state
// is held across a wait, a handler call or sealing.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/runtime.hpp"
#include "common/locked.hpp"
#include "remote/commands.hpp"
#include "remote/envelope.hpp"
#include "remote/pairing.hpp"
#include "remote/peers.hpp"

namespace qf::remote {

// What keeps a running session from working as it should, for the page's status: the latest failed
// login, the latest failed save of the phone list.
enum class Problem : std::uint8_t { relay, save };
struct ProblemText {
    Problem kind;
    std::string text;
};

// A sealed envelope waiting for the next connection.
struct Outgoing {
    PublicKey to{};
    std::string sealed;
};

struct ClientState {
    ClientState(std::string device_name, std::string relay, PeerStore peers, const asio::any_io_executor& ex)
        : device_name(std::move(device_name)), relay(std::move(relay)), peers(std::in_place, std::move(peers)), wake(ex) {}

    const std::string device_name;
    const std::string relay;
    Locked<PeerStore> peers;
    PairingSlot pairing;
    Locked<std::vector<Outgoing>> outbox;
    Wakeup wake;  // the outbox has something, or the relay connection has a message or ended
    std::atomic<bool> connected{false};
    // At most one text per kind, oldest first. A login clears `relay`, a save of the list `save`.
    Locked<std::vector<ProblemText>> problems;
    // Set under the `peers` lock when the session is replaced: from then on the aborted session,
    // which may still finish the message it is handling, drops it, saves nothing and takes no
    // further message from its queue.
    std::atomic<bool> stopped{false};
};

// Appends to the outbox and wakes the session.
void queue_outgoing(ClientState& state, const PublicKey& to, std::string sealed);

// Replaces the problem of that kind, making it the latest; `text` comes from outside (a relay's
// verdict) and is cut and cleaned as a log line is.
void report_problem(ClientState& state, Problem kind, std::string_view text);
void clear_problem(ClientState& state, Problem kind);
// The text of the latest problem still standing, or nothing.
std::optional<std::string> latest_problem(ClientState& state);

// Marks the state stopped (under the `peers` lock); call before aborting its session task.
void stop_session(ClientState& state);

// Back-off between logins: doubles from 1 s up to 60 s, back to 1 s only after a connection that
// lasted 60 s; every wait gets up to 25 % more at random.
struct Backoff {
    std::uint32_t seconds = 1;
    // The wait before the next login, for a jitter in [0, 1).
    Duration wait(double jitter) const;
    void after_wait() { seconds = std::min<std::uint32_t>(seconds * 2, 60); }
    void after_connection(Duration lasted) {
        if (lasted >= std::chrono::seconds(60)) seconds = 1;
    }
};

// Runs until aborted.
Awaitable<void> remote_session_task(std::shared_ptr<ClientState> state, DeviceKey key,
                                    std::shared_ptr<RemoteHandler> handler);

}  // namespace qf::remote

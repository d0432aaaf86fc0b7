// The remote session: the state it shares with the application's page commands, and the task that
// keeps a relay connection, opens phone messages and answers paired phones.
//
// Lock order: `peers` before `pairing`; `outbox` alone. No lock of the state is held across a
// wait, a handler call or sealing.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "async/runtime.hpp"
#include "common/locked.hpp"
#include "remote/src/commands.hpp"
#include "remote/src/envelope.hpp"
#include "remote/src/pairing.hpp"
#include "remote/src/peers.hpp"

namespace qf::remote {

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
    // Set under the `peers` lock when the session is replaced: from then on the aborted session,
    // which may still finish the message it is handling, drops it and saves nothing.
    std::atomic<bool> stopped{false};
};

// Appends to the outbox and wakes the session.
void queue_outgoing(ClientState& state, const PublicKey& to, std::string sealed);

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

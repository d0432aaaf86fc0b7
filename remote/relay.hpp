// The relay client: logging in to the relay over a websocket (TLS for wss), and the connection
// that carries relay messages afterwards.
//
// A logged-in connection is one task running `relay_connection_loop` (a reader, a writer and a
// pinger on one strand) and two queues: `outgoing` from the session to the loop, `incoming` from
// the loop to the session. The loop ends on a Close frame, a read or write error, a dead relay
// (no frame, pongs included, for 90 s), a frame or ping not written in time, or the end of the
// outgoing queue; it then closes the socket and the incoming queue, which the session sees after
// the messages already queued.
//
// Memory bounds: a frame is at most 4 MiB (`MAX_FRAME`); the incoming queue holds at most 16 MiB
// of frame text (always at least one frame) and the reader waits for room; the outgoing queue is
// filled only by the session, and a relay that stops reading is dropped by the write deadline.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "async/runtime.hpp"
#include "common/result.hpp"
#include "remote/fifo.hpp"
#include "remote/wire.hpp"

namespace qf::remote {

inline constexpr std::size_t MAX_FRAME = 4 * 1024 * 1024;
inline constexpr std::size_t INCOMING_BYTES = 16 * 1024 * 1024;
inline constexpr Duration SETUP_LIMIT = std::chrono::seconds(15);
inline constexpr Duration RECV_LIMIT = std::chrono::seconds(15);
inline constexpr Duration AUTH_WRITE_LIMIT = std::chrono::seconds(15);
inline constexpr Duration PING_PERIOD = std::chrono::seconds(25);
inline constexpr Duration READ_SILENCE = std::chrono::seconds(90);
// A frame must be written within WRITE_BASE plus one second per 64 KiB of its size.
inline constexpr Duration WRITE_BASE = std::chrono::seconds(60);
Duration write_limit(std::size_t bytes);

using WireQueue = Fifo<Wire>;

struct RelayConnection {
    std::shared_ptr<WireQueue> outgoing;  // session -> loop
    std::shared_ptr<WireQueue> incoming;  // loop -> session
    Task task;                            // the loop
};

// The device's side of the login: its public key and a signer (the device key's Ed25519).
struct LoginKey {
    std::array<std::uint8_t, 32> public_key{};
    std::function<std::array<std::uint8_t, 64>(std::span<const std::uint8_t>)> sign;
};

// Connects to `url` (ws or wss), answers the relay's challenge and, once the relay says ready,
// hands the websocket to a task of its own. `on_incoming` is called whenever the incoming queue
// gets a message or ends (the session's wake-up). Failures are texts; a failed login leaves no
// task, queue or connection behind, and an abort of the caller closes the connection at once.
Awaitable<Result<RelayConnection>> relay_login(std::string url, LoginKey key, std::function<void()> on_incoming);

// Queues a send of `sealed` to the phone `to`; "relay connection lost" once the loop has ended.
Result<void> relay_send(WireQueue& outgoing, std::span<const std::uint8_t, 32> to, std::string_view sealed);

// Aborts the loop and closes both queues; messages not yet taken are dropped. Does not wait.
void drop_relay_connection(RelayConnection& c);

// Lower-case hexadecimal, as the relay messages carry keys and signatures.
std::string hex_lower(std::span<const std::uint8_t> bytes);

}  // namespace qf::remote

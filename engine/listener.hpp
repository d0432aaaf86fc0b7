// The listening port for incoming peers: one socket for every torrent of an engine, an accept loop
// that runs for the life of the engine, and one short task per accepted connection that reads the peer's
// handshake, answers it for the torrent it names and queues the connection in that torrent's
// `incoming` list for the torrent task to admit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include <boost/asio/ip/address.hpp>

#include "common/result.hpp"
#include "async/runtime.hpp"
#include "engine/torrent.hpp"

namespace qf {

// For all 68 bytes of a peer's handshake, counted from the accept: a sender that trickles them in
// (a byte at a time) gives up its place once this has passed, however steadily it sends.
inline constexpr Duration INBOUND_HANDSHAKE_TIMEOUT = std::chrono::seconds(10);
// Handshakes read at once, so a flood of silent connections cannot use up the process's file
// descriptors. With every place taken, a new connection takes the place of the oldest handshake
// still incomplete (that one is closed): a peer that sends its handshake at once completes it long
// before the places turn over, whatever number of slow senders compete for them.
inline constexpr std::size_t MAX_INBOUND_HANDSHAKES = 128;
// Of those, the most one address (an IPv6 /64) may hold: more from it are closed at once, so one
// party cannot keep every place filled and everybody else out.
inline constexpr std::size_t MAX_INBOUND_HANDSHAKES_PER_ADDRESS = 8;
inline constexpr int LISTEN_BACKLOG = 128;

struct ListenerOptions {
    // Every IPv4 interface unless given (tests listen on 127.0.0.1).
    boost::asio::ip::address address = boost::asio::ip::address_v4::any();
};

// The inbound handshakes being read, in all and per address. One per engine (its owner).
class InboundHandshakes {
public:
    InboundHandshakes();
    ~InboundHandshakes();
    InboundHandshakes(const InboundHandshakes&) = delete;
    InboundHandshakes& operator=(const InboundHandshakes&) = delete;

    std::size_t in_progress() const;

    struct State;
    State& state() noexcept { return *state_; }

private:
    std::unique_ptr<State> state_;
};

// Binds the listening socket (port 0 lets the system choose), records the bound port as the
// engine's listen port and starts the accept loop as a task of the engine. Info hashes are looked
// up in the engine's registry. The bound port, or the system's error text; the listen port is
// unchanged by a failure.
Awaitable<Result<std::uint16_t>> listen_peers(EngineContext& engine, InboundHandshakes& handshakes, std::uint16_t port,
                                              ListenerOptions options = {});

// Raises the soft limit of open files to the hard limit (every peer connection is a file). The new
// soft limit, or the system's error text. Called once at start-up.
Result<std::uint64_t> raise_open_file_limit();

// Whether connections from a and b count against the same share of the handshakes in progress:
// the same IPv4 address (also when written as an IPv4-mapped IPv6 one), or the same IPv6 /64.
bool same_address_share(const boost::asio::ip::address& a, const boost::asio::ip::address& b);

}  // namespace qf

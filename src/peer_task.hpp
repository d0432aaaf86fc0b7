// Peer connections of a torrent: the inbound connection waiting for admission and the task that
// runs one connection. For now the task only gives its place back; connections come later.
#pragma once

#include <array>
#include <cstdint>
#include <variant>

#include <boost/asio/ip/tcp.hpp>

#include "src/runtime.hpp"
#include "src/torrent.hpp"

namespace qf {

// The fields of a received 68-byte handshake that the engine keeps.
struct Handshake {
    std::array<std::uint8_t, 8> reserved{};
    InfoHash info_hash{};
    PeerId peer_id{};
};

// An accepted connection whose handshake has been answered, waiting in `Torrent::incoming`.
struct IncomingPeer {
    boost::asio::ip::tcp::socket stream;
    Handshake handshake;
    SocketAddr addr;
};

// Where a peer task's connection comes from: an admitted inbound connection or an address to dial.
using PeerSource = std::variant<IncomingPeer, SocketAddr>;

// Runs one peer connection of `torrent`; spawned by the torrent task after it entered a PeerEntry
// for the address, which the task removes when the connection ends. An aborted task leaves the
// entry to whoever stopped the torrent.
Awaitable<void> peer_task(PeerSource source, SharedTorrent torrent, PeerId our_peer_id);

// The peer's address, whichever kind the source is.
SocketAddr peer_source_addr(const PeerSource& source);

}  // namespace qf

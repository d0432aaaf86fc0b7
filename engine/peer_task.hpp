// Peer connections of a torrent: the 68-byte handshake, the inbound connection waiting for
// admission, and the task that runs one connection from its first byte to its clean-up.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/ip/tcp.hpp>

#include "common/result.hpp"
#include "async/runtime.hpp"
#include "engine/torrent.hpp"

namespace qf {

struct PeerSession;  // engine/peer_session.hpp

inline constexpr std::size_t HANDSHAKE_LENGTH = 68;
inline constexpr Duration CONNECT_TIMEOUT = std::chrono::seconds(10);
inline constexpr Duration HANDSHAKE_TIMEOUT = std::chrono::seconds(10);

// Where a peer task's connection comes from: an admitted inbound connection or an address to dial.
using PeerSource = std::variant<IncomingPeer, SocketAddr>;

// Our handshake: 19, "BitTorrent protocol", reserved bytes announcing the extension protocol, the
// info hash, our peer id.
std::string encode_handshake(const InfoHash& info_hash, const PeerId& our_peer_id);
// The 68 bytes a peer sent; "Invalid handshake protocol identifier" unless they start with 19 and
// "BitTorrent protocol".
Result<Handshake> parse_handshake(std::string_view bytes);
// Bit 0x10 of reserved byte 5.
bool supports_extension_protocol(const Handshake& h);

// False for addresses that must never be dialled: port 0, the unspecified address, the IPv4
// broadcast address and multicast addresses (also as IPv4-mapped IPv6). Loopback and private
// addresses are fine.
bool dialable_peer_address(const SocketAddr& addr);

// Whether `addr` is our own listening socket: `listen_port` on a loopback address, the unspecified
// address or an address of one of this machine's interfaces (also as IPv4-mapped IPv6). Tracker
// replies list us among the peers; such an address is never dialled.
bool own_listen_address(const SocketAddr& addr, std::uint16_t listen_port);

// "1.2.3.4:6881", "[::1]:6881".
std::string socket_addr_text(const SocketAddr& addr);

// The whole life of one connection: connect and handshake (outgoing) or take the answered stream
// (incoming), check the peer, send our extension handshake, then the session, or the metadata
// fetch and, once the torrent has checked its files, the session on the same connection. false
// when it ended well (`requeue` is never asked for), or the error that ended it.
Awaitable<Result<bool>> connect_peer(PeerSource source, PeerSession& session, SharedTorrent torrent,
                                     PeerId our_peer_id);

// Runs one peer connection of `torrent`; spawned by the torrent task of run `run` (the record's run
// number) after it entered a PeerEntry for the address. When the connection ends it waits for the
// session's piece jobs, then undoes the session's marks on the torrent, removes the entry and
// records the error, if any.
// An aborted task leaves all that to whoever stopped the torrent, and so does a task that ends, or
// starts, after its run: a pause cleared the swarm, and a resume since may have entered the same
// address again for a connection of its own.
Awaitable<void> peer_task(PeerSource source, SharedTorrent torrent, PeerId our_peer_id, std::uint64_t run);

// The peer's address, whichever kind the source is.
SocketAddr peer_source_addr(const PeerSource& source);

}  // namespace qf

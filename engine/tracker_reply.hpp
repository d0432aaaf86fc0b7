// The records one tracker announce sends and yields, whichever the protocol, and the readers of the
// compact peer lists that HTTP and UDP replies share.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "engine/metainfo.hpp"

namespace qf {

using PeerAddr = boost::asio::ip::tcp::endpoint;

struct AnnounceRequest {
    InfoHash info_hash{};
    std::array<std::uint8_t, 20> peer_id{};
    std::uint16_t port = 0;
    std::uint64_t uploaded = 0;
    std::uint64_t downloaded = 0;
    std::uint64_t left = 0;
    std::optional<std::string> event;  // "started", "completed" or none
};

struct AnnounceResponse {
    std::optional<std::uint64_t> complete;    // seeders
    std::optional<std::uint64_t> incomplete;  // leechers
    std::vector<PeerAddr> peers;              // reply order, duplicates kept
    std::uint64_t interval = 0;               // seconds
    // Seconds before which the tracker wants no announce from us; only HTTP replies carry it.
    std::optional<std::uint64_t> min_interval;
};

// A reply yields at most this many peer addresses; the rest are not read. More would not fit the
// torrent's candidate queue anyway, and merging them is done under the torrent's lock.
inline constexpr std::size_t MAX_REPLY_PEERS = 2000;

// 6-byte entries: IPv4 address and port, big-endian; trailing bytes ignored.
std::vector<PeerAddr> parse_compact_peers(std::string_view bytes, std::size_t max = MAX_REPLY_PEERS);
// 18-byte entries: IPv6 address and port.
std::vector<PeerAddr> parse_compact_peers6(std::string_view bytes, std::size_t max = MAX_REPLY_PEERS);

// Whether a peer address is worth dialling: port 0 and unspecified, broadcast and multicast
// addresses are not. (Loopback and private addresses are.)
bool is_dialable_peer(const PeerAddr& addr);

}  // namespace qf

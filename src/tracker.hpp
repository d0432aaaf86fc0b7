// Tracker announces: the records one announce sends and yields, the entry point that picks HTTP or
// UDP by the URL, the HTTP announce and the reader of bencoded tracker replies.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "common/result.hpp"
#include "common/version.hpp"
#include "src/bencode.hpp"
#include "src/metainfo.hpp"
#include "async/runtime.hpp"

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
};

// A reply yields at most this many peer addresses; the rest are not read. More would not fit the
// torrent's candidate queue anyway, and merging them is done under the torrent's lock.
inline constexpr std::size_t MAX_REPLY_PEERS = 2000;
// The HTTP response is read up to this many bytes, header included.
inline constexpr std::size_t MAX_HTTP_RESPONSE = 2 * 1024 * 1024;
inline constexpr Duration HTTP_TRACKER_TIMEOUT = std::chrono::seconds(15);
inline constexpr std::string_view USER_AGENT = "Quillfern/" QF_VERSION;

// Picks the protocol by the URL's first bytes: "http://" or "udp://"; anything else fails.
Awaitable<Result<AnnounceResponse>> announce(std::string url, const AnnounceRequest& request);
Awaitable<Result<AnnounceResponse>> http_announce(std::string url, const AnnounceRequest& request);

// The tracker URL with the announce parameters: they go before a fragment, and after '&' when the
// URL already has a query.
std::string build_announce_url(std::string_view tracker_url, const AnnounceRequest& request);
// Status line, header and body checks of a complete HTTP response, then the bencoded reply.
Result<AnnounceResponse> read_http_tracker_reply(std::string_view data);

Result<AnnounceResponse> parse_tracker_response(std::string_view body);
// Every byte as "%XX" with upper-case hexadecimal digits.
std::string percent_encode_bytes(std::string_view bytes);
// A peer from a dictionary with "ip" (a literal IPv4 or IPv6 address) and "port".
std::optional<PeerAddr> peer_from_dict(const BencodeValue& value);
// 6-byte entries: IPv4 address and port, big-endian; trailing bytes ignored.
std::vector<PeerAddr> parse_compact_peers(std::string_view bytes, std::size_t max = MAX_REPLY_PEERS);
// 18-byte entries: IPv6 address and port.
std::vector<PeerAddr> parse_compact_peers6(std::string_view bytes, std::size_t max = MAX_REPLY_PEERS);

// Whether a peer address is worth dialling: port 0 and unspecified, broadcast and multicast
// addresses are not. (Loopback and private addresses are.)
bool is_dialable_peer(const PeerAddr& addr);

}  // namespace qf

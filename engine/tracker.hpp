// Tracker announces: the entry point that picks HTTP or UDP by the URL, the HTTP announce and the
// reader of bencoded tracker replies. The records themselves are in tracker_reply.hpp.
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
#include "engine/bencode.hpp"
#include "engine/metainfo.hpp"
#include "engine/tracker_reply.hpp"
#include "async/runtime.hpp"

namespace qf {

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
}  // namespace qf

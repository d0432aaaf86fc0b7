// Announces to udp:// trackers (BEP 15): a connect exchange, then the announce exchange, over one
// IPv4 socket of its own, with up to three attempts.
#pragma once

#include <string>

#include "common/result.hpp"
#include "async/runtime.hpp"
#include "engine/tracker_reply.hpp"

namespace qf {

// Receive buffer size: a reply carries at most (4096 - 20) / 6 = 679 peers. Larger datagrams are
// not accepted.
inline constexpr std::size_t UDP_TRACKER_BUFFER = 4096;
// The wait of attempt n is this shifted left by n (4, 8 and 16 seconds).
inline constexpr Duration UDP_TRACKER_FIRST_WAIT = std::chrono::seconds(4);
// Host-name lookup limit; a lookup that takes longer fails the announce.
inline constexpr Duration UDP_TRACKER_RESOLVE_TIMEOUT = std::chrono::seconds(15);

Awaitable<Result<AnnounceResponse>> udp_announce(std::string url, const AnnounceRequest& request);

}  // namespace qf

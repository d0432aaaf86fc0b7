// Announcing a torrent to one tracker and merging the outcome into the torrent: peer addresses into
// its candidate queue, the tracker's row, and how long the next announce batch waits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "async/runtime.hpp"
#include "engine/torrent.hpp"
#include "engine/tracker.hpp"

namespace qf {

// The shortest wait before the next batch, and the longest while the torrent has metadata and a
// peer whose handshake completed.
inline constexpr std::chrono::seconds MIN_ANNOUNCE_DELAY{60};
inline constexpr std::chrono::seconds MAX_ANNOUNCE_DELAY{1800};

// One announce of `torrent` to `url`, run as a task of its own in the torrent task's announce set.
// `downloaded` is the torrent's verified byte count; `left` the wanted bytes not yet had (1 without
// metadata); `event` a static text ("started", "completed") or none. The port sent is the engine's
// listen port as the task first runs. A cancelled task changes nothing in the torrent.
Awaitable<void> announce_task(std::string url, SharedTorrent torrent, std::uint64_t uploaded,
                              std::uint64_t downloaded, std::uint64_t left, std::optional<std::string_view> event,
                              InfoHash info_hash, PeerId peer_id);

// The merge, on the locked record: on success the reply's peers join the candidates and
// `next_announce` moves to at least now + the delay the interval allows; the first tracker entry
// with exactly this url shows "working" and the counts, or the error text.
void apply_announce_outcome(Torrent& locked, std::string_view url, const Result<AnnounceResponse>& outcome,
                            Instant now);

}  // namespace qf

// Announcing a torrent to one tracker and merging the outcome into the torrent: peer addresses into
// its candidate queue, the tracker's row, and when that tracker is announced to next.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "async/runtime.hpp"
#include "engine/torrent.hpp"
#include "engine/tracker.hpp"

namespace qf {

// The shortest wait before a tracker is announced to again, and the longest its interval gives.
// A torrent that still lacks pieces and has no peer whose handshake completed waits the shortest
// (the tracker may know a seeder by then); the others wait the tracker's interval within both.
inline constexpr std::chrono::seconds MIN_ANNOUNCE_DELAY{60};
inline constexpr std::chrono::seconds MAX_ANNOUNCE_DELAY{1800};
// A reply's "min interval" is honoured up to this; a longer one counts as this much.
inline constexpr std::chrono::seconds MAX_MIN_INTERVAL{6 * 3600};
// Every wait is lengthened by a random share of up to this part of itself, so that torrents that
// started together drift apart instead of announcing in the same second every round.
inline constexpr std::uint64_t ANNOUNCE_SPREAD_DIVISOR = 10;

// One announce of `torrent` to `url`, run as a task of its own in the torrent task's announce set.
// `uploaded` and `downloaded` are the payload bytes sent to and received from peers in this run;
// `left` the wanted bytes not yet had (1 without metadata); `event` a static text ("started",
// "completed") or none. The port sent is the engine's listen port as the task first runs. A
// cancelled task changes nothing in the torrent, nor does an answer that comes after its run (told
// by `peer_id`) has ended: the next run asks again.
Awaitable<void> announce_task(std::string url, SharedTorrent torrent, std::uint64_t uploaded,
                              std::uint64_t downloaded, std::uint64_t left, std::optional<std::string_view> event,
                              InfoHash info_hash, PeerId peer_id);

// The event to send a tracker next: "started" until it has answered a request carrying it, then
// "completed" once the torrent has finished in this run; none otherwise.
std::optional<std::string_view> pending_event(const TrackerSchedule& s);

// The merge, on the locked record: on success the reply's peers join the candidates. The first
// tracker entry with exactly this url shows "working" and the counts, or the error text, and is
// scheduled: after a success its interval (see above) and never inside the reply's min interval;
// after failures 60 s, doubling with each, up to its last interval or 30 minutes, and not inside
// the last min interval. A success answers the `event` the request carried; an event still to be
// told goes at once after a success, and after a failure when the back-off ends, min interval or
// not. `next_announce` becomes the earliest tracker due.
void apply_announce_outcome(Torrent& locked, std::string_view url, const Result<AnnounceResponse>& outcome,
                            Instant now, std::optional<std::string_view> event = std::nullopt);

struct DueTracker {
    std::string url;
    std::optional<std::string_view> event;  // pending_event as it was taken
    bool operator==(const DueTracker&) const = default;
};

// With the record locked, as a batch is planned: the trackers due at `now`, except those in
// `asking` (an announce to them still runs), each with its event. Each taken tracker is not due
// again before its outcome reschedules it (a minute at most while its announce runs).
std::vector<DueTracker> take_due_trackers(Torrent& locked, Instant now,
                                          const std::vector<std::string>& asking = {});

// With the record locked, on each tick of a running torrent: once a torrent that still lacks pieces
// has no peer left, connected or to dial, its trackers are asked again a minute after their last
// reply (never inside a min interval, never before a failing tracker's back-off ends), however long
// the interval they gave while a peer was there.
void keep_quick_retry(Torrent& locked);

// With the record locked, as a run starts: every tracker is due at once, min interval or not, and
// is to hear "started" (a run has a peer id of its own). A resumed torrent tells its trackers
// straight away that it is back.
void announce_all_now(Torrent& locked);

// With the record locked, when the torrent finishes its download in this run: every tracker is to
// hear "completed" (after "started" if it has not answered that yet), at once, min interval or not.
void queue_completed(Torrent& locked, Instant now);

}  // namespace qf

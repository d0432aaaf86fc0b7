#include "engine/announce.hpp"

#include <algorithm>
#include <mutex>

#include "engine/peer_task.hpp"
#include "engine/wire.hpp"

namespace qf {

namespace {

std::chrono::seconds seconds_within(std::uint64_t s, std::chrono::seconds lo, std::chrono::seconds hi) {
    return std::chrono::seconds(static_cast<std::int64_t>(
        std::clamp<std::uint64_t>(s, static_cast<std::uint64_t>(lo.count()), static_cast<std::uint64_t>(hi.count()))));
}

// The wait lengthened by a random share of up to 1/ANNOUNCE_SPREAD_DIVISOR of itself; never
// shortened, so no tracker is asked sooner than it wants.
Duration spread(std::chrono::seconds delay) {
    const Duration d = delay;
    const auto room = static_cast<std::uint64_t>(d.count()) / ANNOUNCE_SPREAD_DIVISOR;
    return d + Duration(static_cast<Duration::rep>(room == 0 ? 0 : random_u64() % (room + 1)));
}

// After a success: the tracker's interval within 60 s and `cap`, and at least the reply's min interval.
std::chrono::seconds success_delay(const AnnounceResponse& reply, std::chrono::seconds cap) {
    std::chrono::seconds delay = seconds_within(reply.interval, MIN_ANNOUNCE_DELAY, cap);
    if (reply.min_interval) delay = std::max(delay, seconds_within(*reply.min_interval, {}, MAX_MIN_INTERVAL));
    return delay;
}

// A torrent that still lacks pieces and has no peer left, connected or to dial: only a tracker
// can tell it where to look next.
bool needs_peers(const Torrent& t) {
    return t.peers.empty() && t.candidates.empty() && !(t.metainfo && all_wanted_had(t));
}

// After `failures` (1 or more) in a row: a minute, doubling, up to the last interval or 30 minutes.
std::chrono::seconds failure_delay(const TrackerSchedule& s) {
    const std::chrono::seconds cap =
        s.interval ? seconds_within(*s.interval, MIN_ANNOUNCE_DELAY, MAX_ANNOUNCE_DELAY) : MAX_ANNOUNCE_DELAY;
    const std::uint32_t doublings = std::min<std::uint32_t>(s.failures - 1, 16);
    return std::min(cap, MIN_ANNOUNCE_DELAY * (std::int64_t{1} << doublings));
}

void reschedule(Torrent& t, TrackerSchedule& s, const Result<AnnounceResponse>& outcome, Instant now,
                std::optional<std::string_view> event) {
    if (outcome.ok()) {
        if (event == "started") s.started_pending = false;
        if (event == "completed") s.completed_pending = false;
        s.failures = 0;
        s.interval = outcome->interval;
        s.not_before = outcome->min_interval ? now + seconds_within(*outcome->min_interval, {}, MAX_MIN_INTERVAL) : now;
        s.quick_due = now + spread(success_delay(*outcome, MIN_ANNOUNCE_DELAY));
        // Leechers find a torrent that has every wanted piece through their own announces: it
        // follows the tracker's interval even without a peer.
        const bool listed_peer = t.peers.listed_seeds() + t.peers.listed_peers() != 0;
        const bool patient = t.metainfo && (listed_peer || all_wanted_had(t));
        s.due = patient ? now + spread(success_delay(*outcome, MAX_ANNOUNCE_DELAY)) : s.quick_due;
        // "completed", queued while "started" (or no event) was out, follows at once.
        if (pending_event(s)) s.due = s.quick_due = now;
    } else {
        ++s.failures;
        s.due = now + spread(failure_delay(s));
        // The min interval of its last reply still holds, except for an event the tracker has yet
        // to hear: that goes as soon as the back-off allows.
        if (!pending_event(s)) s.due = std::max(s.due, s.not_before);
        s.quick_due = s.due;
    }
}

void refresh_next_announce(Torrent& t) {
    Instant earliest = Instant::max();
    for (const TrackerEntry& e : t.trackers) earliest = std::min(earliest, e.schedule.due);
    t.next_announce = earliest;
}

}  // namespace

std::optional<std::string_view> pending_event(const TrackerSchedule& s) {
    if (s.started_pending) return "started";
    if (s.completed_pending) return "completed";
    return std::nullopt;
}

void apply_announce_outcome(Torrent& t, std::string_view url, const Result<AnnounceResponse>& outcome,
                            Instant now, std::optional<std::string_view> event) {
    if (outcome.ok()) {
        // Duplicates and addresses beyond the queue's bound are skipped by the queue itself; our
        // own listening address, which the tracker lists like any peer, is never dialled.
        // (A record of no engine, as in tests, listens nowhere.)
        const std::uint16_t our_port = t.engine ? t.engine->listen_port() : 0;
        for (const auto& addr : outcome->peers) {
            if (!own_listen_address(addr, our_port)) t.candidates.push_back(addr);
        }
        if (!outcome->peers.empty()) wake_torrent_task(t);
    }
    const auto entry = std::find_if(t.trackers.begin(), t.trackers.end(), [&](const TrackerEntry& e) { return e.url == url; });
    if (entry == t.trackers.end()) return;
    if (outcome.ok()) {
        entry->status = "working";
        entry->seeders = outcome->complete;
        entry->leechers = outcome->incomplete;
        entry->peers = outcome->peers.size();
    } else {
        entry->status = outcome.error();
    }
    reschedule(t, entry->schedule, outcome, now, event);
    refresh_next_announce(t);
}

std::vector<DueTracker> take_due_trackers(Torrent& t, Instant now, const std::vector<std::string>& asking) {
    std::vector<DueTracker> due;
    for (TrackerEntry& e : t.trackers) {
        if (now < e.schedule.due || std::find(asking.begin(), asking.end(), e.url) != asking.end()) continue;
        due.push_back({e.url, pending_event(e.schedule)});
        e.schedule.due = e.schedule.quick_due = now + MIN_ANNOUNCE_DELAY;
    }
    refresh_next_announce(t);
    return due;
}

void keep_quick_retry(Torrent& t) {
    if (!needs_peers(t)) return;
    bool hurried = false;
    for (TrackerEntry& e : t.trackers) {
        if (e.schedule.quick_due < e.schedule.due) {
            e.schedule.due = e.schedule.quick_due;
            hurried = true;
        }
    }
    if (hurried) refresh_next_announce(t);
}

void announce_all_now(Torrent& t) {
    for (TrackerEntry& e : t.trackers) {
        e.schedule.due = Instant::min();
        e.schedule.started_pending = true;
        e.schedule.completed_pending = false;
    }
    t.next_announce = Instant::min();
}

void queue_completed(Torrent& t, Instant now) {
    for (TrackerEntry& e : t.trackers) {
        e.schedule.completed_pending = true;
        e.schedule.due = std::min(e.schedule.due, now);
    }
    refresh_next_announce(t);
}

Awaitable<void> announce_task(std::string url, SharedTorrent torrent, std::uint64_t uploaded,
                              std::uint64_t downloaded, std::uint64_t left, std::optional<std::string_view> event,
                              InfoHash info_hash, PeerId peer_id) {
    AnnounceRequest request;
    request.info_hash = info_hash;
    request.peer_id = peer_id;
    request.port = torrent->engine->listen_port();
    request.uploaded = uploaded;
    request.downloaded = downloaded;
    request.left = left;
    if (event) request.event = std::string(*event);

    // No lock while the exchange runs; cancellation ends the task inside it.
    const Result<AnnounceResponse> outcome = co_await announce(url, request);

    std::lock_guard lk(torrent->mutex);
    // A run that has ended took its events and schedule with it: the run under way starts afresh.
    if (torrent->peer_id != peer_id) co_return;
    apply_announce_outcome(*torrent, url, outcome, ScaledClock::now(), event);
}

}  // namespace qf

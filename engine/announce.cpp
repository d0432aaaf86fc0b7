#include "engine/announce.hpp"

#include <algorithm>
#include <mutex>

#include "engine/peer_task.hpp"

namespace qf {

void apply_announce_outcome(Torrent& t, std::string_view url, const Result<AnnounceResponse>& outcome, Instant now) {
    if (outcome.ok()) {
        // Duplicates and addresses beyond the queue's bound are skipped by the queue itself; our
        // own listening address, which the tracker lists like any peer, is never dialled.
        // (A record of no engine, as in tests, listens nowhere.)
        const std::uint16_t our_port = t.engine ? t.engine->listen_port() : 0;
        for (const auto& addr : outcome->peers) {
            if (!own_listen_address(addr, our_port)) t.candidates.push_back(addr);
        }
        if (!outcome->peers.empty()) wake_torrent_task(t);

        const bool listed_peer = t.peers.listed_seeds() + t.peers.listed_peers() != 0;
        const std::chrono::seconds cap = t.metainfo && listed_peer ? MAX_ANNOUNCE_DELAY : MIN_ANNOUNCE_DELAY;
        const std::uint64_t capped = std::min<std::uint64_t>(outcome->interval, static_cast<std::uint64_t>(cap.count()));
        const auto delay = std::max(MIN_ANNOUNCE_DELAY, std::chrono::seconds(static_cast<std::int64_t>(capped)));
        const Instant due = now + delay;
        if (t.next_announce < due) t.next_announce = due;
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
    apply_announce_outcome(*torrent, url, outcome, ScaledClock::now());
}

}  // namespace qf

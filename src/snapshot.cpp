/*
 * Copies a torrent's shared state into plain snapshot records under the torrent's mutex, so
 * readers get one consistent view without keeping the lock. torrent_snapshot and
 * torrent_snapshot_into fill the summary through snapshot_locked. torrent_details does the same
 * under a single lock and adds the last peer error, the trackers, the listed peers and a progress
 * figure for each file.
 */
#include "src/snapshot.hpp"

#include <mutex>

#include "src/control.hpp"

namespace qf {

namespace {

// The largest of the values that are present.
template <class Get>
std::optional<std::uint64_t> largest(const std::vector<TrackerEntry>& trackers, Get get) {
    // Stays empty when no tracker reported the value, so an unknown swarm size is not shown as
    // zero.
    std::optional<std::uint64_t> out;
    for (const TrackerEntry& tr : trackers) {
        if (const auto& v = get(tr); v && (!out || *v > *out)) out = *v;
    }
    return out;
}

// Assigns every field, so that a snapshot filled again keeps its texts' storage.
void snapshot_locked(const Torrent& t, TorrentSnapshot& s) {
    s.name = t.name;
    s.info_hash = t.info_hash;
    s.save_path = t.save_dir.native();
    s.status = t.status;
    s.has_metadata = t.metainfo != nullptr;
    s.complete = torrent_complete(t);
    s.total_length = t.total_length;
    s.piece_length = t.piece_length;
    s.piece_count = t.piece_count;
    s.have_pieces = t.have.count();
    // Computed once and given to both progress and ETA, so the two use the same byte counts.
    const WantedBytes bytes = wanted_bytes(t);
    s.progress = progress_percent(t, bytes);
    s.eta = torrent_eta(t, bytes);
    s.dl_rate = t.dl_rate;
    s.ul_rate = t.ul_rate;
    s.verified = t.verified;
    s.downloaded = t.downloaded;
    s.uploaded = t.uploaded;
    s.hash_failures = t.hash_failures;
    s.connections = t.peers.size();
    s.listed_seeds = t.peers.listed_seeds();
    s.listed_peers = t.peers.listed_peers();
    s.swarm_seeds = largest(t.trackers, [](const TrackerEntry& tr) -> const auto& { return tr.seeders; });
    s.swarm_leechers = largest(t.trackers, [](const TrackerEntry& tr) -> const auto& { return tr.leechers; });
}

}  // namespace

// Needs metadata, a finished check and every wanted piece; without metadata it is false before
// all_wanted_had is asked.
bool torrent_complete(const Torrent& t) { return t.metainfo && t.checked && all_wanted_had(t); }

TorrentSnapshot torrent_snapshot(const TorrentHandle& handle) {
    TorrentSnapshot s;
    torrent_snapshot_into(handle, s);
    return s;
}

void torrent_snapshot_into(const TorrentHandle& handle, TorrentSnapshot& out) {
    std::lock_guard lk(handle.torrent->mutex);
    snapshot_locked(*handle.torrent, out);
}

TorrentDetailSnapshot torrent_details(const TorrentHandle& handle) {
    const Torrent& t = *handle.torrent;
    std::lock_guard lk(handle.torrent->mutex);
    TorrentDetailSnapshot d;
    snapshot_locked(t, d.status);
    d.last_peer_error = t.last_peer_error;
    d.trackers = t.trackers;
    for (const auto& [addr, p] : t.peers) {
        if (p.listed) d.listed_peers.push_back(p);
    }
    if (t.metainfo) {
        const auto& files = t.metainfo->files;
        const std::uint64_t plen = t.metainfo->piece_length;
        d.files.reserve(files.size());
        for (std::size_t i = 0; i < files.size(); ++i) {
            const FileEntry& f = files[i];
            FileProgress r;
            r.path = f.path;
            r.length = f.length;
            // A zero-length file covers no piece and counts as done; a zero piece length would
            // divide by zero below.
            if (f.length == 0 || plen == 0) {
                r.progress = 1.0;
            } else {
                // Example: with piece length 16, a file at offset 10 of length 20 covers bytes
                // 10..29, so first is 0 and last is 29 / 16 = 1. Pieces shared with neighbouring
                // files count in full.
                const std::uint64_t first = f.offset / plen;
                const std::uint64_t last = (f.offset + (f.length - 1)) / plen;
                r.progress = static_cast<double>(t.have.count(first, last + 1)) / static_cast<double>(last - first + 1);
            }
            // A file past the end of the wanted list counts as wanted.
            r.wanted = i >= t.file_wanted.size() || t.file_wanted[i];
            d.files.push_back(std::move(r));
        }
    }
    return d;
}

}  // namespace qf

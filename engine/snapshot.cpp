/*
 * Builds plain copies of a torrent's record for readers. torrent_snapshot and
 * torrent_snapshot_into take the record's mutex once and hand it to snapshot_locked. That function
 * picks the pieces to show with shown_pieces, counts their wanted bytes once into a Shown, and has
 * fields::fill assign every TorrentSnapshot member from the getter table SNAPSHOT_FIELDS.
 * torrent_details fills the same status under the same hold of the lock, then adds the last peer
 * error, the completion time, the trackers, the listed peers and a progress figure for each file,
 * counted over those same shown pieces.
 */
#include "engine/snapshot.hpp"

#include <mutex>
#include <tuple>

#include "common/fields.hpp"

#include "engine/control.hpp"

namespace qf {

namespace {

// The largest of the values that are present.
template <class Get>
std::optional<std::uint64_t> largest(const std::vector<TrackerEntry>& trackers, Get get) {
    // Stays empty when no tracker reports the value. For example, seeders absent, 5 and 12 give
    // 12.
    std::optional<std::uint64_t> out;
    for (const TrackerEntry& tr : trackers) {
        // A value replaces `out` only when it is strictly larger, so a tie keeps the first
        // tracker's value.
        if (const auto& v = get(tr); v && (!out || *v > *out)) out = *v;
    }
    return out;
}

// The pieces a snapshot shows (shown_pieces: those kept from before for a stopped torrent not
// checked in this run), with the wanted bytes counted from them once for the progress and the estimate.
struct Shown {
    // A reference and not a copy: kept() tells the kept bitfield apart by its address, which a
    // copy would lose.
    const PieceBitfield& pieces;
    WantedBytes bytes;

    bool kept(const Torrent& t) const noexcept { return &pieces == &t.kept; }
    // Bytes of the pieces shown: `verified` for the pieces had.
    std::uint64_t verified(const Torrent& t) const noexcept {
        // For kept pieces, passing the same bitfield as both the wanted and the had set makes
        // `.had` the bytes of every kept piece. Otherwise the record's own verified count is used.
        return kept(t) ? wanted_bytes(t.total_length, t.piece_length, t.piece_count, pieces, pieces).had : t.verified;
    }
    // Complete as torrent_complete, with the kept pieces in place of a check.
    bool complete(const Torrent& t) const noexcept {
        // any_and_not is true when some wanted piece is missing from the shown set. That rules out
        // completion even when the torrent was checked.
        return t.metainfo && (t.checked || kept(t)) && !any_and_not(t.piece_wanted, pieces);
    }
};

// Every field of the snapshot and where it comes from: the record, under its lock, and the pieces
// shown.
constexpr auto SNAPSHOT_FIELDS = std::tuple{
    fields::From{&TorrentSnapshot::name, [](const Torrent& t, const Shown&) -> const auto& { return t.name; }},
    fields::From{&TorrentSnapshot::info_hash, [](const Torrent& t, const Shown&) { return t.info_hash; }},
    fields::From{&TorrentSnapshot::save_path,
                 [](const Torrent& t, const Shown&) -> const auto& { return t.save_dir.native(); }},
    fields::From{&TorrentSnapshot::status, [](const Torrent& t, const Shown&) -> const auto& { return t.status; }},
    fields::From{&TorrentSnapshot::has_metadata,
                 [](const Torrent& t, const Shown&) { return t.metainfo != nullptr; }},
    fields::From{&TorrentSnapshot::complete, [](const Torrent& t, const Shown& shown) { return shown.complete(t); }},
    fields::From{&TorrentSnapshot::total_length, [](const Torrent& t, const Shown&) { return t.total_length; }},
    fields::From{&TorrentSnapshot::piece_length, [](const Torrent& t, const Shown&) { return t.piece_length; }},
    fields::From{&TorrentSnapshot::piece_count, [](const Torrent& t, const Shown&) { return t.piece_count; }},
    fields::From{&TorrentSnapshot::have_pieces, [](const Torrent&, const Shown& shown) { return shown.pieces.count(); }},
    fields::From{&TorrentSnapshot::progress,
                 [](const Torrent& t, const Shown& shown) { return progress_percent(t, shown.bytes); }},
    fields::From{&TorrentSnapshot::eta, [](const Torrent& t, const Shown& shown) { return torrent_eta(t, shown.bytes); }},
    fields::From{&TorrentSnapshot::dl_rate, [](const Torrent& t, const Shown&) { return t.dl_rate; }},
    fields::From{&TorrentSnapshot::ul_rate, [](const Torrent& t, const Shown&) { return t.ul_rate; }},
    fields::From{&TorrentSnapshot::verified, [](const Torrent& t, const Shown& shown) { return shown.verified(t); }},
    fields::From{&TorrentSnapshot::downloaded, [](const Torrent& t, const Shown&) { return t.downloaded; }},
    fields::From{&TorrentSnapshot::uploaded, [](const Torrent& t, const Shown&) { return t.uploaded; }},
    fields::From{&TorrentSnapshot::hash_failures, [](const Torrent& t, const Shown&) { return t.hash_failures; }},
    fields::From{&TorrentSnapshot::connections, [](const Torrent& t, const Shown&) { return t.peers.size(); }},
    fields::From{&TorrentSnapshot::listed_seeds,
                 [](const Torrent& t, const Shown&) { return t.peers.listed_seeds(); }},
    fields::From{&TorrentSnapshot::listed_peers,
                 [](const Torrent& t, const Shown&) { return t.peers.listed_peers(); }},
    fields::From{&TorrentSnapshot::swarm_seeds,
                 [](const Torrent& t, const Shown&) {
                     // Seeders and leechers (below) each take the largest count over all trackers.
                     // They are not summed, since trackers may count the same peers.
                     return largest(t.trackers, [](const TrackerEntry& tr) -> const auto& { return tr.seeders; });
                 }},
    fields::From{&TorrentSnapshot::swarm_leechers,
                 [](const Torrent& t, const Shown&) {
                     return largest(t.trackers, [](const TrackerEntry& tr) -> const auto& { return tr.leechers; });
                 }},
};

// Assigns every field: a snapshot filled again keeps its texts' storage (the getters of texts answer
// references, copied into what the snapshot holds).
void snapshot_locked(const Torrent& t, TorrentSnapshot& s) {
    const PieceBitfield& pieces = shown_pieces(t);
    // The wanted bytes are counted once here and shared by the progress and eta getters.
    const Shown shown{pieces, wanted_bytes(t.total_length, t.piece_length, t.piece_count, t.piece_wanted, pieces)};
    // fill assigns every field, including the texts, into the existing snapshot, which is why a
    // refilled snapshot keeps its string storage.
    fields::fill(s, SNAPSHOT_FIELDS, t, shown);
}

}  // namespace


TorrentSnapshot torrent_snapshot(const TorrentHandle& handle) {
    // Default-constructed and then filled, so this shares one code path with the reusing variant.
    TorrentSnapshot s;
    torrent_snapshot_into(handle, s);
    return s;
}

void torrent_snapshot_into(const TorrentHandle& handle, TorrentSnapshot& out) {
    // The lock is held for the whole copy, so every field comes from one consistent state of the
    // record.
    std::lock_guard lk(handle.torrent->mutex);
    snapshot_locked(*handle.torrent, out);
}

TorrentDetailSnapshot torrent_details(const TorrentHandle& handle) {
    const Torrent& t = *handle.torrent;
    // All of the work below, including the per-file loop, runs under this one hold of the lock.
    // The detail therefore matches its status part.
    std::lock_guard lk(handle.torrent->mutex);
    TorrentDetailSnapshot d;
    snapshot_locked(t, d.status);
    d.last_peer_error = t.last_peer_error;
    d.completed_at = t.completed_at;
    d.trackers = t.trackers;
    // Only listed peers are copied, in the order the record iterates them. connections in the
    // status still counts every entry.
    for (const auto& [addr, p] : t.peers) {
        if (p.listed) d.listed_peers.push_back(p);
    }
    // Without metainfo there is no file list, so `files` stays empty.
    if (t.metainfo) {
        const PieceBitfield& pieces = shown_pieces(t);
        const auto& files = t.metainfo->files;
        // The piece length is taken from the metainfo here, not from the record's piece_length.
        const std::uint64_t plen = t.metainfo->piece_length;
        d.files.reserve(files.size());
        for (std::size_t i = 0; i < files.size(); ++i) {
            const FileEntry& f = files[i];
            FileProgress r;
            r.path = f.path;
            r.length = f.length;
            // An empty file, or a zero piece length, counts as fully had. This also avoids
            // dividing by zero below.
            if (f.length == 0 || plen == 0) {
                r.progress = 1.0;
            } else {
                // A file occupies pieces first..last; `length - 1` keeps a file that ends exactly
                // on a boundary from reaching into the next piece. For example, with plen 16,
                // offset 10 and length 30, first is 0 and last is 39/16 = 2. Having 2 of those 3
                // pieces gives 0.667.
                const std::uint64_t first = f.offset / plen;
                const std::uint64_t last = (f.offset + (f.length - 1)) / plen;
                r.progress = static_cast<double>(pieces.count(first, last + 1)) / static_cast<double>(last - first + 1);
            }
            // A file past the end of file_wanted counts as wanted.
            r.wanted = i >= t.file_wanted.size() || t.file_wanted[i];
            d.files.push_back(std::move(r));
        }
    }
    return d;
}

}  // namespace qf

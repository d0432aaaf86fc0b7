// get_state and get_details: plain records copied from the list and the engine torrents under
// their locks; encoding happens after the locks are released.
#include <algorithm>
#include <bit>
#include <tuple>

#include "desktop/src/core/commands.hpp"
#include "src/control.hpp"
#include "src/peer_task.hpp"
#include "src/snapshot.hpp"

namespace qf::commands {

namespace {

double ratio_of(const TorrentSnapshot& t) {
    // A torrent with nothing verified gets ratio 0 instead of a division by zero. Otherwise 300
    // bytes uploaded over 200 verified gives 1.5.
    return t.verified == 0 ? 0.0 : static_cast<double>(t.uploaded) / static_cast<double>(t.verified);
}

// Assigns every field, so that a row filled again keeps its texts' storage.
void summary_into(const TorrentEntry& e, const TorrentSnapshot& t, TorrentSummary& r) {
    r.id = e.id;
    r.name = t.name;
    info_hash_hex_into(t.info_hash, r.info_hash);
    r.size = t.total_length;
    r.has_metadata = t.has_metadata;
    // Scaled down by 100: a snapshot progress of 42.5 gives 0.425.
    r.progress = t.progress / 100.0;
    r.status = status_word(e, t);
    // A queued entry shows no error even when its torrent is in the error state, which matches
    // status_word answering "queued" first.
    if (!e.queued && t.status.kind == TorrentStatus::Error) {
        r.error = t.status.error;
    } else {
        r.error.reset();
    }
    r.complete = t.complete;
    r.seeds = t.listed_seeds;
    r.peers = t.listed_peers;
    r.swarm_seeds = t.swarm_seeds;
    r.swarm_peers = t.swarm_leechers;
    r.dl_speed = t.dl_rate;
    r.ul_speed = t.ul_rate;
    r.eta = t.eta;
    r.ratio = ratio_of(t);
    r.downloaded = t.verified;
    r.uploaded = t.uploaded;
    r.category = e.category;
    r.added_on = e.added_on;
    r.save_path = t.save_path;  // the writer replaces what is not UTF-8
}

TorrentSummary summary(const TorrentEntry& e, const TorrentSnapshot& t) {
    TorrentSummary r;
    summary_into(e, t, r);
    return r;
}

// Everything of get_state's answer but the rows and the speeds summed from them. The settings are
// read in place: a copy of them would allocate.
void state_fields(AppState& state, StateSummary& out) {
    {
        auto s = state.settings.lock();
        // The alternative limits apply while alt_enabled is set. All three fields come from one
        // hold of the settings lock, so they agree with each other.
        out.dl_limit = s->alt_enabled ? s->alt_dl_limit : s->dl_limit;
        out.ul_limit = s->alt_enabled ? s->alt_ul_limit : s->ul_limit;
        out.alt_enabled = s->alt_enabled;
    }
    out.listen_port = state.listen_port.get();
}

auto head_of(const StateSummary& s) {
    // The fields other than the rows that state_unchanged compares, put in a tuple so that one ==
    // checks them all.
    return std::tie(s.dl_speed, s.ul_speed, s.dl_limit, s.ul_limit, s.alt_enabled, s.listen_port, s.dht_nodes);
}

std::string flag_letters(const PeerEntry& p) {
    // Always starts with D or d for our interest, then adds U, u and O as they apply. Example: we
    // are interested, the peer is not choking us, it is not interested, and we choke it, which
    // gives "DU".
    std::string f = p.am_interested ? "D" : "d";
    if (!p.peer_choking) f += 'U';
    if (p.peer_interested) f += 'u';
    if (!p.am_choking) f += 'O';
    return f;
}

// Orders doubles by their total order (as IEEE 754 totalOrder: -NaN < -inf < ... < inf < NaN).
std::int64_t total_order_key(double d) {
    const auto bits = std::bit_cast<std::int64_t>(d);
    // A negative double's bits read as a negative integer whose order runs backwards. XOR with
    // every bit but the sign reverses that order, while non-negative doubles keep their bits. So
    // -2.0 gets a smaller key than -1.0.
    return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

std::vector<FileRow> file_rows(const std::vector<FileProgress>& files) {
    std::vector<FileRow> rows;
    rows.reserve(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        const FileProgress& f = files[i];
        FileRow r;
        r.index = i;
        r.path = f.path;
        std::replace(r.path.begin(), r.path.end(), '\\', '/');
        r.size = f.length;
        r.progress = f.progress;
        r.wanted = f.wanted;
        rows.push_back(std::move(r));
    }
    return rows;
}

TorrentDetails details(const TorrentEntry& e, const TorrentDetailSnapshot& snap) {
    const TorrentSnapshot& t = snap.status;
    TorrentDetails d;
    d.id = e.id;
    d.name = t.name;
    d.info_hash = info_hash_hex(t.info_hash);
    d.save_path = t.save_path;
    d.size = t.total_length;
    d.pieces = t.piece_count;
    d.piece_size = t.piece_length;
    d.have_pieces = t.have_pieces;
    d.downloaded = t.downloaded;
    d.uploaded = t.uploaded;
    // Each hash failure counts as one whole piece wasted: 3 failures with 16384-byte pieces give
    // 49152.
    d.wasted = static_cast<std::uint64_t>(t.hash_failures) * t.piece_length;
    d.ratio = ratio_of(t);
    d.connections = t.connections;
    d.hash_failures = t.hash_failures;
    d.added_on = e.added_on;
    d.completed_on = e.completed_on;
    d.last_peer_error = snap.last_peer_error;
    // Without the magnet text the torrent was added from, a bare link is built from the hex info
    // hash alone.
    d.magnet = e.magnet ? *e.magnet : "magnet:?xt=urn:btih:" + d.info_hash;
    d.trackers.reserve(snap.trackers.size());
    for (const TrackerEntry& tr : snap.trackers)
        d.trackers.push_back({tr.url, tr.status, tr.peers, tr.seeders, tr.leechers});
    d.peers = peer_rows(snap.listed_peers);
    // Sorts fastest first by download speed. The sort is stable, so peers of equal speed keep
    // peer_rows' order, and the total-order key gives NaN speeds a fixed place.
    std::stable_sort(d.peers.begin(), d.peers.end(), [](const PeerRow& a, const PeerRow& b) {
        return total_order_key(a.dl_speed) > total_order_key(b.dl_speed);
    });
    d.files = file_rows(snap.files);
    return d;
}

}  // namespace

const char* status_word(const TorrentEntry& e, const TorrentSnapshot& t) {
    // Queued comes before the torrent's own status, since a queued torrent is held paused.
    if (e.queued) return "queued";
    switch (t.status.kind) {
        case TorrentStatus::FetchingMetadata:
            return "metadata";
        case TorrentStatus::Checking:
            return "checking";
        case TorrentStatus::Downloading:
            return "downloading";
        case TorrentStatus::Seeding:
            return "seeding";
        case TorrentStatus::Paused:
            return "paused";
        case TorrentStatus::Error:
            return "error";
    }
    return "error";
}

std::vector<PeerRow> peer_rows(const std::vector<PeerEntry>& peers) {
    std::vector<PeerRow> rows;
    for (const PeerEntry& p : peers) {
        if (!p.listed) continue;
        rows.push_back({socket_addr_text(p.addr), p.client, flag_letters(p), p.progress, p.dl_rate, p.ul_rate,
                        p.downloaded, p.uploaded});
    }
    return rows;
}

std::vector<TorrentSummary> torrent_summaries(const std::vector<TorrentEntry>& list) {
    std::vector<TorrentSummary> rows;
    rows.reserve(list.size());
    // Runs while the caller holds the list lock, taking one snapshot per entry in list order.
    for (const TorrentEntry& e : list) rows.push_back(summary(e, torrent_snapshot(e.handle)));
    return rows;
}

StateSummary get_state(AppState& state) {
    StateSummary out;
    // The list lock lasts only for this statement. The speeds are summed afterwards from the
    // copied rows, and the settings are read under their own lock.
    out.torrents = torrent_summaries(*state.torrents.lock());
    for (const TorrentSummary& r : out.torrents) {
        out.dl_speed += r.dl_speed;
        out.ul_speed += r.ul_speed;
    }
    state_fields(state, out);
    return out;
}

bool state_unchanged(AppState& state, const StateSummary& last) {
    // One row and its snapshot per thread, filled again for each torrent.
    thread_local TorrentSnapshot snapshot;
    thread_local TorrentSummary row;
    StateSummary head;
    {
        auto list = state.torrents.lock();
        // A torrent added or removed shows up as a change at once, before any snapshot is taken.
        if (list->size() != last.torrents.size()) return false;
        for (std::size_t i = 0; i < list->size(); ++i) {
            const TorrentEntry& e = (*list)[i];
            torrent_snapshot_into(e.handle, snapshot);
            summary_into(e, snapshot, row);
            // Stops at the first row that differs. Rows are compared in list order, the same order
            // in which get_state built them.
            if (row != last.torrents[i]) return false;
            head.dl_speed += row.dl_speed;  // summed in get_state's order: the same double
            head.ul_speed += row.ul_speed;
        }
    }
    state_fields(state, head);
    // The limits and port read outside the list lock are compared too, so a settings change alone
    // counts as a change.
    return head_of(head) == head_of(last);
}

Result<TorrentDetails> get_details(AppState& state, std::uint64_t id) {
    auto list = state.torrents.lock();
    for (const TorrentEntry& e : *list) {
        // The details are taken while the list lock is held, so remove_torrents cannot take the
        // entry out meanwhile. An id that no entry has ends in "torrent not found".
        if (e.id == id) return details(e, torrent_details(e.handle));
    }
    return fail("torrent not found");
}

}  // namespace qf::commands

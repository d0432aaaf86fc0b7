// get_state and get_details: plain records copied from the list and the engine torrents under
// their locks; encoding happens after the locks are released.
#include <algorithm>
#include <bit>

#include "desktop/src/core/commands.hpp"
#include "src/control.hpp"
#include "src/peer_task.hpp"

namespace qf::commands {

namespace {

double ratio_of(const Torrent& t) {
    return t.verified == 0 ? 0.0 : static_cast<double>(t.uploaded) / static_cast<double>(t.verified);
}

// The largest of the values that are present.
template <class Get>
std::optional<std::uint64_t> largest(const std::vector<TrackerEntry>& trackers, Get get) {
    std::optional<std::uint64_t> out;
    for (const TrackerEntry& tr : trackers) {
        if (const auto& v = get(tr); v && (!out || *v > *out)) out = *v;
    }
    return out;
}

TorrentSummary summary(const TorrentEntry& e, const Torrent& t) {
    TorrentSummary r;
    r.id = e.id;
    r.name = t.name;
    r.info_hash = info_hash_hex(t.info_hash);
    r.size = t.total_length;
    r.has_metadata = t.metainfo != nullptr;
    const WantedBytes bytes = wanted_bytes(t);
    r.progress = progress_percent(t, bytes) / 100.0;
    r.status = status_word(e, t);
    if (!e.queued && t.status.kind == TorrentStatus::Error) r.error = t.status.error;
    r.complete = torrent_complete(t);
    for (const auto& [addr, p] : t.peers) {
        if (!p.listed) continue;
        if (p.progress >= 1.0) {
            ++r.seeds;
        } else {
            ++r.peers;
        }
    }
    r.swarm_seeds = largest(
        t.trackers, [](const TrackerEntry& tr) -> const auto& { return tr.seeders; });
    r.swarm_peers = largest(
        t.trackers, [](const TrackerEntry& tr) -> const auto& { return tr.leechers; });
    r.dl_speed = t.dl_rate;
    r.ul_speed = t.ul_rate;
    r.eta = torrent_eta(t, bytes);
    r.ratio = ratio_of(t);
    r.downloaded = t.verified;
    r.uploaded = t.uploaded;
    r.category = e.category;
    r.added_on = e.added_on;
    r.save_path = t.save_dir.string();  // the writer replaces what is not UTF-8
    return r;
}

std::string flag_letters(const PeerEntry& p) {
    std::string f = p.am_interested ? "D" : "d";
    if (!p.peer_choking) f += 'U';
    if (p.peer_interested) f += 'u';
    if (!p.am_choking) f += 'O';
    return f;
}

// Orders doubles by their total order (as IEEE 754 totalOrder: -NaN < -inf < ... < inf < NaN).
std::int64_t total_order_key(double d) {
    const auto bits = std::bit_cast<std::int64_t>(d);
    return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

std::vector<FileRow> file_rows(const Torrent& t) {
    std::vector<FileRow> rows;
    if (!t.metainfo) return rows;
    const auto& files = t.metainfo->files;
    const std::uint64_t p = t.metainfo->piece_length;
    rows.reserve(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        const FileEntry& f = files[i];
        FileRow r;
        r.index = i;
        r.path = f.path;
        std::replace(r.path.begin(), r.path.end(), '\\', '/');
        r.size = f.length;
        if (f.length == 0 || p == 0) {
            r.progress = 1.0;
        } else {
            const std::uint64_t first = f.offset / p;
            const std::uint64_t last = (f.offset + (f.length - 1)) / p;
            const std::uint64_t had = t.have.count(first, last + 1);
            r.progress = static_cast<double>(had) / static_cast<double>(last - first + 1);
        }
        r.wanted = i >= t.file_wanted.size() || t.file_wanted[i];
        rows.push_back(std::move(r));
    }
    return rows;
}

TorrentDetails details(const TorrentEntry& e, const Torrent& t) {
    TorrentDetails d;
    d.id = e.id;
    d.name = t.name;
    d.info_hash = info_hash_hex(t.info_hash);
    d.save_path = t.save_dir.string();
    d.size = t.total_length;
    d.pieces = t.piece_count;
    d.piece_size = t.piece_length;
    d.have_pieces = have_count(t.have);
    d.downloaded = t.downloaded;
    d.uploaded = t.uploaded;
    d.wasted = static_cast<std::uint64_t>(t.hash_failures) * t.piece_length;
    d.ratio = ratio_of(t);
    d.connections = t.peers.size();
    d.hash_failures = t.hash_failures;
    d.added_on = e.added_on;
    d.completed_on = e.completed_on;
    d.last_peer_error = t.last_peer_error;
    d.magnet = e.magnet ? *e.magnet : "magnet:?xt=urn:btih:" + d.info_hash;
    d.trackers.reserve(t.trackers.size());
    for (const TrackerEntry& tr : t.trackers)
        d.trackers.push_back({tr.url, tr.status, tr.peers, tr.seeders, tr.leechers});
    d.peers = peer_rows(t.peers);
    std::stable_sort(d.peers.begin(), d.peers.end(), [](const PeerRow& a, const PeerRow& b) {
        return total_order_key(a.dl_speed) > total_order_key(b.dl_speed);
    });
    d.files = file_rows(t);
    return d;
}

}  // namespace

const char* status_word(const TorrentEntry& e, const Torrent& t) {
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

std::vector<PeerRow> peer_rows(const PeerMap& peers) {
    std::vector<PeerRow> rows;
    for (const auto& [addr, p] : peers) {
        if (!p.listed) continue;
        rows.push_back({socket_addr_text(p.addr), p.client, flag_letters(p), p.progress, p.dl_rate, p.ul_rate,
                        p.downloaded, p.uploaded});
    }
    return rows;
}

std::vector<TorrentSummary> torrent_summaries(const std::vector<TorrentEntry>& list) {
    std::vector<TorrentSummary> rows;
    rows.reserve(list.size());
    for (const TorrentEntry& e : list) rows.push_back(summary(e, *lock_torrent(e.handle)));
    return rows;
}

StateSummary get_state(AppState& state) {
    const Settings s = settings_snapshot(state);
    StateSummary out;
    out.torrents = torrent_summaries(*state.torrents.lock());
    for (const TorrentSummary& r : out.torrents) {
        out.dl_speed += r.dl_speed;
        out.ul_speed += r.ul_speed;
    }
    out.dl_limit = s.alt_enabled ? s.alt_dl_limit : s.dl_limit;
    out.ul_limit = s.alt_enabled ? s.alt_ul_limit : s.ul_limit;
    out.alt_enabled = s.alt_enabled;
    out.listen_port = state.listen_port.get();
    return out;
}

Result<TorrentDetails> get_details(AppState& state, std::uint64_t id) {
    auto list = state.torrents.lock();
    for (const TorrentEntry& e : *list) {
        if (e.id == id) return details(e, *lock_torrent(e.handle));
    }
    return fail("torrent not found");
}

}  // namespace qf::commands

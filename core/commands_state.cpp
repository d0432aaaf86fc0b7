// get_state and get_details: plain records copied from the list and the engine torrents under
// their locks; encoding happens after the locks are released. Also get_state's answer: the last
// one kept under its revision, and the held wait for the next.
#include <algorithm>
#include <bit>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "common/fields.hpp"
#include "common/json_write.hpp"

#include "core/commands.hpp"
#include "engine/control.hpp"
#include "engine/peer_task.hpp"
#include "engine/snapshot.hpp"

namespace qf::commands {

namespace {

// Counted from the upload of every run, this one's included.
double ratio_of(const TorrentEntry& e, const TorrentSnapshot& t) {
    return share_ratio(run_total(e.uploaded_before, t.uploaded), t.verified);
}

// Every field of a page's row, where it comes from and its key, in the order written. The getters
// of texts answer references, copied into the row: a row filled again keeps its texts' storage.
constexpr auto SUMMARY_FIELDS = std::tuple{
    fields::Keyed{"id", &TorrentSummary::id, [](const TorrentEntry& e, const TorrentSnapshot&) { return e.id; }},
    fields::Keyed{"name", &TorrentSummary::name,
                  [](const TorrentEntry&, const TorrentSnapshot& t) -> const auto& { return t.name; }},
    fields::Keyed{"info_hash", &TorrentSummary::info_hash,
                  [](const TorrentEntry&, const TorrentSnapshot& t) -> const std::string& {
                      thread_local std::string digits;
                      info_hash_hex_into(t.info_hash, digits);
                      return digits;
                  }},
    fields::Keyed{"size", &TorrentSummary::size, [](const TorrentEntry&, const TorrentSnapshot& t) { return t.total_length; }},
    fields::Keyed{"has_metadata", &TorrentSummary::has_metadata,
                  [](const TorrentEntry&, const TorrentSnapshot& t) { return t.has_metadata; }},
    fields::Keyed{"progress", &TorrentSummary::progress,
                  [](const TorrentEntry&, const TorrentSnapshot& t) { return t.progress / 100.0; }},
    fields::Keyed{"status", &TorrentSummary::status,
                  [](const TorrentEntry& e, const TorrentSnapshot& t) { return status_word(e, t); }},
    fields::Keyed{"error", &TorrentSummary::error,
                  [](const TorrentEntry& e, const TorrentSnapshot& t) -> std::optional<std::string> {
                      if (!e.queued && t.status.kind == TorrentStatus::Error) return t.status.error;
                      return std::nullopt;
                  }},
    fields::Keyed{"complete", &TorrentSummary::complete,
                  [](const TorrentEntry&, const TorrentSnapshot& t) { return t.complete; }},
    fields::Keyed{"seeds", &TorrentSummary::seeds, [](const TorrentEntry&, const TorrentSnapshot& t) { return t.listed_seeds; }},
    fields::Keyed{"peers", &TorrentSummary::peers, [](const TorrentEntry&, const TorrentSnapshot& t) { return t.listed_peers; }},
    fields::Keyed{"swarm_seeds", &TorrentSummary::swarm_seeds,
                  [](const TorrentEntry&, const TorrentSnapshot& t) { return t.swarm_seeds; }},
    fields::Keyed{"swarm_peers", &TorrentSummary::swarm_peers,
                  [](const TorrentEntry&, const TorrentSnapshot& t) { return t.swarm_leechers; }},
    fields::Keyed{"dl_speed", &TorrentSummary::dl_speed, [](const TorrentEntry&, const TorrentSnapshot& t) { return t.dl_rate; }},
    fields::Keyed{"ul_speed", &TorrentSummary::ul_speed, [](const TorrentEntry&, const TorrentSnapshot& t) { return t.ul_rate; }},
    fields::Keyed{"eta", &TorrentSummary::eta, [](const TorrentEntry&, const TorrentSnapshot& t) { return t.eta; }},
    fields::Keyed{"ratio", &TorrentSummary::ratio,
                  [](const TorrentEntry& e, const TorrentSnapshot& t) { return ratio_of(e, t); }},
    fields::Keyed{"downloaded", &TorrentSummary::downloaded,
                  [](const TorrentEntry&, const TorrentSnapshot& t) { return t.verified; }},
    fields::Keyed{"uploaded", &TorrentSummary::uploaded,
                  [](const TorrentEntry& e, const TorrentSnapshot& t) { return run_total(e.uploaded_before, t.uploaded); }},
    fields::Keyed{"category", &TorrentSummary::category,
                  [](const TorrentEntry& e, const TorrentSnapshot&) -> const auto& { return e.category; }},
    fields::Keyed{"added_on", &TorrentSummary::added_on,
                  [](const TorrentEntry& e, const TorrentSnapshot&) { return e.added_on; }},
    // The writer replaces what is not UTF-8.
    fields::Keyed{"save_path", &TorrentSummary::save_path,
                  [](const TorrentEntry&, const TorrentSnapshot& t) -> const auto& { return t.save_path; }},
};

// Assigns every field.
void summary_into(const TorrentEntry& e, const TorrentSnapshot& t, TorrentSummary& r) {
    fields::fill(r, SUMMARY_FIELDS, e, t);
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
        out.dl_limit = s->alt_enabled ? s->alt_dl_limit : s->dl_limit;
        out.ul_limit = s->alt_enabled ? s->alt_ul_limit : s->ul_limit;
        out.alt_enabled = s->alt_enabled;
    }
    out.listen_port = state.listen_port.get();
}

auto head_of(const StateSummary& s) {
    return std::tie(s.dl_speed, s.ul_speed, s.dl_limit, s.ul_limit, s.alt_enabled, s.listen_port, s.dht_nodes);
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

// Every field of the details pane, where it comes from and its key, in the order written.
using DetailSource = const TorrentDetailSnapshot;
constexpr auto DETAILS_FIELDS = std::tuple{
    fields::Keyed{"id", &TorrentDetails::id, [](const TorrentEntry& e, DetailSource&) { return e.id; }},
    fields::Keyed{"name", &TorrentDetails::name, [](const TorrentEntry&, DetailSource& d) { return d.status.name; }},
    fields::Keyed{"info_hash", &TorrentDetails::info_hash,
                  [](const TorrentEntry&, DetailSource& d) { return info_hash_hex(d.status.info_hash); }},
    fields::Keyed{"save_path", &TorrentDetails::save_path,
                  [](const TorrentEntry&, DetailSource& d) { return d.status.save_path; }},
    fields::Keyed{"size", &TorrentDetails::size, [](const TorrentEntry&, DetailSource& d) { return d.status.total_length; }},
    fields::Keyed{"pieces", &TorrentDetails::pieces,
                  [](const TorrentEntry&, DetailSource& d) { return d.status.piece_count; }},
    fields::Keyed{"piece_size", &TorrentDetails::piece_size,
                  [](const TorrentEntry&, DetailSource& d) { return d.status.piece_length; }},
    fields::Keyed{"have_pieces", &TorrentDetails::have_pieces,
                  [](const TorrentEntry&, DetailSource& d) { return d.status.have_pieces; }},
    fields::Keyed{"downloaded", &TorrentDetails::downloaded,
                  [](const TorrentEntry& e, DetailSource& d) { return run_total(e.downloaded_before, d.status.downloaded); }},
    fields::Keyed{"uploaded", &TorrentDetails::uploaded,
                  [](const TorrentEntry& e, DetailSource& d) { return run_total(e.uploaded_before, d.status.uploaded); }},
    fields::Keyed{"wasted", &TorrentDetails::wasted,
                  [](const TorrentEntry&, DetailSource& d) {
                      return static_cast<std::uint64_t>(d.status.hash_failures) * d.status.piece_length;
                  }},
    fields::Keyed{"ratio", &TorrentDetails::ratio, [](const TorrentEntry& e, DetailSource& d) { return ratio_of(e, d.status); }},
    fields::Keyed{"connections", &TorrentDetails::connections,
                  [](const TorrentEntry&, DetailSource& d) { return d.status.connections; }},
    fields::Keyed{"hash_failures", &TorrentDetails::hash_failures,
                  [](const TorrentEntry&, DetailSource& d) { return d.status.hash_failures; }},
    fields::Keyed{"added_on", &TorrentDetails::added_on, [](const TorrentEntry& e, DetailSource&) { return e.added_on; }},
    fields::Keyed{"completed_on", &TorrentDetails::completed_on,
                  [](const TorrentEntry& e, DetailSource& d) {
                      return completion_time(e, d.completed_at, d.status.downloaded);
                  }},
    fields::Keyed{"last_peer_error", &TorrentDetails::last_peer_error,
                  [](const TorrentEntry&, DetailSource& d) { return d.last_peer_error; }},
    fields::Keyed{"magnet", &TorrentDetails::magnet,
                  [](const TorrentEntry& e, DetailSource& d) {
                      return e.magnet ? *e.magnet : "magnet:?xt=urn:btih:" + info_hash_hex(d.status.info_hash);
                  }},
    fields::Keyed{"trackers", &TorrentDetails::trackers,
                  [](const TorrentEntry&, DetailSource& d) {
                      std::vector<TrackerRow> rows;
                      rows.reserve(d.trackers.size());
                      for (const TrackerEntry& tr : d.trackers)
                          rows.push_back({tr.url, tr.status, tr.peers, tr.seeders, tr.leechers});
                      return rows;
                  }},
    fields::Keyed{"peers", &TorrentDetails::peers,
                  [](const TorrentEntry&, DetailSource& d) {
                      std::vector<PeerRow> rows = peer_rows(d.listed_peers);
                      std::stable_sort(rows.begin(), rows.end(), [](const PeerRow& a, const PeerRow& b) {
                          return total_order_key(a.dl_speed) > total_order_key(b.dl_speed);
                      });
                      return rows;
                  }},
    fields::Keyed{"files", &TorrentDetails::files,
                  [](const TorrentEntry&, DetailSource& d) { return file_rows(d.files); }},
};

TorrentDetails details(const TorrentEntry& e, const TorrentDetailSnapshot& snap) {
    TorrentDetails d;
    fields::fill(d, DETAILS_FIELDS, e, snap);
    return d;
}

}  // namespace

const char* status_word(const TorrentEntry& e, const TorrentSnapshot& t) {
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
    for (const TorrentEntry& e : list) rows.push_back(summary(e, torrent_snapshot(e.handle)));
    return rows;
}

StateSummary get_state(AppState& state) {
    StateSummary out;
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
        if (list->size() != last.torrents.size()) return false;
        for (std::size_t i = 0; i < list->size(); ++i) {
            const TorrentEntry& e = (*list)[i];
            torrent_snapshot_into(e.handle, snapshot);
            summary_into(e, snapshot, row);
            if (row != last.torrents[i]) return false;
            head.dl_speed += row.dl_speed;  // summed in get_state's order: the same double
            head.ul_speed += row.ul_speed;
        }
    }
    state_fields(state, head);
    return head_of(head) == head_of(last);
}

Result<TorrentDetails> get_details(AppState& state, std::uint64_t id) {
    auto list = state.torrents.lock();
    for (const TorrentEntry& e : *list) {
        if (e.id == id) return details(e, torrent_details(e.handle));
    }
    return fail("torrent not found");
}

std::string state_answer(AppState& state, std::optional<std::uint64_t> since) {
    static const std::string null = "null";
    // Compared in place first: a state at rest then costs no new summary. The last answer may
    // change meanwhile (another call); only the one compared counts.
    if (const auto seen = state.last_state.lock()->summary; seen && state_unchanged(state, *seen)) {
        auto last = state.last_state.lock();
        if (last->summary == seen) return since == last->revision ? null : last->json;
    }
    StateSummary summary = get_state(state);
    // Held while writing, so that one revision always names one text.
    auto last = state.last_state.lock();
    if (last->summary && *last->summary == summary) return since == last->revision ? null : last->json;
    summary.revision = last->revision + 1;
    json::Writer w;
    w.reserve(256 + 640 * summary.torrents.size());  // a row takes about 500 bytes: no regrowth
    w.value(summary);
    last->json = w.take();
    last->revision = summary.revision;
    summary.revision = 0;
    last->summary = std::make_shared<const StateSummary>(std::move(summary));
    return last->json;
}

// A window at rest then costs no round trip a second between its page and the program; a state
// that changes all the time (a download's bytes) is still answered at most once a pass.
Awaitable<std::string> wait_for_state(AppState& state, std::optional<std::uint64_t> since) {
    // The looks run on the driver's thread; this task goes on with the answer.
    int looks = 0;
    std::string answer = "null";
    // Named: see "g++ 12 and co_await temporaries" in async/runtime.hpp.
    std::function<bool()> look = [&] {
        answer = state_answer(state, since);
        return answer != "null" || ++looks == STATE_WAIT_CHECKS;
    };
    co_await state.passes.until(std::move(look));
    co_return answer;
}

}  // namespace qf::commands

namespace qf {

// Here, beside the tables that give them their keys.
void write_json(json::Writer& w, const TorrentSummary& r) { fields::write_object(w, r, commands::SUMMARY_FIELDS); }
void write_json(json::Writer& w, const TorrentDetails& r) { fields::write_object(w, r, commands::DETAILS_FIELDS); }

}  // namespace qf

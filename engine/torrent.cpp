/*
 * Implements the shared torrent record's bookkeeping: the peer map's seed and peer counts, the
 * guard and stop protocol for disk writes, piece and wanted-piece tracking, and the building,
 * registering and releasing of torrents. A torrent is made by new_torrent, gets its layout from
 * install_metadata when the metadata is known, and is then bound to the engine's file cache and
 * registry by register_torrent. Releasing its handle aborts the task, makes any running tick
 * stale, waits out disk writers and unregisters it. Apart from register_torrent's unshared record
 * and the guard's destructor, the functions here expect the record's mutex to be held by the
 * caller.
 */
#include "engine/torrent.hpp"

#include <algorithm>
#include <bit>
#include <chrono>

namespace qf {

// ---- peer map -----------------------------------------------------------------------------------

bool PeerMap::emplace(const SocketAddr& addr, PeerEntry entry) {
    // try_emplace leaves the map unchanged for an address it already has, so only a real insertion
    // adds to the listed counts.
    const auto [it, added] = map_.try_emplace(addr, std::move(entry));
    if (added) count(it->second, +1);
    return added;
}

void PeerMap::insert_or_assign(const SocketAddr& addr, PeerEntry entry) {
    // The old entry's share is taken out before it is replaced: a listed entry at progress 0.5
    // replaced by one at 1.0 moves one from listed_peers_ to listed_seeds_.
    if (const auto it = map_.find(addr); it != map_.end()) {
        count(it->second, -1);
        it->second = std::move(entry);
        count(it->second, +1);
    } else {
        emplace(addr, std::move(entry));
    }
}

std::size_t PeerMap::erase(const SocketAddr& addr) {
    const auto it = map_.find(addr);
    if (it == map_.end()) return 0;
    // The count is taken out while the iterator still points at the entry; after erase it would
    // dangle.
    count(it->second, -1);
    map_.erase(it);
    return 1;
}

void PeerMap::clear() noexcept {
    map_.clear();
    // Every entry is gone, so both counts go straight to 0 instead of being lowered per entry.
    listed_seeds_ = 0;
    listed_peers_ = 0;
}

// ---- record -------------------------------------------------------------------------------------

Torrent::Torrent() : next_announce(ScaledClock::now()), last_sample(next_announce) {}
Torrent::~Torrent() {
    // Closes only the descriptors under this record's owner; other torrents sharing the engine
    // cache keep theirs.
    if (open_files) open_files->close(file_owner);
}

bool DiskWriteGuard::begin(Torrent& locked) {
    // A guard already holding a torrent, or a torrent that stop_disk_writes has marked, registers
    // nothing, so no writer can slip in once a stop has begun.
    if (t_ || locked.stopped) return false;
    t_ = &locked;
    ++locked.disk_writers;
    return true;
}

void DiskWriteGuard::end_locked() noexcept {
    if (!t_) return;
    // The last writer out wakes stop_disk_writes; t_ is cleared so the destructor cannot lower the
    // count a second time.
    if (--t_->disk_writers == 0) t_->disk_idle.notify_all();
    t_ = nullptr;
}

void DiskWriteGuard::end() {
    if (!t_) return;
    // Takes the record's mutex, so it must not run while that mutex is held; end_locked serves
    // that case.
    std::lock_guard lk(t_->mutex);
    end_locked();
}

DiskWriteGuard::~DiskWriteGuard() { end(); }

void wake_torrent_task(Torrent& locked) noexcept {
    if (locked.task_wakeup) locked.task_wakeup->notify();
}

void notify_piece_listeners(Torrent& locked) {
    for (const auto& [id, on_news] : locked.piece_listeners) on_news();
}

void note_if_complete(Torrent& locked) {
    // Keeps the first stamp of the run; a clock before the epoch gives a negative count, which is
    // stored as 0.
    if (locked.completed_at || !torrent_complete(locked)) return;
    const auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    locked.completed_at = secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

PieceListener::PieceListener(std::shared_ptr<Torrent> torrent, std::function<void()> on_news)
    : t_(std::move(torrent)) {
    std::lock_guard lk(t_->mutex);
    // The id is drawn under the lock, so each listener has its own key and the destructor removes
    // exactly its callback.
    id_ = t_->next_piece_listener++;
    t_->piece_listeners.emplace(id_, std::move(on_news));
}

PieceListener::~PieceListener() {
    std::lock_guard lk(t_->mutex);
    t_->piece_listeners.erase(id_);
}

void stop_disk_writes(Torrent& t, std::unique_lock<std::mutex>& lk) {
    // Set before the wait so that no DiskWriteGuard::begin succeeds while the lock is released
    // inside wait; the files are closed only after every writer has left.
    t.stopped = true;
    t.disk_idle.wait(lk, [&t] { return t.disk_writers == 0; });
    if (t.open_files) t.open_files->close(t.file_owner);
}

std::uint64_t piece_size(const Torrent& t, std::uint64_t index) {
    return piece_size(t.total_length, t.piece_length, t.piece_count, index);
}

WantedBytes wanted_bytes(const Torrent& t) {
    return wanted_bytes(t.total_length, t.piece_length, t.piece_count, t.piece_wanted, t.have);
}

TorrentStatus derived_status(const Torrent& t) {
    if (!t.metainfo) return TorrentStatus::FetchingMetadata;
    if (!t.checked) return TorrentStatus::Checking;
    return all_wanted_had(t) ? TorrentStatus::Seeding : TorrentStatus::Downloading;
}

bool all_wanted_had(const Torrent& t) { return !any_and_not(t.piece_wanted, t.have); }

bool torrent_complete(const Torrent& t) { return t.metainfo && t.checked && all_wanted_had(t); }

void refresh_missing(Torrent& t) { t.availability.set_missing(t.piece_wanted, t.have); }

void wanted_pieces_from_files(Torrent& t) {
    // Rebuilt all clear first, so a torrent without metadata, pieces or piece length ends with
    // nothing wanted.
    t.piece_wanted = PieceBitfield(t.piece_count);
    if (t.metainfo && t.piece_length != 0 && t.piece_count != 0) {
        const auto& files = t.metainfo->files;
        const std::size_t n = std::min(files.size(), t.file_wanted.size());
        for (std::size_t k = 0; k < n; ++k) {
            // Files past the end of file_wanted count as unwanted; empty files are skipped, as
            // length - 1 would wrap around.
            if (!t.file_wanted[k] || files[k].length == 0) continue;
            // Example: piece_length 16, a file at offset 10 of length 20 gives first 0 and last
            // (10 + 19) / 16 = 1, so pieces 0 and 1 are wanted.
            const std::uint64_t first = files[k].offset / t.piece_length;
            // Clamped so that a file list that overruns the pieces cannot reach past the list.
            const std::uint64_t last =
                std::min((files[k].offset + (files[k].length - 1)) / t.piece_length, t.piece_count - 1);
            for (std::uint64_t p = first; p <= last; ++p) t.piece_wanted.set(p);
        }
    }
    refresh_missing(t);
}

void mark_piece_had(Torrent& t, std::uint64_t index) {
    // Counted into `verified` only when the bit was clear; an index outside the set has size 0.
    if (t.have.set(index)) {
        t.verified += piece_size(t, index);
        notify_piece_listeners(t);
        t.availability.set_missing(index, false);
    }
    // Removed even when the piece was already had, so a duplicate completion still frees its
    // in-flight entry.
    t.in_flight.erase(index);
    // Found on disk by a check, or just written there.
    t.save_dir_expected = true;
    note_if_complete(t);
    // A paused or failed torrent keeps its status; only the passage from another status into
    // Seeding wakes the task.
    if (t.status.kind != TorrentStatus::Paused && t.status.kind != TorrentStatus::Error) {
        const bool was_seeding = t.status.kind == TorrentStatus::Seeding;
        t.status = derived_status(t);
        // Finished: the task announces the completion now, even if it was asleep.
        if (!was_seeding && t.status.kind == TorrentStatus::Seeding) wake_torrent_task(t);
    }
}

void reset_swarm_state(Torrent& t) {
    // PeerMap::clear also zeroes the listed seed and peer counts.
    t.peers.clear();
    t.in_flight.clear();
    t.availability.clear_counts();
    t.dl_rate = 0.0;
    t.ul_rate = 0.0;
}

void keep_pieces(Torrent& t, std::string_view bytes) {
    // Without metadata the piece count is unknown: every bit is kept, bytes.size() * 8 of them,
    // and fitted later by install_metadata.
    if (!t.metainfo) {
        t.kept = PieceBitfield::from_bytes(bytes, bytes.size() * std::uint64_t{8});
        return;
    }
    // Cleared first, so input of the wrong size or with stray bits leaves nothing kept.
    t.kept = {};
    // Example: 10 pieces need (10 + 7) / 8 = 2 bytes.
    if (bytes.size() != (t.piece_count + 7) / 8) return;
    PieceBitfield fitted = PieceBitfield::from_bytes(bytes, t.piece_count);
    std::uint64_t given = 0;
    // from_bytes with piece_count drops bits past the last piece; if the raw popcount is larger,
    // such a bit was set and the input is rejected.
    for (const char c : bytes) given += static_cast<std::uint64_t>(std::popcount(static_cast<unsigned char>(c)));
    if (fitted.count() == given) t.kept = std::move(fitted);  // else a bit past the last piece: not this torrent's
}

const PieceBitfield& pieces_to_keep(const Torrent& t) { return t.checked ? t.have : t.kept; }

const PieceBitfield& shown_pieces(const Torrent& t) {
    const bool stopped = t.status.kind == TorrentStatus::Paused || t.status.kind == TorrentStatus::Error;
    // kept is shown only when its size matches piece_count, so a set not yet fitted to the
    // metadata never stands for this torrent's pieces.
    return !t.checked && stopped && t.metainfo && t.kept.size() == t.piece_count ? t.kept : t.have;
}

void release_in_flight(std::unordered_map<std::uint64_t, std::uint32_t>& in_flight, std::uint64_t piece) {
    auto it = in_flight.find(piece);
    if (it == in_flight.end()) return;
    // A count of 1 or, defensively, 0 removes the entry rather than leaving it at 0.
    if (it->second <= 1) {
        in_flight.erase(it);
    } else {
        --it->second;
    }
}

// ---- building torrents --------------------------------------------------------------------------

void add_trackers(Torrent& t, const std::vector<std::string>& urls) {
    for (const auto& url : urls) {
        // Compared by exact URL; URLs repeated within `urls` are caught as well, since each is
        // appended before the next is tested.
        const bool known =
            std::any_of(t.trackers.begin(), t.trackers.end(), [&](const TrackerEntry& e) { return e.url == url; });
        if (known) continue;
        TrackerEntry e;
        e.url = url;
        // Due at once (its schedule's default). New to a running torrent's run, it is told that
        // the torrent started, and the run is woken to ask it now rather than at its next look.
        e.schedule.started_pending = t.task_wakeup != nullptr;
        t.trackers.push_back(std::move(e));
        // next_announce is the earliest due time, so it is pulled back to now for the new tracker.
        t.next_announce = std::min(t.next_announce, ScaledClock::now());
        wake_torrent_task(t);
    }
}

std::vector<std::string> tracker_urls(const std::vector<TrackerEntry>& trackers) {
    std::vector<std::string> urls;
    urls.reserve(trackers.size());
    for (const auto& e : trackers) urls.push_back(e.url);
    return urls;
}

std::string magnet_display_name(const InfoHash& info_hash) {
    // The substr keeps the first 8 hex digits of the hash.
    return "magnet " + info_hash_hex(info_hash).substr(0, 8);
}

std::string magnet_display_name(const MagnetLink& link) { return magnet_display_name(link.info_hash); }

std::unique_ptr<Torrent> new_torrent(std::string name, const InfoHash& info_hash,
                                     const std::vector<std::string>& trackers, std::filesystem::path save_dir) {
    auto t = std::make_unique<Torrent>();
    t->name = std::move(name);
    t->save_dir = std::move(save_dir);
    t->info_hash = info_hash;
    add_trackers(*t, trackers);
    return t;
}

void install_metadata(Torrent& t, Metainfo metainfo) {
    const std::uint64_t n = metainfo.pieces.size();
    t.name = metainfo.name;
    t.total_length = metainfo.total_length;
    t.piece_length = metainfo.piece_length;
    t.piece_count = n;
    // have starts all clear and checked goes false below: nothing counts as had until a check has
    // run against this metadata.
    t.have = PieceBitfield(n);
    t.availability.reset(n);
    // Choices made before the metadata came (kept across a restart of a torrent without it) stay.
    if (t.file_wanted.size() != metainfo.files.size()) t.file_wanted.assign(metainfo.files.size(), true);
    add_trackers(t, metainfo.trackers);
    // The layout takes whatever cache the record has now; before registration that is none, and
    // register_torrent makes a new layout with the engine's cache.
    auto layout = std::make_shared<StorageLayout>();
    layout->save_dir = t.save_dir;
    layout->files = metainfo.files;
    layout->piece_length = metainfo.piece_length;
    layout->total_length = metainfo.total_length;
    layout->open_files = t.open_files;
    layout->owner = t.file_owner;
    t.storage = std::move(layout);
    t.metainfo = std::make_shared<const Metainfo>(std::move(metainfo));
    // Needs metainfo, piece_count and piece_length set above, and rebuilds the missing pieces
    // after have was reset.
    wanted_pieces_from_files(t);
    t.checked = false;
    // Pieces kept from before the metadata was known are fitted to it now.
    const std::string kept_before = t.kept.to_bytes();
    keep_pieces(t, kept_before);
    if (t.status.kind != TorrentStatus::Paused && t.status.kind != TorrentStatus::Error) {
        t.status = TorrentStatus::Checking;
    }
}

TorrentHandle register_torrent(EngineContext& engine, std::unique_ptr<Torrent> t) {
    // Not shared with anyone yet: no lock needed.
    t->engine = &engine;
    t->open_files = engine.file_cache();
    // Each torrent gets its own owner in the shared cache, so closing its files leaves other
    // torrents' descriptors open.
    t->file_owner = t->open_files->new_owner();
    if (t->storage) {
        // Metadata installed before: its layout reads and writes through the engine's cache too.
        auto layout = std::make_shared<StorageLayout>(*t->storage);
        layout->open_files = t->open_files;
        layout->owner = t->file_owner;
        t->storage = std::move(layout);
    }
    SharedTorrent shared(std::move(t));
    engine.registry().enter(shared->info_hash, shared);
    return TorrentHandle(std::move(shared));
}

TorrentHandle add_torrent_from_metainfo(EngineContext& engine, Metainfo metainfo, std::filesystem::path save_dir) {
    auto t = new_torrent(metainfo.name, metainfo.info_hash, {}, std::move(save_dir));
    install_metadata(*t, std::move(metainfo));
    return register_torrent(engine, std::move(t));
}

TorrentHandle add_torrent_from_magnet(EngineContext& engine, const MagnetLink& link, std::filesystem::path save_dir) {
    std::string name = link.display_name ? *link.display_name : magnet_display_name(link);
    return register_torrent(engine, new_torrent(std::move(name), link.info_hash, link.trackers, std::move(save_dir)));
}

// ---- handle -------------------------------------------------------------------------------------

TorrentHandle::TorrentHandle(TorrentHandle&& other) noexcept
    : torrent(std::move(other.torrent)),
      task(std::exchange(other.task, std::nullopt)),
      task_checks_only(std::exchange(other.task_checks_only, false)) {}

TorrentHandle& TorrentHandle::operator=(TorrentHandle&& other) noexcept {
    if (this != &other) {
        // The torrent this handle held is released first (task aborted, writes stopped,
        // unregistered) before the other's is taken.
        if (torrent) drop_torrent_handle(std::move(*this));
        torrent = std::move(other.torrent);
        task = std::exchange(other.task, std::nullopt);
        task_checks_only = std::exchange(other.task_checks_only, false);
    }
    return *this;
}

TorrentHandle::~TorrentHandle() {
    if (torrent) drop_torrent_handle(std::move(*this));
}

void drop_torrent_handle(TorrentHandle&& handle) {
    if (handle.task) {
        // The task is aborted before the record is locked; its tick may still be running, which
        // the run number below handles.
        handle.task->abort();
        handle.task.reset();
    }
    handle.task_checks_only = false;
    SharedTorrent t = std::move(handle.torrent);
    if (!t) return;
    InfoHash hash;
    {
        std::unique_lock lk(t->mutex);
        hash = t->info_hash;
        // A tick that is still under way must not admit peers, and no piece may be written
        // once the handle is gone: the application may be about to delete the files.
        ++t->run;
        stop_disk_writes(*t, lk);
        reset_swarm_state(*t);
    }
    // Done after the record's lock is released, since the registry lock is never held together
    // with it; remove_if_same leaves alone a different record entered under the same hash.
    if (t->engine) t->engine->registry().remove_if_same(hash, t);
}

std::size_t peers_holding_places(const Torrent& t) {
    return static_cast<std::size_t>(
        std::count_if(t.peers.begin(), t.peers.end(), [](const auto& p) { return !p.second.leaving; }));
}

namespace {

bool evictable(const PeerEntry& e, Instant now, Newcomer who) {
    // A dialled newcomer may not displace a peer with which either side is interested.
    if (who == Newcomer::Dialled && (e.am_interested || e.peer_interested)) return false;
    // A peer without last_payload has not started its session and is never evictable; one already
    // leaving is not counted again.
    return !e.leaving && e.last_payload && now - *e.last_payload >= PEER_TURNOVER_GRACE;
}

}  // namespace

std::size_t peers_to_turn_over(const Torrent& t, Instant now, Newcomer who) {
    return static_cast<std::size_t>(
        std::count_if(t.peers.begin(), t.peers.end(), [&](const auto& p) { return evictable(p.second, now, who); }));
}

bool turn_over_peer(Torrent& t, Instant now, Newcomer who) {
    auto longest = t.peers.end();
    for (auto it = t.peers.begin(); it != t.peers.end(); ++it) {
        const PeerEntry& e = it->second;
        // Keeps the oldest last_payload; on equal times the first found stays chosen.
        if (evictable(e, now, who) && (longest == t.peers.end() || *e.last_payload < *longest->second.last_payload)) {
            longest = it;
        }
    }
    if (longest == t.peers.end()) return false;
    // The peer only gets the leaving flag and stays in the map until its session ends; the change
    // goes through update, which recounts the entry.
    t.peers.update(longest->first, [](PeerEntry& e) { e.leaving = true; });
    return true;
}

}  // namespace qf

// The per-torrent record that every part of the engine shares and the handle the application keeps.
//
// Locking: every field of a Torrent is read and written under its `mutex`, held only for short
// sections that never wait for disk, network, timers or other tasks. The registry lock is never held
// together with a torrent's lock.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "engine/candidate_queue.hpp"
#include "engine/engine_context.hpp"
#include "engine/file_cache.hpp"
#include "engine/magnet.hpp"
#include "engine/metainfo.hpp"
#include "engine/pieces.hpp"
#include "engine/storage_layout.hpp"
#include "async/runtime.hpp"

namespace qf {

using PeerId = std::array<std::uint8_t, 20>;

// The fields of a received 68-byte handshake that the engine keeps.
struct Handshake {
    std::array<std::uint8_t, 8> reserved{};
    InfoHash info_hash{};
    PeerId peer_id{};
};

// An accepted connection whose handshake has been answered, waiting in `Torrent::incoming`.
struct IncomingPeer {
    boost::asio::ip::tcp::socket stream;
    Handshake handshake;
    SocketAddr addr;
};

struct TorrentStatus {
    // The order matters: a status before Seeding counts as an active download.
    enum Kind : std::uint8_t { FetchingMetadata, Checking, Downloading, Seeding, Paused, Error };

    Kind kind = FetchingMetadata;
    std::string error;  // the failure's text, only for Error

    TorrentStatus() = default;
    TorrentStatus(Kind k) : kind(k) {}  // NOLINT: implicit, so `status = TorrentStatus::Paused` reads well
    static TorrentStatus failed(std::string text) {
        TorrentStatus s(Error);
        s.error = std::move(text);
        return s;
    }
    bool operator==(const TorrentStatus&) const = default;
    bool before_seeding() const noexcept { return kind < Seeding; }
};

// The engine's view of one peer connection, kept in `Torrent::peers` under the peer's address.
struct PeerEntry {
    // Listed: the handshake has been answered; the torrent lists count listed peers as seeds
    // (progress 1.0) or peers (PeerMap keeps both counts).
    double progress = 0.0;
    bool listed = false;
    std::string client = "connecting";
    SocketAddr addr;
    std::uint64_t downloaded = 0;
    std::uint64_t uploaded = 0;
    double dl_rate = 0.0;
    double ul_rate = 0.0;
    std::uint64_t downloaded_at_sample = 0;
    std::uint64_t uploaded_at_sample = 0;
    bool am_choking = true;
    bool am_interested = false;
    bool peer_choking = true;
    bool peer_interested = false;
    // When piece data last moved either way (as the torrent task's rate samples see it); the
    // session's start until then. Absent before the session starts: a peer still connecting,
    // handshaking or fetching metadata has deadlines of its own and is never told to leave.
    std::optional<Instant> last_payload;
    // Told to make room for a waiting peer: its session ends at its next look, and it no longer
    // counts against the torrent's peer limit.
    bool leaving = false;
};

// When a tracker is announced to next (engine/announce.hpp keeps it).
struct TrackerSchedule {
    Instant due = Instant::min();         // at once until the first outcome
    Instant not_before = Instant::min();  // the end of the "min interval" of its last reply
    // When it is due while the torrent lacks pieces and has no peer left: a minute after its last
    // reply (never inside its min interval), or `due` while it fails or is being asked.
    Instant quick_due = Instant::max();
    std::uint32_t failures = 0;           // in a row since its last success
    std::optional<std::uint64_t> interval;  // of its last success, seconds
    // Events the tracker has yet to answer in this run: each is sent until a reply to a request
    // that carried it comes back, "started" before "completed".
    bool started_pending = false;
    bool completed_pending = false;
};

struct TrackerEntry {
    std::optional<std::uint64_t> seeders;
    std::optional<std::uint64_t> leechers;
    std::string url;
    std::string status = "not contacted";
    std::uint64_t peers = 0;
    TrackerSchedule schedule;
};

// The peer entries of a torrent by address, with the counts of listed seeds and other listed peers
// kept as entries come, change and go, so that a torrent's row reads two numbers instead of walking
// its entries. Entries are read through const iterators and changed only through `update` and
// `update_all`, which recount the entry they change.
class PeerMap {
public:
    using Map = std::unordered_map<SocketAddr, PeerEntry, SocketAddrHash, SocketAddrEqual>;
    using const_iterator = Map::const_iterator;

    const_iterator begin() const noexcept { return map_.begin(); }
    const_iterator end() const noexcept { return map_.end(); }
    const_iterator find(const SocketAddr& addr) const { return map_.find(addr); }
    const PeerEntry& at(const SocketAddr& addr) const { return map_.at(addr); }
    bool contains(const SocketAddr& addr) const { return map_.contains(addr); }
    std::size_t size() const noexcept { return map_.size(); }
    bool empty() const noexcept { return map_.empty(); }

    // Adds the entry unless the address has one already; true when added.
    bool emplace(const SocketAddr& addr, PeerEntry entry);
    // Adds the entry, or puts it in place of the one the address has.
    void insert_or_assign(const SocketAddr& addr, PeerEntry entry);
    // Calls `change(PeerEntry&)` on the address's entry, if it has one; true when it had.
    template <class Change>
    bool update(const SocketAddr& addr, Change&& change) {
        const auto it = map_.find(addr);
        if (it == map_.end()) return false;
        recounted(it->second, change);
        return true;
    }
    // Calls `change(PeerEntry&)` on every entry.
    template <class Change>
    void update_all(Change&& change) {
        for (auto& [addr, entry] : map_) recounted(entry, change);
    }
    std::size_t erase(const SocketAddr& addr);
    void clear() noexcept;

    // Listed entries whose peer has every piece, and the other listed entries.
    std::size_t listed_seeds() const noexcept { return listed_seeds_; }
    std::size_t listed_peers() const noexcept { return listed_peers_; }

private:
    // Adds (+1) or takes away (-1) the entry's share of the counts.
    void count(const PeerEntry& e, int step) noexcept {
        if (!e.listed) return;
        std::size_t& n = e.progress >= 1.0 ? listed_seeds_ : listed_peers_;
        if (step > 0) {
            ++n;
        } else {
            --n;
        }
    }
    template <class Change>
    void recounted(PeerEntry& e, Change& change) {
        count(e, -1);
        // Counted back in even when the change throws half-way.
        struct Recount {
            PeerMap& map;
            PeerEntry& e;
            ~Recount() { map.count(e, +1); }
        } recount{*this, e};
        change(e);
    }

    Map map_;
    std::size_t listed_seeds_ = 0;
    std::size_t listed_peers_ = 0;
};

struct Torrent {
    Torrent();
    ~Torrent();
    Torrent(const Torrent&) = delete;
    Torrent& operator=(const Torrent&) = delete;

    std::mutex mutex;

    // The engine the torrent belongs to, set when it is registered (tests may set it by hand);
    // outlives the record's tasks and handle. Not changed afterwards, so read without the lock.
    EngineContext* engine = nullptr;

    std::string name;
    std::filesystem::path save_dir;
    std::shared_ptr<const Metainfo> metainfo;
    std::shared_ptr<const StorageLayout> storage;
    // Where the torrent's descriptors are kept: its engine's cache (shared with the engine's other
    // torrents), set when it is registered, under its own owner; closed while the torrent is stopped
    // and when the record ends. None before registration: files are then opened for each job.
    std::shared_ptr<FileCache> open_files;
    FileCache::Owner file_owner = 0;
    PieceBitfield have;
    TorrentStatus status;
    PeerMap peers;
    std::vector<TrackerEntry> trackers;
    // One flag per file of the metadata; before the metadata is known, empty or the choices kept
    // for when it comes (install_metadata takes them when their count fits).
    std::vector<bool> file_wanted;
    std::optional<std::string> last_peer_error;
    std::unordered_map<std::uint64_t, std::uint32_t> in_flight;
    // The peers' counts and our missing pieces (piece_wanted and not have) by count: kept up to date
    // by every change of `have` or `piece_wanted` (mark_piece_had, set_torrent_file_wanted; code
    // that assigns either whole calls refresh_missing).
    PieceAvailability availability;
    PieceBitfield piece_wanted;
    CandidateQueue candidates;  // bounded, each address once
    std::vector<IncomingPeer> incoming;
    // Set by the running torrent task: cuts its wait for the next tick short, so that a queued
    // inbound peer or fresh candidates are taken at once rather than up to a tick later.
    std::shared_ptr<Wakeup> task_wakeup;
    // Told, with the record locked, when the torrent gains a piece and when its check has ended:
    // running sessions send their Have messages at once, and a connection that fetched the
    // metadata goes on once the check is done. Each only hands the news on (a post, a notify).
    std::map<std::uint64_t, std::function<void()>> piece_listeners;
    std::uint64_t next_piece_listener = 0;

    // The earliest `schedule.due` of the trackers: when the torrent task next plans a batch.
    Instant next_announce;
    Instant last_sample;
    std::uint64_t total_length = 0;
    std::uint64_t piece_length = 0;
    std::uint64_t piece_count = 0;
    std::uint64_t verified = 0;
    std::uint64_t downloaded = 0;
    std::uint64_t uploaded = 0;
    double dl_rate = 0.0;
    double ul_rate = 0.0;
    std::uint64_t downloaded_at_sample = 0;
    std::uint64_t uploaded_at_sample = 0;
    InfoHash info_hash{};
    std::uint32_t hash_failures = 0;
    PeerId peer_id{};
    bool checked = false;
    // Unix seconds of the first moment in this run that the torrent was found complete (its check
    // ended with every wanted piece had, the last wanted piece was verified, or the missing ones
    // were switched off): a torrent paused or quit right after it finished still has a completion
    // time, whoever looks next.
    std::optional<std::uint64_t> completed_at;

    // Stop bookkeeping (ours):
    // `stopped` is set by pause and release: from then on no disk job creates or writes a file.
    // `disk_writers` counts jobs inside a write; pause and release wait (on `disk_idle`) for it to
    // reach 0, so once they return nothing writes any more and the files may be deleted.
    // `run` numbers the torrent task runs; a run that finds another number is stale and ends
    // without touching the record (pause may clear `peers` while a tick is under way).
    bool stopped = false;
    std::uint32_t disk_writers = 0;
    std::condition_variable disk_idle;
    // One piece is written at a time: writers of one file would otherwise spin on its lock in the
    // kernel. Taken without `mutex`.
    std::mutex disk_write_mutex;
    std::uint64_t run = 0;
    // The run under way only checks the pieces of a paused torrent and then ends
    // (check_paused_torrent); a resume meanwhile clears it and the run goes on.
    bool check_only = false;

    // What the torrent held before it was last checked, kept by the application across restarts
    // (keep_pieces): a stopped torrent not checked in this run shows these (shown_pieces), and the
    // application saves them again (pieces_to_keep). Never had: nothing is served, counted or
    // announced from them, and a start checks the data first. Read only while `checked` is false.
    PieceBitfield kept;
    // The torrent holds data in its save folder: it held some before this run (set by the
    // application at restore), or a piece was found or written in this run (mark_piece_had). A
    // check that finds the folder gone (a drive not mounted) puts the torrent in Error naming it,
    // instead of creating it anew and downloading everything again; so does one that finds none of
    // its files there (an empty mount point). The torrent's own resume after a failure clears it:
    // the user then means a fresh start. A resume of the whole list keeps it, and sets it for a
    // torrent that kept pieces.
    bool save_dir_expected = false;
};

using SharedTorrent = std::shared_ptr<Torrent>;

// With the record locked: the torrent task takes new candidates and inbound peers now.
void wake_torrent_task(Torrent& locked) noexcept;
// With the record locked: tells every piece listener.
void notify_piece_listeners(Torrent& locked);
// With the record locked: stamps `completed_at` now if the torrent is complete and has none yet.
void note_if_complete(Torrent& locked);

// A piece listener of one torrent for as long as this lives; adding and removing take the lock.
class PieceListener {
public:
    PieceListener(std::shared_ptr<Torrent> torrent, std::function<void()> on_news);
    ~PieceListener();
    PieceListener(const PieceListener&) = delete;
    PieceListener& operator=(const PieceListener&) = delete;

private:
    std::shared_ptr<Torrent> t_;
    std::uint64_t id_ = 0;
};

// A disk write in progress. begin() registers it, with the record locked, unless the torrent has
// been stopped; it ends with end_locked() under the lock, or in the destructor, which takes the lock.
class DiskWriteGuard {
public:
    DiskWriteGuard() = default;
    DiskWriteGuard(const DiskWriteGuard&) = delete;
    DiskWriteGuard& operator=(const DiskWriteGuard&) = delete;
    ~DiskWriteGuard();
    // With `locked` locked: false (and nothing registered) when the torrent has been stopped.
    bool begin(Torrent& locked);
    void end_locked() noexcept;
    void end();

private:
    Torrent* t_ = nullptr;
};
// With the record locked through `lk`: stop further disk writes, wait until the running ones have
// ended (the lock is released while waiting and held again on return) and close the torrent's
// files. Until the torrent runs again, a read still under way opens its file only for itself.
void stop_disk_writes(Torrent& t, std::unique_lock<std::mutex>& lk);

// What the application keeps per torrent. Move-only; releasing it (drop_torrent_handle, or the
// destructor of a handle that still holds a record) stops the task and unregisters the torrent.
class TorrentHandle {
public:
    TorrentHandle() = default;
    explicit TorrentHandle(SharedTorrent t) : torrent(std::move(t)) {}
    TorrentHandle(TorrentHandle&& other) noexcept;
    TorrentHandle& operator=(TorrentHandle&& other) noexcept;
    TorrentHandle(const TorrentHandle&) = delete;
    TorrentHandle& operator=(const TorrentHandle&) = delete;
    ~TorrentHandle();

    SharedTorrent torrent;
    std::optional<Task> task;
    bool task_checks_only = false;  // `task` was started by check_paused_torrent
};

std::unique_ptr<Torrent> new_torrent(std::string name, const InfoHash& info_hash,
                                     const std::vector<std::string>& trackers, std::filesystem::path save_dir);
// Makes the record the engine's (its files then go through the engine's open-file cache) and
// enters it in the engine's registry.
TorrentHandle register_torrent(EngineContext& engine, std::unique_ptr<Torrent> t);
TorrentHandle add_torrent_from_metainfo(EngineContext& engine, Metainfo metainfo, std::filesystem::path save_dir);
TorrentHandle add_torrent_from_magnet(EngineContext& engine, const MagnetLink& link, std::filesystem::path save_dir);
// The record must be locked (or not shared yet).
void install_metadata(Torrent& t, Metainfo metainfo);
// Appends the URLs the torrent does not list yet; each is due at once, and wakes a running task.
void add_trackers(Torrent& t, const std::vector<std::string>& urls);
std::vector<std::string> tracker_urls(const std::vector<TrackerEntry>& trackers);
// The name of a torrent known by its info hash alone: "magnet " and the hash's first 8 digits.
std::string magnet_display_name(const InfoHash& info_hash);
std::string magnet_display_name(const MagnetLink& link);
void drop_torrent_handle(TorrentHandle&& handle);

// The rules below read a locked record.
WantedBytes wanted_bytes(const Torrent& t);
TorrentStatus derived_status(const Torrent& t);
// Every wanted piece is had (nothing wanted counts as all had).
bool all_wanted_had(const Torrent& t);
// With the record locked: metadata present, checked and every wanted piece had.
bool torrent_complete(const Torrent& t);
// Size of piece i: piece_length, the rest for the last piece, 0 beyond the end.
std::uint64_t piece_size(const Torrent& t, std::uint64_t index);
// Lowers a piece's count of fetching sessions in `in_flight`, removing the entry at 0.
void release_in_flight(std::unordered_map<std::uint64_t, std::uint32_t>& in_flight, std::uint64_t piece);
// After `have` or `piece_wanted` was assigned whole: the missing pieces are read from them again.
void refresh_missing(Torrent& t);
// `piece_wanted` (and the missing pieces) made again from `file_wanted`: the pieces of the wanted
// files that are not empty; none without metadata.
void wanted_pieces_from_files(Torrent& t);
// Piece `index` is had: counted into `verified` (once), taken out of `in_flight` and the missing
// pieces, the piece listeners told, the torrent marked as holding data (`save_dir_expected`), and
// the status derived again (a torrent that has just finished wakes its task to announce it).
void mark_piece_had(Torrent& t, std::uint64_t index);
// Forgets the swarm: peers, pieces in flight, the peers' piece counts and the rates.
void reset_swarm_state(Torrent& t);

// The pieces an earlier run verified, as the bytes of a wire bitfield, become `kept` when they fit
// the metadata (ceil(piece_count / 8) bytes, no bit past the last piece); bytes that do not fit
// are ignored (nothing known). Before the metadata is known they are kept as given and fitted when
// it is installed.
void keep_pieces(Torrent& t, std::string_view bytes);
// What the application keeps of a torrent's pieces: `have` once checked in this run, else `kept`.
const PieceBitfield& pieces_to_keep(const Torrent& t);
// What the application shows of them: `kept` while the torrent is stopped (Paused or Error) and
// not checked in this run, `have` otherwise (a check under way shows its progress).
const PieceBitfield& shown_pieces(const Torrent& t);

// Peer turnover: a full torrent makes room for a newcomer by telling the peer that has moved no
// piece data, either way, for the longest to leave, once that is at least this long. Peers that
// move data are never dropped for a newcomer; a peer with nothing to trade (idle, interested but
// never reading, only sending keep-alives) gives way after this grace, which is long enough for a
// fresh peer to exchange bitfields, be unchoked and get its first blocks.
inline constexpr Duration PEER_TURNOVER_GRACE = std::chrono::seconds(20);
// Who wants the place. A peer that connected to us wants something now and may take the place of
// any peer past the grace. An address we would dial is only a chance, so it takes the place only
// of a peer with which neither side is interested: a downloading torrent keeps the peers that
// choke it for a while (they may unchoke it later) rather than churn through its candidates.
enum class Newcomer : std::uint8_t { Inbound, Dialled };
// Peers counted against the engine's connection limit: all but those leaving.
std::size_t peers_holding_places(const Torrent& t);
// Peers that could be told to leave at `now` to make room for such a newcomer.
std::size_t peers_to_turn_over(const Torrent& t, Instant now, Newcomer who = Newcomer::Inbound);
// Tells the peer without piece data for the longest, if that is PEER_TURNOVER_GRACE or more (and it
// may give way to `who`), to leave; whether one was.
bool turn_over_peer(Torrent& t, Instant now, Newcomer who = Newcomer::Inbound);

}  // namespace qf

#include "engine/torrent_task.hpp"

#include <algorithm>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include "engine/control.hpp"
#include "engine/storage.hpp"
#include "engine/wire.hpp"

namespace qf {

PeerId make_peer_id() {
    static constexpr std::string_view prefix = "-TW1300-";
    static constexpr std::string_view alphabet = "0123456789abcdefghijklmnopqrstuvwxyz";
    PeerId id{};
    std::size_t i = 0;
    for (char c : prefix) id[i++] = static_cast<std::uint8_t>(c);
    for (; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(alphabet[random_u64() % alphabet.size()]);
    return id;
}

namespace {

// The check job: creates the empty files as a registered disk write (so that pause and release
// wait for it and nothing is created once they have returned), then hashes every piece. A failure
// is the torrent's error text.
Result<std::vector<bool>> run_check(Torrent& t, const StorageLayout& layout, const Metainfo& metainfo) {
    DiskWriteGuard guard;
    bool writing = false;
    bool folder_expected = false;
    {
        std::lock_guard lk(t.mutex);
        writing = guard.begin(t);
        folder_expected = t.save_dir_expected;
    }
    // Stopped: the run that asked for the check is over and drops this result unseen.
    if (!writing) return fail("torrent stopped");
    // Its data was there before: a folder that is gone or empty now is not filled again.
    if (folder_expected) QF_TRY_VOID(require_held_data(layout));
    const auto failed = [](const std::string& why) { return fail("cannot create files: " + why); };
    auto created = create_empty_files(layout);
    guard.end();
    if (!created) return failed(created.error());
    auto found = verify_all_pieces(layout, metainfo);
    if (!found) return failed(found.error());
    return found;
}

std::string describe(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "unknown failure";
    }
}

// With the record locked through `lk`: a run that was only to check a paused torrent ends here
// and lets go of the files that the check opened. True when it ends.
bool end_paused_check(Torrent& t, std::unique_lock<std::mutex>& lk) {
    if (!t.check_only) return false;
    t.check_only = false;
    if (t.engine) t.engine->note_torrent_change();
    stop_disk_writes(t, lk);
    return true;
}

// The first thing of each tick: a torrent whose pieces were not checked yet (just started, or
// given its metadata) is checked before anything else. Returns false when this run is stale, or
// was only to check a paused torrent, and must end.
Awaitable<bool> check_step(const SharedTorrent& torrent, std::uint64_t run) {
    std::shared_ptr<const Metainfo> metainfo;
    std::shared_ptr<const StorageLayout> layout;
    {
        std::unique_lock lk(torrent->mutex);
        if (torrent->run != run) co_return false;
        if (torrent->checked || !torrent->metainfo || !torrent->storage) co_return !end_paused_check(*torrent, lk);
        metainfo = torrent->metainfo;
        layout = torrent->storage;
    }
    std::optional<Result<std::vector<bool>>> outcome;
    std::string abnormal;
    try {
        // The check's turn goes with the job and ends with it, also when this run is given up
        // meanwhile: a turn is a thread of the blocking pool held.
        Turns::Turn turn = co_await torrent->engine->check_turns().take();
        // Named: see "g++ 12 and co_await temporaries" in async/runtime.hpp.
        auto job = [torrent, metainfo, layout, turn = std::move(turn)]() mutable {
            const Turns::Turn held = std::move(turn);
            return run_check(*torrent, *layout, *metainfo);
        };
        auto result = co_await torrent->engine->run_blocking(std::move(job));
        outcome.emplace(std::move(result));
    } catch (...) {
        // Our own cancellation ends the task; a job that failed is the torrent's failure.
        if (is_cancellation(std::current_exception())) throw;
        abnormal = describe(std::current_exception());
    }
    std::unique_lock lk(torrent->mutex);
    Torrent& t = *torrent;
    if (t.run != run) co_return false;
    if (!outcome) {
        t.status = TorrentStatus::failed("check failed: " + abnormal);
    } else if (!outcome->ok()) {
        t.status = TorrentStatus::failed(outcome->error());
    } else {
        const std::vector<bool>& good = outcome->value();
        for (std::size_t i = 0; i < good.size(); ++i) {
            if (good[i]) mark_piece_had(t, i);
        }
        t.checked = true;
        note_if_complete(t);
        if (t.status.kind != TorrentStatus::Paused && t.status.kind != TorrentStatus::Error) {
            t.status = derived_status(t);
        }
    }
    notify_piece_listeners(t);
    co_return !end_paused_check(t, lk);
}

// What the announces of this run count from: the payload bytes moved before it began.
struct RunCounts {
    std::uint64_t uploaded = 0;
    std::uint64_t downloaded = 0;
};

struct AnnounceBatch {
    std::vector<DueTracker> trackers;
    std::uint64_t left = 0;
    std::uint64_t uploaded = 0;
    std::uint64_t downloaded = 0;
    InfoHash info_hash{};
};

// Under the lock, once the check is done: plans announces to the trackers that are due and not
// still being asked (`asking`), each with the event it has yet to answer.
std::optional<AnnounceBatch> plan_announce(Torrent& t, const std::vector<std::string>& asking,
                                           const RunCounts& from) {
    const Instant now = ScaledClock::now();
    if (now < t.next_announce || t.trackers.empty()) return std::nullopt;
    AnnounceBatch b;
    b.trackers = take_due_trackers(t, now, asking);
    if (b.trackers.empty()) return std::nullopt;
    if (!t.metainfo) {
        b.left = 1;
    } else {
        const WantedBytes w = wanted_bytes(t);
        b.left = w.wanted - w.had;
    }
    b.info_hash = t.info_hash;
    // Trackers count what moved since "started": a seeder that received nothing says 0, however
    // much it holds.
    b.uploaded = t.uploaded - std::min(t.uploaded, from.uploaded);
    b.downloaded = t.downloaded - std::min(t.downloaded, from.downloaded);
    return b;
}

// The announces of this run under way, with their tracker: one tracker is never asked twice at
// once, and one that hangs holds back no other.
class Announcing {
  public:
    void add(std::string url, Task task) {
        set_.add(task);
        running_.emplace_back(std::move(url), std::move(task));
    }
    void collect_finished() {
        set_.collect_finished();
        std::erase_if(running_, [](const auto& r) { return r.second.is_finished(); });
    }
    std::vector<std::string> urls() const {
        std::vector<std::string> out;
        out.reserve(running_.size());
        for (const auto& r : running_) out.push_back(r.first);
        return out;
    }
    bool empty() const { return running_.empty(); }
    void abort_all() {
        set_.abort_all();
        running_.clear();
    }

  private:
    TaskSet set_;  // aborts them when the run ends
    std::vector<std::pair<std::string, Task>> running_;
};

// Under the lock, at the end of a tick: the torrent's and each peer's transfer rates since the
// last sample, taken at most once a second.
void sample_rates(Torrent& t, Instant now) {
    const double elapsed = now > t.last_sample ? std::chrono::duration<double>(now - t.last_sample).count() : 0.0;
    if (elapsed < 1.0) return;
    t.dl_rate = static_cast<double>(t.downloaded - t.downloaded_at_sample) / elapsed;
    t.ul_rate = static_cast<double>(t.uploaded - t.uploaded_at_sample) / elapsed;
    t.downloaded_at_sample = t.downloaded;
    t.uploaded_at_sample = t.uploaded;
    t.peers.update_all([&](PeerEntry& p) {
        p.dl_rate = static_cast<double>(p.downloaded - p.downloaded_at_sample) / elapsed;
        p.ul_rate = static_cast<double>(p.uploaded - p.uploaded_at_sample) / elapsed;
        // Piece data moved since the last sample: the peer is of use (peer turnover spares it).
        if (p.last_payload && (p.downloaded != p.downloaded_at_sample || p.uploaded != p.uploaded_at_sample)) {
            p.last_payload = now;
        }
        p.downloaded_at_sample = p.downloaded;
        p.uploaded_at_sample = p.uploaded;
    });
    t.last_sample = now;
}

PeerEntry connecting_entry(const SocketAddr& addr) {
    PeerEntry e;
    e.addr = addr;
    return e;
}

}  // namespace

Awaitable<void> torrent_task(SharedTorrent torrent, std::uint64_t run, TorrentTaskSpawners spawners) {
    const PeerId peer_id = make_peer_id();
    const auto wakeup = std::make_shared<Wakeup>(co_await asio::this_coro::executor);
    RunCounts run_from;
    {
        std::lock_guard lk(torrent->mutex);
        if (torrent->run != run) co_return;
        torrent->peer_id = peer_id;
        torrent->task_wakeup = wakeup;
        announce_all_now(*torrent);
        run_from = {torrent->uploaded, torrent->downloaded};
    }
    // The wake-up belongs to this run's executor: it must not outlive the run in the record.
    struct ForgetWakeup {
        Torrent& t;
        const Wakeup* w;
        ~ForgetWakeup() {
            std::lock_guard lk(t.mutex);
            if (t.task_wakeup.get() == w) t.task_wakeup.reset();
        }
    } forget_wakeup{*torrent, wakeup.get()};
    TaskSet peer_tasks;
    Announcing announce_tasks;
    bool completion_announced = false;

    for (;;) {
        if (!co_await check_step(torrent, run)) co_return;

        announce_tasks.collect_finished();
        std::optional<AnnounceBatch> batch;
        {
            std::lock_guard lk(torrent->mutex);
            batch = plan_announce(*torrent, announce_tasks.urls(), run_from);
        }
        if (batch) {
            for (DueTracker& due : batch->trackers) {
                Task task = torrent->engine->spawn(spawners.announce(due.url, torrent, batch->uploaded,
                                                                     batch->downloaded, batch->left,
                                                                     due.event, batch->info_hash, peer_id));
                announce_tasks.add(std::move(due.url), std::move(task));
            }
        }

        peer_tasks.collect_finished();

        // Sources admitted under the lock; their tasks are spawned after it is released, because
        // the runtime may start a spawned task on this very thread and a peer task takes the lock.
        std::vector<PeerSource> admitted;
        std::vector<IncomingPeer> refused;  // closed once the lock is released
        bool idle = false;
        Instant idle_until;
        {
            std::lock_guard lk(torrent->mutex);
            Torrent& t = *torrent;
            // Paused or released meanwhile: whoever stopped the run has cleared the swarm.
            if (t.run != run) co_return;
            t.engine->note_torrent_change();
            if (t.status.kind == TorrentStatus::Error) {
                reset_swarm_state(t);
                break;
            }

            const bool admission = !t.metainfo || t.checked;
            const std::uint64_t max_peers = t.engine->max_peers_per_torrent();
            const Instant now = ScaledClock::now();
            // Sampled first: who moved piece data lately decides who may give way below.
            sample_rates(t, now);
            // A place for one more peer: a free one, or one that a peer without piece data is told
            // to leave (the newcomer is admitted at once; the other goes at its session's next look).
            std::size_t holding = peers_holding_places(t);
            const auto take_place = [&](Newcomer who) {
                if (holding < max_peers) {
                    ++holding;
                    return true;
                }
                return turn_over_peer(t, now, who);  // the leaving peer's place goes to the newcomer
            };
            for (IncomingPeer& in : std::exchange(t.incoming, {})) {
                if (admission && !t.peers.contains(in.addr) && take_place(Newcomer::Inbound)) {
                    t.peers.emplace(in.addr, connecting_entry(in.addr));
                    admitted.emplace_back(std::move(in));
                } else {
                    refused.push_back(std::move(in));
                }
            }
            while (admission && !t.candidates.empty() &&
                   (holding < max_peers || peers_to_turn_over(t, now, Newcomer::Dialled) != 0)) {
                const SocketAddr addr = t.candidates.front();
                t.candidates.pop_front();
                if (t.peers.contains(addr) || !take_place(Newcomer::Dialled)) continue;
                t.peers.emplace(addr, connecting_entry(addr));
                admitted.emplace_back(addr);
            }
            keep_quick_retry(t);

            if (t.status.kind == TorrentStatus::Downloading && t.metainfo && t.checked &&
                derived_status(t).kind == TorrentStatus::Seeding) {
                t.status = TorrentStatus::Seeding;
            }
            if (t.status.kind == TorrentStatus::Seeding && !completion_announced && t.downloaded != 0) {
                completion_announced = true;
                queue_completed(t, now);
            }
            // Nothing for the next tick to do: no peer, candidate or inbound peer, the rates already
            // sampled down to zero, the check done. The run then sleeps until it is woken
            // (wake_torrent_task) or its next announce is due, so idle torrents cost no wake-ups.
            idle = admitted.empty() && t.peers.empty() && t.candidates.empty() && t.incoming.empty() &&
                   t.dl_rate == 0.0 && t.ul_rate == 0.0 && (t.checked || !t.metainfo);
            // Without trackers nothing is due: the run sleeps until it is woken. With trackers, the
            // idle looks of all torrents fall on the same marks: a thousand idle torrents wake the
            // process once a minute, not seventeen times a second.
            const Instant idle_look = next_mark(now, IDLE_SLEEP);
            idle_until = t.trackers.empty() ? Instant::max() : std::min(t.next_announce, idle_look);
        }
        refused.clear();
        for (PeerSource& source : admitted) {
            peer_tasks.add(torrent->engine->spawn(spawners.peer(std::move(source), torrent, peer_id, run)));
        }

        const Instant next_tick = ScaledClock::now() + TICK_INTERVAL;
        const bool asleep = idle && peer_tasks.empty() && announce_tasks.empty();
        co_await wakeup->wait_until(asleep ? std::max(idle_until, next_tick) : next_tick);
    }
    // Ended on Error: the sets' destructors cancel every peer and announce task of the run.
    announce_tasks.abort_all();
    peer_tasks.abort_all();
}

void resume_torrent(TorrentHandle& handle, ResumeScope scope) {
    resume_torrent_with(handle, TorrentTaskSpawners{}, scope);
}

namespace {

// A failure (a full disk, a folder gone) may have left the files in any state, and the user may
// have changed them since: the torrent starts over as after a restart, from a fresh check. Its own
// resume means a fresh start: data that is missing now is downloaded anew.
void forget_failure(Torrent& t, ResumeScope scope) {
    t.status = TorrentStatus::Paused;
    if (scope == ResumeScope::Own) t.save_dir_expected = false;
    if (!t.metainfo) return;
    if (t.checked) t.kept = std::move(t.have);  // what it held, shown and kept until checked again
    if (scope == ResumeScope::WholeList && !t.kept.none()) t.save_dir_expected = true;
    t.have = PieceBitfield(t.piece_count);
    t.verified = 0;
    t.checked = false;
    refresh_missing(t);
}

}  // namespace

void resume_torrent_with(TorrentHandle& handle, const TorrentTaskSpawners& spawners, ResumeScope scope) {
    if (!handle.torrent) return;
    bool failed = false;
    {
        std::lock_guard lk(handle.torrent->mutex);
        Torrent& t = *handle.torrent;
        failed = t.status.kind == TorrentStatus::Error;
        if (t.check_only && !failed) {
            // The check under way becomes the start of the torrent's run.
            t.check_only = false;
            t.status = derived_status(t);
            // Asked at once, as at the start of any run: a pause forgot the swarm, and a seeder
            // that never dials us is found again only through a tracker.
            announce_all_now(t);
            handle.task_checks_only = false;
            if (t.engine) t.engine->note_torrent_change();
            return;
        }
    }
    if (failed) {
        // Ends what is left of the failed run (it would end at its next tick and take this resume
        // with it) and waits for the disk writes under way. A piece of the old run whose write
        // starts after this resume is verified data and lands whole; the check may or may not count it.
        pause_torrent(handle);
    } else if (handle.task && !handle.task->is_finished() && !handle.task_checks_only) {
        // Running. (A paused check that has ended may not have finished its task yet.)
        return;
    }
    handle.task_checks_only = false;
    std::uint64_t run = 0;
    {
        std::lock_guard lk(handle.torrent->mutex);
        if (handle.torrent->status.kind == TorrentStatus::Error) forget_failure(*handle.torrent, scope);
        if (handle.torrent->status.kind == TorrentStatus::Paused) {
            handle.torrent->status = derived_status(*handle.torrent);
        }
        handle.torrent->stopped = false;
        if (handle.torrent->open_files) handle.torrent->open_files->reopen(handle.torrent->file_owner);
        run = ++handle.torrent->run;
    }
    // Spawned after the lock is released: the runtime may start the task's body on this thread,
    // and its first step takes the lock.
    handle.task = handle.torrent->engine->spawn(torrent_task(handle.torrent, run, spawners));
}

void check_paused_torrent(TorrentHandle& handle) {
    if (!handle.torrent) return;
    std::uint64_t run = 0;
    {
        std::lock_guard lk(handle.torrent->mutex);
        Torrent& t = *handle.torrent;
        if (t.status.kind != TorrentStatus::Paused || t.checked || !t.metainfo || t.check_only) return;
        t.check_only = true;
        t.stopped = false;
        if (t.open_files) t.open_files->reopen(t.file_owner);
        run = ++t.run;
    }
    // Spawned after the lock is released, as resume_torrent does.
    handle.task = handle.torrent->engine->spawn(torrent_task(handle.torrent, run));
    handle.task_checks_only = true;
}

}  // namespace qf

#include "core/driver.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <pthread.h>

#include "common/json_write.hpp"
#include "common/files.hpp"
#include "core/platform.hpp"
#include "core/session.hpp"
#include "engine/control.hpp"
#include "engine/torrent_task.hpp"
#include "engine/listener.hpp"

namespace qf {

std::string rate_text(double value) {
    static constexpr const char* units[] = {"B", "KiB", "MiB", "GiB"};
    std::size_t unit = 0;
    while (value >= 1024.0 && unit + 1 < std::size(units)) {
        value /= 1024.0;
        ++unit;
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f %s", value, units[unit]);
    return buf;
}

std::string tray_tooltip_text(double down, double up) {
    return "Quillfern\nDown " + rate_text(down) + "/s  Up " + rate_text(up) + "/s";
}

Awaitable<void> driver_start(App& app) {
    // Should the start fail before the restore, the get_state calls that wait for it still get
    // their answers (the restore itself opens the gate when it ends).
    const EndRestoreOnExit open_gate{app.state};
    // Every peer connection is a file; the system's default soft limit is far below what a few
    // busy torrents use. Best effort: the hard limit stays as it is.
    (void)raise_open_file_limit();
    const std::uint16_t port = settings_snapshot(app.state).listen_port;
    std::optional<std::uint16_t> bound;
    if (auto r = co_await app.listener.listen_peers(port)) {
        bound = *r;
    } else {
        print_line("port " + std::to_string(port) + " unavailable (" + r.error() + "), using a random port");
        if (auto any = co_await app.listener.listen_peers(0)) bound = *any;
    }
    app.state.listen_port.set(bound);
    // Both read files (the remote settings also the device key): on the blocking pool, never on a
    // worker. Named: see "g++ 12 and co_await temporaries" in async/runtime.hpp.
    auto read_files = [&app] {
        restore_session(app.state);
        app.remote.apply_remote(app);
    };
    co_await app.state.engine.run_blocking(std::move(read_files));
}

void driver_pass(App& app, LastPass& rest) {
    AppState& state = app.state;
    const Settings settings = settings_snapshot(state);
    double down = rest.down;
    double up = rest.up;
    std::vector<std::string> completed;

    // Read before the walk: a change after this read makes the next pass walk again.
    const std::uint64_t changes = state.engine.torrent_changes();
    if (auto list = state.torrents.lock(); !rest.walked || changes != rest.torrent_changes ||
                                           list->size() != rest.torrents || settings.ratio_limit != rest.ratio_limit) {
        down = 0.0;
        up = 0.0;
        for (TorrentEntry& e : *list) {
            // The few fields a pass needs, read under the torrent's lock: a full snapshot of every
            // torrent each second is most of what a long idle list costs.
            bool seeding = false;
            std::uint64_t downloaded = 0;
            std::optional<std::uint64_t> found;
            double ratio = 0.0;
            std::string name;
            {
                TorrentGuard t = lock_torrent(e.handle);
                down += t->dl_rate;
                up += t->ul_rate;
                seeding = t->status.kind == TorrentStatus::Seeding;
                downloaded = t->downloaded;
                found = t->completed_at;
                ratio = share_ratio(run_total(e.uploaded_before, t->uploaded), t->verified);
                if (seeding && !e.completion_seen && downloaded > 0) name = t->name;
            }
            if (!seeding) continue;
            // Only a torrent that received data in this run has finished downloading now; one
            // restored complete is marked, but not announced, and its time is the saved one (none
            // from a file that did not keep it), never that of this run's check.
            if (!e.completion_seen) {
                e.completion_seen = true;
                if (!e.completed_on && (downloaded > 0 || !e.restored)) e.completed_on = found.value_or(unix_now());
                if (downloaded > 0) completed.push_back(std::move(name));
            }
            if (settings.ratio_limit > 0.0 && ratio >= settings.ratio_limit) pause_torrent(e.handle);
        }
        // A pause above counts as a change: the next pass walks again and sees it.
        rest = LastPass{true, changes, list->size(), settings.ratio_limit, down, up};
    }

    // Counted afresh: the list may have changed since the first walk. With nothing queued there is
    // nothing to start, and the count (a lock of every torrent) is left out.
    if (auto list = state.torrents.lock();
        std::any_of(list->begin(), list->end(), [](const TorrentEntry& e) { return e.queued; })) {
        std::uint64_t active = 0;
        for (const TorrentEntry& e : *list) {
            if (!e.queued && lock_torrent(e.handle)->status.before_seeding()) ++active;
        }
        const std::uint64_t limit = settings.max_active_downloads;
        std::uint64_t free = limit == 0 ? UINT64_MAX : (active >= limit ? 0 : limit - active);
        for (TorrentEntry& e : *list) {
            if (!e.queued) continue;
            // A queued torrent is checked while it waits (insert_torrent): one whose data is whole
            // seeds without a slot, and one still being checked waits for its check to tell.
            bool complete = false;
            bool checking = false;
            bool failed = false;
            {
                TorrentGuard t = lock_torrent(e.handle);
                complete = torrent_complete(*t);
                checking = t->check_only;
                failed = t->status.kind == TorrentStatus::Error;
            }
            // Its check failed (its save folder gone, say): it leaves the queue and shows its error,
            // rather than a slot's start clearing it unseen. The user's resume starts it again.
            if (failed) {
                e.queued = false;
                continue;
            }
            if (!complete && (checking || free == 0)) continue;
            e.queued = false;
            resume_torrent(e.handle);
            if (!complete) --free;
        }
    }

    for (const std::string& name : completed) {
        if (auto r = app.desktop.emit("torrent-completed", json::to_json(name)); !r) print_line("emit: " + r.error());
        if (settings.notify_on_complete) {
            if (auto r = app.desktop.notify("Download complete", name); !r) {
                print_line("notification failed: " + r.error());
            }
        }
    }

    app.desktop.set_tray_tooltip(tray_tooltip_text(down, up));
}

namespace {

// The passes after the start, on a thread of their own, which wakes on each whole second and does
// there all that the second asks: the pass, the held state requests' looks and, every
// DRIVER_SAVE_EVERY passes, asks for a session save (AppState::session_saves). A timer of the
// runtime would wake two of its threads for it: the one that waits in the reactor hands the
// reactor to another before it runs the handler.
class PassThread {
  public:
    explicit PassThread(App& app) : thread_([this, &app] { run(app); }) {}
    ~PassThread() {
        {
            std::lock_guard lk(m_);
            stop_ = true;
        }
        stopped_.notify_all();
        thread_.join();  // after the pass under way, if any
    }
    PassThread(const PassThread&) = delete;
    PassThread& operator=(const PassThread&) = delete;

  private:
    void run(App& app) {
        ::pthread_setname_np(::pthread_self(), "qf-driver");  // for top -H and the at-rest bench
        std::uint64_t tick = 0;
        LastPass rest;
        for (;;) {
            const Instant mark = next_mark(ScaledClock::now(), DRIVER_PASS_INTERVAL);
            {
                std::unique_lock lk(m_);
                for (Instant now = ScaledClock::now(); !stop_ && now < mark; now = ScaledClock::now()) {
                    stopped_.wait_for(lk, ScaledClock::to_real(mark - now));
                }
                if (stop_) return;
            }
            ++tick;
            // Nothing in a pass may end the driver.
            try {
                driver_pass(app, rest);
            } catch (const std::exception& e) {
                print_line(std::string("driver pass failed: ") + e.what());
            }
            app.state.passes.passed();
            // On the pool, with the saves the commands ask for: a disk that stalls holds no pass.
            if (tick % DRIVER_SAVE_EVERY == 0) request_session_save(app.state);
        }
    }

    std::mutex m_;
    std::condition_variable stopped_;
    bool stop_ = false;
    std::thread thread_;  // last: it starts once the rest is made
};

}  // namespace

Awaitable<void> driver_loop(App& app) {
    co_await driver_start(app);
    const PassThread passes(app);
    // Until the task is cancelled; the thread is stopped and joined on the way out.
    co_await sleep_until(Instant::max());
}

}  // namespace qf

#include "engine/torrent_task.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <iterator>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "engine/engine.hpp"

#include "common/os_error.hpp"
#include "engine/control.hpp"
#include "engine/check_pool.hpp"
#include "engine/rate_limiter.hpp"
#include "engine/storage.hpp"
#include "support/engine_support.hpp"
#include "support/fake_peer.hpp"
#include "tests/engine/torrent_fixture.hpp"
#include "tests/support/tree_listing.hpp"

namespace qf {
namespace {

using test::v4;

using namespace std::chrono_literals;
using test::TestFile;
using test::make_metainfo;
using test::pattern_bytes;
using test::wait_until;
using test::block_on;

struct AnnounceCall {
    std::string url;
    std::string event;  // "" for none
    std::uint64_t left = 0;
    std::uint64_t downloaded = 0;
    PeerId peer_id{};
};

// What the stand-in peer and announce tasks saw; they are plain functions, so it is global.
struct Recorder {
    std::mutex m;
    std::vector<SocketAddr> dialled;
    std::vector<AnnounceCall> announces;

    void clear() {
        std::lock_guard lk(m);
        dialled.clear();
        announces.clear();
    }
    std::size_t dialled_count() {
        std::lock_guard lk(m);
        return dialled.size();
    }
    std::vector<AnnounceCall> announce_calls() {
        std::lock_guard lk(m);
        return announces;
    }
};
Recorder g_recorder;

// A connection that stays open until its run is cancelled.
Awaitable<void> hanging_peer(PeerSource source, SharedTorrent, PeerId, std::uint64_t) {
    {
        std::lock_guard lk(g_recorder.m);
        g_recorder.dialled.push_back(peer_source_addr(source));
    }
    co_await sleep_for(24h);
}

// Records the announce, then answers it as a tracker with a one-minute interval would.
Awaitable<void> recording_announce(std::string url, SharedTorrent t, std::uint64_t, std::uint64_t downloaded,
                                   std::uint64_t left, std::optional<std::string_view> event, InfoHash,
                                   PeerId peer_id) {
    {
        std::lock_guard lk(g_recorder.m);
        g_recorder.announces.push_back({url, event ? std::string(*event) : "", left, downloaded, peer_id});
    }
    AnnounceResponse reply;
    reply.interval = 60;
    std::lock_guard lk(t->mutex);
    if (t->peer_id == peer_id) apply_announce_outcome(*t, url, reply, ScaledClock::now(), event);
    co_return;
}

constexpr TorrentTaskSpawners STAND_INS{&hanging_peer, &recording_announce};

// As recording_announce, but a request to a URL that ends in "/hang" is never answered: it stays
// out until its run ends.
Awaitable<void> announce_hanging_on_hang(std::string url, SharedTorrent t, std::uint64_t uploaded,
                                         std::uint64_t downloaded, std::uint64_t left,
                                         std::optional<std::string_view> event, InfoHash hash,
                                         PeerId peer_id) {
    if (!url.ends_with("/hang")) {
        co_await recording_announce(std::move(url), std::move(t), uploaded, downloaded, left, event, hash,
                                    peer_id);
        co_return;
    }
    {
        std::lock_guard lk(g_recorder.m);
        g_recorder.announces.push_back({url, event ? std::string(*event) : "", left, downloaded, peer_id});
    }
    co_await sleep_for(24h);
}

// Real peer tasks that the run's abort does not reach: each ends only when its peer goes, however
// long after its run.
struct LatePeers {
    std::mutex m;
    std::vector<Task> tasks;  // in the order they were spawned

    Task at(std::size_t i) {
        std::lock_guard lk(m);
        return i < tasks.size() ? tasks[i] : Task();
    }
};
LatePeers g_late;

Awaitable<void> late_ending_peer(PeerSource source, SharedTorrent torrent, PeerId our_id, std::uint64_t run) {
    Task task = spawn(peer_task(std::move(source), std::move(torrent), our_id, run));
    std::lock_guard lk(g_late.m);
    g_late.tasks.push_back(std::move(task));
    co_return;
}

class TorrentTaskTest : public testing::Test {
protected:
    void SetUp() override {
        ScaledClock::set_scale(1000.0);
        g_recorder.clear();
    }
    void TearDown() override {
        ScaledClock::set_scale(1.0);
        // The handles hold their tasks' strands, which must go before the runtime.
        std::lock_guard lk(g_late.m);
        g_late.tasks.clear();
    }

    // A started torrent over `files` (8-byte pieces) whose data is on disk except `missing`.
    TorrentHandle start_with_data(const std::vector<TestFile>& files, std::vector<std::string> trackers,
                                  const std::vector<std::string>& missing = {}) {
        Metainfo m = make_metainfo("t", files, 8, std::move(trackers));
        for (const auto& f : files) {
            if (std::find(missing.begin(), missing.end(), f.path) == missing.end()) {
                test::write_file(dir.path() / f.path, f.content);
            }
        }
        TorrentHandle handle = add_torrent_from_metainfo(engine, std::move(m), dir.path());
        resume_torrent_with(handle, STAND_INS);
        return handle;
    }
    // A started magnet torrent without trackers; dials whatever is queued.
    TorrentHandle start_magnet(const std::vector<SocketAddr>& candidates, std::vector<IncomingPeer> incoming = {}) {
        auto t = new_torrent("m", test::unique_info_hash(), {}, dir.path());
        t->candidates.assign(candidates.begin(), candidates.end());
        t->incoming = std::move(incoming);
        TorrentHandle handle = register_torrent(engine, std::move(t));
        resume_torrent_with(handle, STAND_INS);
        return handle;
    }
    TorrentStatus status(const TorrentHandle& h) { return lock_torrent(h)->status; }

    Runtime rt{2, 2};
    Engine engine{rt};
    test::TempDir dir;
};

TEST_F(TorrentTaskTest, CompleteDataSeedsAfterTheCheckAndAnnouncesStartedOnlyOnce) {
    const std::vector<TestFile> files = {{"t/a", pattern_bytes(20, 1)}, {"t/e", ""}, {"t/b", pattern_bytes(7, 2)}};
    TorrentHandle handle = start_with_data(files, {"http://one/", "udp://two:1"});
    const auto calls_to = [](const std::vector<AnnounceCall>& calls, const std::string& url) {
        std::vector<AnnounceCall> out;
        std::copy_if(calls.begin(), calls.end(), std::back_inserter(out),
                     [&](const auto& c) { return c.url == url; });
        return out;
    };
    ASSERT_TRUE(wait_until([&] {
        const auto calls = g_recorder.announce_calls();
        return calls_to(calls, "http://one/").size() >= 3 && calls_to(calls, "udp://two:1").size() >= 3;
    }));
    const auto calls = g_recorder.announce_calls();
    PeerId our_id;
    {
        TorrentGuard g = lock_torrent(handle);
        EXPECT_EQ(g->status.kind, TorrentStatus::Seeding);
        EXPECT_TRUE(g->checked);
        EXPECT_EQ(g->verified, 27u);
        our_id = g->peer_id;
    }
    EXPECT_EQ(std::string(our_id.begin(), our_id.begin() + 8), "-TW1300-");
    EXPECT_TRUE(std::all_of(our_id.begin() + 8, our_id.end(),
                            [](std::uint8_t c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); }));
    // The first batch asks both URLs; then each tracker follows its own interval. Its first
    // announce carries "started" (answered at once), later ones nothing.
    EXPECT_NE(calls[0].url, calls[1].url);
    for (const std::string url : {"http://one/", "udp://two:1"}) {
        const auto to_one = calls_to(calls, url);
        for (std::size_t i = 0; i < to_one.size(); ++i) {
            SCOPED_TRACE(url + " " + std::to_string(i));
            EXPECT_EQ(to_one[i].event, i == 0 ? "started" : "");
            EXPECT_EQ(to_one[i].left, 0u);
            EXPECT_EQ(to_one[i].downloaded, 0u);  // it holds 27 bytes, but received none of them
            EXPECT_EQ(to_one[i].peer_id, our_id);
        }
    }
}

TEST_F(TorrentTaskTest, FinishingADownloadQueuesCompletedOnce) {
    // With a tracker "completed" goes out in the next batch. Without one, nobody is told; a tracker
    // that joins afterwards hears "started" alone.
    for (bool with_tracker : {false, true}) {
        g_recorder.clear();
        std::filesystem::remove_all(dir.path() / "t");
        const std::vector<TestFile> files = {{"t/a", pattern_bytes(16, 3)}, {"t/b", pattern_bytes(5, 4)}};
        std::vector<std::string> trackers;
        if (with_tracker) trackers.push_back("http://t/");
        TorrentHandle handle = start_with_data(files, trackers, {"t/b"});
        ASSERT_TRUE(wait_until([&] { return lock_torrent(handle)->checked; }));
        EXPECT_EQ(status(handle).kind, TorrentStatus::Downloading);
        if (with_tracker) {
            // The first batch carries "started"; the piece is finished after it went out.
            ASSERT_TRUE(wait_until([&] { return !g_recorder.announce_calls().empty(); }));
        }
        {
            TorrentGuard g = lock_torrent(handle);
            EXPECT_EQ(g->verified, 16u);
            g->downloaded = 5;  // as a peer session would count the received piece
        }
        std::shared_ptr<const Metainfo> meta;
        std::shared_ptr<const StorageLayout> layout;
        {
            TorrentGuard g = lock_torrent(handle);
            meta = g->metainfo;
            layout = g->storage;
        }
        ASSERT_TRUE(complete_piece(handle.torrent, *meta, *layout, 2, files[1].content));
        EXPECT_EQ(status(handle).kind, TorrentStatus::Seeding);
        if (with_tracker) {
            ASSERT_TRUE(wait_until([&] {
                auto c = g_recorder.announce_calls();
                return std::any_of(c.begin(), c.end(), [](const AnnounceCall& a) { return a.event == "completed"; });
            }));
            const auto calls = g_recorder.announce_calls();
            EXPECT_EQ(calls.front().event, "started");
            EXPECT_EQ(calls.front().left, 5u);
            EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                                    [](const AnnounceCall& a) { return a.event == "completed"; }),
                      1);
        } else {
            // A tick after the completion has seen it (each tick samples the rates, once a second).
            const Instant finished = ScaledClock::now();
            ASSERT_TRUE(wait_until([&] {
                TorrentGuard g = lock_torrent(handle);
                wake_torrent_task(*g);
                return g->last_sample > finished;
            }));
            EXPECT_TRUE(g_recorder.announce_calls().empty());
            add_trackers(*lock_torrent(handle), {"http://late/"});
            ASSERT_TRUE(wait_until([&] { return g_recorder.announce_calls().size() >= 2; }));
            const auto calls = g_recorder.announce_calls();
            EXPECT_EQ(calls[0].url, "http://late/");
            EXPECT_EQ(calls[0].event, "started");
            EXPECT_EQ(calls[1].event, "");
        }
    }
}

TEST_F(TorrentTaskTest, CheckThatCannotCreateFilesStopsTheTorrent) {
    test::write_file(dir.path() / "t", "a file where the folder should be");
    TorrentHandle handle =
        add_torrent_from_metainfo(engine, make_metainfo("t", {{"t/empty", ""}, {"t/x", pattern_bytes(9, 1)}}, 8), dir.path());
    handle.torrent->peers.emplace(v4("10.0.0.9", 9), PeerEntry{});  // cleared when the run ends
    resume_torrent_with(handle, STAND_INS);
    ASSERT_TRUE(wait_until([&] { return handle.task->is_finished(); }));
    TorrentGuard g = lock_torrent(handle);
    EXPECT_EQ(g->status, TorrentStatus::failed("cannot create files: " + os_error_text(ENOTDIR)));
    EXPECT_FALSE(g->checked);
    EXPECT_TRUE(g->peers.empty());
}

// A torrent that held data before finds none of it: its save folder gone or empty (a drive not
// mounted, its mount point left), or its files moved away. Its check, whether it was started or
// checked while paused, puts it in Error naming the folder and creates nothing; a resume of the
// whole list checks it again and leaves it so. Its own resume starts it afresh: the folder is made
// and the torrent downloads. Some of its files there is an ordinary partial check. A torrent that
// held nothing makes its folder as before.
TEST_F(TorrentTaskTest, ATorrentThatHeldDataStopsWhenNoneOfItIsThere) {
    const auto folder = dir.path() / "unplugged";
    const std::string reconnect = ": reconnect its drive, or Resume to download the torrent again";
    const std::string folder_gone = "The save folder " + folder.string() + " is missing" + reconnect;
    const std::string files_gone =
        "The files of this torrent are missing from the save folder " + folder.string() + reconnect;
    // An empty file: a check that goes ahead makes the folder for it.
    const std::string b = pattern_bytes(8, 2);
    const Metainfo m = make_metainfo("t", {{"t/empty", ""}, {"t/a", pattern_bytes(8, 1)}, {"t/b", b}}, 8);
    struct Case {
        const char* name;
        std::function<void()> lay_out;
        std::string error;  // none: the check goes ahead
    };
    const Case cases[] = {
        {"folder gone", [] {}, folder_gone},
        {"empty folder", [&] { std::filesystem::create_directories(folder); }, files_gone},
        {"none of its files",
         [&] {
             test::write_file(folder / "t/empty", "");
             test::write_file(folder / "other", "x");
         },
         files_gone},
        {"one file of two", [&] { test::write_file(folder / "t/b", b); }, ""},
    };
    const auto settled = [&](const TorrentHandle& h) {
        return wait_until([&] {
            TorrentGuard g = lock_torrent(h);
            return g->checked || g->status.kind == TorrentStatus::Error;
        });
    };
    const auto listing = [&] {
        return std::filesystem::exists(folder) ? test::tree_listing(folder) : std::map<std::string, std::string>{};
    };
    for (const Case& c : cases) {
        for (const bool paused : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (paused ? ", checked while paused" : ", started"));
            c.lay_out();
            const bool folder_there = std::filesystem::exists(folder);
            const auto before = listing();
            TorrentHandle handle = add_torrent_from_metainfo(engine, m, folder);
            lock_torrent(handle)->save_dir_expected = true;
            if (paused) {
                pause_torrent(handle);
                check_paused_torrent(handle);
            } else {
                resume_torrent_with(handle, STAND_INS);
            }
            ASSERT_TRUE(settled(handle));
            if (c.error.empty()) {
                if (paused) resume_torrent_with(handle, STAND_INS);
                ASSERT_TRUE(wait_until([&] { return status(handle).kind == TorrentStatus::Downloading; }));
                EXPECT_EQ(lock_torrent(handle)->verified, 8u);  // piece 1, of t/b
                EXPECT_TRUE(std::filesystem::exists(folder / "t/empty"));
            } else {
                EXPECT_EQ(status(handle), TorrentStatus::failed(c.error));
                EXPECT_FALSE(lock_torrent(handle)->checked);

                // Resume all: checked again. The resume turns the error to Checking before it
                // returns, so the error seen below is the new check's.
                resume_torrent_with(handle, STAND_INS, ResumeScope::WholeList);
                ASSERT_TRUE(settled(handle));
                EXPECT_EQ(status(handle), TorrentStatus::failed(c.error));
                EXPECT_EQ(std::filesystem::exists(folder), folder_there);
                EXPECT_EQ(listing(), before);

                resume_torrent_with(handle, STAND_INS);
                ASSERT_TRUE(wait_until([&] { return lock_torrent(handle)->checked; }));
                EXPECT_EQ(status(handle).kind, TorrentStatus::Downloading);
                EXPECT_TRUE(std::filesystem::exists(folder / "t/empty"));
            }
            drop_torrent_handle(std::move(handle));
            std::filesystem::remove_all(folder);
        }
    }
    TorrentHandle fresh = add_torrent_from_metainfo(engine, m, folder);
    resume_torrent_with(fresh, STAND_INS);
    ASSERT_TRUE(wait_until([&] { return lock_torrent(fresh)->checked; }));
    EXPECT_EQ(status(fresh).kind, TorrentStatus::Downloading);
    EXPECT_TRUE(std::filesystem::exists(folder / "t/empty"));
}

// A torrent comes to hold data in this run too: its check found some, a piece was written, or a
// resume of the whole list found pieces kept from before. Its files then vanish while it runs
// (a drive unplugged, its mount point left) and it stops on a failed read: a resume of the whole
// list checks it again and leaves it in the error, creating nothing, and it seeds once its files
// are back.
TEST_F(TorrentTaskTest, DataHeldInThisRunIsGuardedAsDataHeldBefore) {
    enum class Held { FoundByCheck, Written, KeptPieces };
    const std::string a = pattern_bytes(8, 1);
    const std::string b = pattern_bytes(8, 2);
    const Metainfo m = make_metainfo("t", {{"t/a", a}, {"t/b", b}}, 8);
    const std::vector<std::pair<std::string, Held>> cases = {
        {"found-by-check", Held::FoundByCheck},
        {"written", Held::Written},
        {"kept-pieces", Held::KeptPieces},
    };
    for (const auto& [name, held] : cases) {
        SCOPED_TRACE(name);
        const auto folder = dir.path() / name;
        const auto put_data = [&] {
            test::write_file(folder / "t/a", a);
            test::write_file(folder / "t/b", b);
        };
        const auto settled = [&](const TorrentHandle& h) {
            return wait_until([&] {
                TorrentGuard g = lock_torrent(h);
                return g->checked || g->status.kind == TorrentStatus::Error;
            });
        };
        std::filesystem::create_directories(folder / "t");
        if (held == Held::FoundByCheck) put_data();
        TorrentHandle handle = add_torrent_from_metainfo(engine, m, folder);
        if (held == Held::KeptPieces) {
            // Pieces kept from before, and a failure before any check of this run.
            TorrentGuard g = lock_torrent(handle);
            keep_pieces(*g, std::string(1, '\xC0'));
            g->status = TorrentStatus::failed("disk read failed: gone");
        } else {
            resume_torrent_with(handle, STAND_INS);
            ASSERT_TRUE(settled(handle));
            if (held == Held::Written) {
                const auto layout = lock_torrent(handle)->storage;
                ASSERT_TRUE(complete_piece(handle.torrent, m, *layout, 0, a));
                ASSERT_TRUE(complete_piece(handle.torrent, m, *layout, 1, b));
            }
            ASSERT_TRUE(wait_until([&] { return status(handle).kind == TorrentStatus::Seeding; }));
            // Marked at once: the mark is saved with the list and guards every later check.
            EXPECT_TRUE(lock_torrent(handle)->save_dir_expected);
            // The files go; a peer's request finds them gone.
            std::filesystem::remove(folder / "t/a");
            std::filesystem::remove(folder / "t/b");
            lock_torrent(handle)->status = TorrentStatus::failed("disk read failed: gone");
        }
        const auto before = test::tree_listing(folder);

        resume_torrent_with(handle, STAND_INS, ResumeScope::WholeList);
        ASSERT_TRUE(settled(handle));
        EXPECT_EQ(status(handle),
                  TorrentStatus::failed("The files of this torrent are missing from the save folder " +
                                        folder.string() +
                                        ": reconnect its drive, or Resume to download the torrent again"));
        EXPECT_EQ(test::tree_listing(folder), before) << "nothing created";

        put_data();
        resume_torrent_with(handle, STAND_INS, ResumeScope::WholeList);
        EXPECT_TRUE(wait_until([&] { return status(handle).kind == TorrentStatus::Seeding; }));
        EXPECT_EQ(lock_torrent(handle)->verified, 16u);
        drop_torrent_handle(std::move(handle));
    }
}

// A tracker whose request hangs is not asked again while that request is out, though it comes due
// again meanwhile; a tracker due at the same moment is asked.
TEST_F(TorrentTaskTest, ATrackerIsNotAskedAgainWhileItsRequestIsOut) {
    constexpr TorrentTaskSpawners spawners{&hanging_peer, &announce_hanging_on_hang};
    const std::string hanging = "http://127.0.0.1:1/hang";
    const std::string other = "http://127.0.0.1:1/other";
    const auto asked = [&](const std::string& url) {
        const auto calls = g_recorder.announce_calls();
        return std::count_if(calls.begin(), calls.end(), [&](const AnnounceCall& c) { return c.url == url; });
    };
    TorrentHandle handle = add_torrent_from_metainfo(
        engine, make_metainfo("t", {{"t/a", pattern_bytes(8, 1)}}, 8, {hanging}), dir.path());
    resume_torrent_with(handle, spawners);
    ASSERT_TRUE(wait_until([&] { return asked(hanging) == 1; }));
    {
        // Both due in one hold of the lock: the next plan sees them together.
        TorrentGuard g = lock_torrent(handle);
        g->trackers.at(0).schedule.due = Instant::min();
        add_trackers(*g, {other});
    }
    ASSERT_TRUE(wait_until([&] { return asked(other) == 1; }));
    EXPECT_EQ(asked(hanging), 1) << "asked again while its request was out";
    drop_torrent_handle(std::move(handle));
}

// A paused torrent is checked without starting: it stays Paused with its pieces counted and
// announces nothing. A resume (during the check or after it) starts it from what the check found;
// a pause during the check leaves it paused, and a later resume still starts it.
TEST_F(TorrentTaskTest, APausedTorrentIsCheckedWithoutStarting) {
    const std::vector<TestFile> files = {{"t/a", pattern_bytes(20, 1)}, {"t/b", pattern_bytes(7, 2)}};
    for (const auto& f : files) test::write_file(dir.path() / f.path, f.content);
    const auto paused_torrent = [&] {
        TorrentHandle h = add_torrent_from_metainfo(engine, make_metainfo("t", files, 8), dir.path());
        pause_torrent(h);
        return h;
    };

    TorrentHandle checked = paused_torrent();
    check_paused_torrent(checked);
    ASSERT_TRUE(wait_until([&] { return checked.task->is_finished(); }));
    {
        TorrentGuard g = lock_torrent(checked);
        EXPECT_EQ(g->status.kind, TorrentStatus::Paused);
        EXPECT_TRUE(g->checked);
        EXPECT_FALSE(g->check_only);
        EXPECT_EQ(g->verified, 27u);
    }
    check_paused_torrent(checked);  // checked already: nothing to do
    EXPECT_TRUE(checked.task->is_finished());
    drop_torrent_handle(std::move(checked));

    const std::pair<std::string, void (*)(TorrentHandle&)> cases[] = {
        {"resumed after the check", [](TorrentHandle& h) {
             ASSERT_TRUE(wait_until([&] { return h.task->is_finished(); }));
             resume_torrent_with(h, STAND_INS);
         }},
        {"resumed at once", [](TorrentHandle& h) { resume_torrent_with(h, STAND_INS); }},
        {"paused at once, then resumed", [](TorrentHandle& h) {
             pause_torrent(h);
             EXPECT_EQ(lock_torrent(h)->status.kind, TorrentStatus::Paused);
             EXPECT_FALSE(lock_torrent(h)->check_only);
             resume_torrent_with(h, STAND_INS);
         }},
    };
    for (const auto& [name, act] : cases) {
        TorrentHandle h = paused_torrent();
        check_paused_torrent(h);
        act(h);
        EXPECT_TRUE(wait_until([&] { return status(h).kind == TorrentStatus::Seeding; })) << name;
        EXPECT_FALSE(h.task->is_finished()) << name;  // the torrent's run goes on
        EXPECT_EQ(lock_torrent(h)->verified, 27u) << name;
        drop_torrent_handle(std::move(h));
    }
    EXPECT_TRUE(g_recorder.announce_calls().empty());  // no trackers: nothing announced
}

// However many torrents check at once, only a few checks hold a thread of the blocking pool; the
// others wait for their turn without one, and the pool's other jobs (piece writes,
// saves, an added file) run meanwhile. Jobs that fill the check pool hold every check's hashing
// up here, so the checks stay under way until they end.
TEST_F(TorrentTaskTest, ChecksTakeTurnsAndLeaveTheBlockingPoolToOtherJobs) {
    Runtime runtime{2, 6};
    Engine six{runtime};
    ASSERT_EQ(six.check_turns().at_once(), CHECKS_AT_ONCE);
    ASSERT_LT(CHECKS_AT_ONCE, runtime.blocking_threads());

    CheckPool& hashing = shared_check_pool();
    std::mutex m;
    std::condition_variable cv;
    bool unplug = false;  // lets the plugging jobs end
    std::atomic<unsigned> plugged{0};
    std::thread plug([&] {
        hashing.run(hashing.size(), [&](unsigned) {
            ++plugged;
            std::unique_lock lk(m);
            cv.wait(lk, [&] { return unplug; });
        });
    });
    const std::function<void()> open_plug = [&] {
        {
            std::lock_guard lk(m);
            unplug = true;
        }
        cv.notify_all();
        if (plug.joinable()) plug.join();
    };
    const struct Unplug {
        const std::function<void()>& open;
        ~Unplug() { open(); }
    } unplug_at_end{open_plug};
    ASSERT_TRUE(wait_until([&] { return plugged == hashing.size(); }));

    std::vector<TorrentHandle> handles;
    for (int i = 0; i < 8; ++i) {
        const std::string name = "c" + std::to_string(i);
        const std::vector<TestFile> files = {{name + "/a", pattern_bytes(20, static_cast<std::uint8_t>(i))}};
        for (const auto& f : files) test::write_file(dir.path() / f.path, f.content);
        handles.push_back(add_torrent_from_metainfo(six, make_metainfo(name, files, 8), dir.path()));
        resume_torrent_with(handles.back(), STAND_INS);
        // The first ones take the turns; the rest wait in line.
        if (i < static_cast<int>(CHECKS_AT_ONCE)) {
            ASSERT_TRUE(wait_until([&] { return six.check_turns().held() == static_cast<std::size_t>(i + 1); }));
        }
    }
    // One in line gives up its place; one under way keeps its turn until its job ends.
    pause_torrent(handles[7]);
    pause_torrent(handles[0]);
    const auto other_job_ran = std::make_shared<std::atomic<bool>>(false);
    asio::post(runtime.blocking_pool(), [other_job_ran] { *other_job_ran = true; });
    EXPECT_TRUE(wait_until([&] { return other_job_ran->load(); }, 20s));
    EXPECT_EQ(six.check_turns().held(), CHECKS_AT_ONCE);
    for (const auto& h : handles) EXPECT_FALSE(lock_torrent(h)->checked);

    open_plug();
    for (std::size_t i = 1; i < 7; ++i) {
        EXPECT_TRUE(wait_until([&] { return status(handles[i]).kind == TorrentStatus::Seeding; })) << i;
    }
    EXPECT_TRUE(wait_until([&] { return six.check_turns().held() == 0; }));
    EXPECT_EQ(six.check_turns().most_held(), CHECKS_AT_ONCE);
    EXPECT_FALSE(lock_torrent(handles[7])->checked);
    for (auto& h : handles) drop_torrent_handle(std::move(h));
}

TEST_F(TorrentTaskTest, AdmissionSkipsTakenAddressesAndStopsAtTheLimit) {
    const SocketAddr a = v4("10.0.0.1", 1), b = v4("10.0.0.2", 2), c = v4("10.0.0.3", 3);
    std::vector<IncomingPeer> incoming;
    for (const SocketAddr& addr : {a, a, b}) {
        incoming.push_back(IncomingPeer{asio::ip::tcp::socket(rt.io()), {}, addr});
    }
    engine.set_max_peers_per_torrent(2);
    // Incoming a is admitted, its twin dropped; incoming b takes the last place; the candidates wait.
    TorrentHandle handle = start_magnet({a, c, b}, std::move(incoming));
    ASSERT_TRUE(wait_until([&] { return g_recorder.dialled_count() == 2; }));
    {
        TorrentGuard g = lock_torrent(handle);
        EXPECT_TRUE(g->incoming.empty());
        EXPECT_EQ(g->peers.size(), 2u);
        EXPECT_EQ(g->peers.at(a).client, "connecting");
        EXPECT_FALSE(g->peers.at(a).listed);
        EXPECT_EQ(g->candidates.size(), 3u);
    }
    // With room again, candidate a (taken) is discarded and c dialled in the same tick; b is taken.
    engine.set_max_peers_per_torrent(40);
    ASSERT_TRUE(wait_until([&] { return lock_torrent(handle)->candidates.empty(); }));
    ASSERT_TRUE(wait_until([&] { return g_recorder.dialled_count() == 3; }));
    // The stand-ins run concurrently, so they record in any order.
    std::lock_guard lk(g_recorder.m);
    std::sort(g_recorder.dialled.begin(), g_recorder.dialled.end());
    EXPECT_EQ(g_recorder.dialled, (std::vector<SocketAddr>{a, b, c}));
}

TEST_F(TorrentTaskTest, PauseResumeAndReleaseLeaveNoPeersAndNoTasks) {
    std::vector<SocketAddr> first;
    for (unsigned short p = 1; p <= 5; ++p) first.push_back(v4("10.1.0.1", p));
    TorrentHandle handle = start_magnet(first);
    SharedTorrent record = handle.torrent;
    ASSERT_TRUE(wait_until([&] { return g_recorder.dialled_count() == 5; }));
    EXPECT_EQ(lock_torrent(handle)->peers.size(), 5u);

    pause_torrent(handle);
    EXPECT_TRUE(lock_torrent(handle)->peers.empty());
    ASSERT_TRUE(wait_until([&] { return rt.live_tasks() == 0; }));
    EXPECT_TRUE(lock_torrent(handle)->peers.empty());
    EXPECT_EQ(status(handle).kind, TorrentStatus::Paused);

    {
        TorrentGuard g = lock_torrent(handle);
        g->candidates.push_back(v4("10.1.0.2", 1));
        g->candidates.push_back(v4("10.1.0.2", 2));
    }
    resume_torrent_with(handle, STAND_INS);
    EXPECT_EQ(status(handle).kind, TorrentStatus::FetchingMetadata);
    ASSERT_TRUE(wait_until([&] { return g_recorder.dialled_count() == 7; }));
    EXPECT_EQ(lock_torrent(handle)->peers.size(), 2u);

    drop_torrent_handle(std::move(handle));
    ASSERT_TRUE(wait_until([&] { return rt.live_tasks() == 0; }));
    std::lock_guard lk(record->mutex);
    EXPECT_TRUE(record->peers.empty());
    EXPECT_EQ(engine.registry().lookup(record->info_hash), nullptr);
}

// Paused and resumed at once, the torrent dials the same peer again while the old run's connection
// is still open. When that connection ends, the peer task of the old run must not undo the new
// run's marks: its entry for the address and the peer's share of the piece counts.
TEST_F(TorrentTaskTest, APeerTaskEndingAfterAQuickPauseAndResumeLeavesTheNewRunAlone) {
    ScaledClock::set_scale(1.0);  // the sessions must not time out while the test holds them open
    const std::vector<TestFile> files = {{"a", pattern_bytes(32, 3)}};  // 4 pieces, all on disk
    Metainfo m = make_metainfo("t", files, 8);
    const InfoHash hash = m.info_hash;
    test::write_files(dir.path(), files);
    TorrentHandle handle = add_torrent_from_metainfo(engine, std::move(m), dir.path());
    constexpr TorrentTaskSpawners late{&late_ending_peer, &recording_announce};
    resume_torrent_with(handle, late);
    ASSERT_TRUE(wait_until([&] { return status(handle).kind == TorrentStatus::Seeding; }));

    test::FakePeerListener listener(rt.executor());
    const SocketAddr addr = listener.addr();
    // The run dials the listener; the peer answers and says it has pieces 0 and 1.
    const auto connect = [&] {
        {
            TorrentGuard g = lock_torrent(handle);
            g->candidates.push_back(addr);
            wake_torrent_task(*g);
        }
        return block_on(rt, [&]() -> Awaitable<test::FakePeer> {
            test::FakePeer peer = co_await listener.accept();
            (void)co_await peer.read_handshake();
            co_await peer.send_handshake(hash, test::peer_id_of("-TR3000-late00000000"), false);
            // Named: see "g++ 12 and co_await temporaries" in async/runtime.hpp.
            PeerMessage half = PeerMessage::Bitfield{std::string(1, '\xC0')};
            co_await peer.send(std::move(half));
            co_return peer;
        });
    };
    const auto counted = [&](std::uint32_t n) {
        TorrentGuard g = lock_torrent(handle);
        return g->peers.contains(addr) && g->availability.count(0) == n && g->availability.count(1) == n &&
               g->availability.count(2) == 0;
    };
    const auto end_connection = [&](test::FakePeer& peer, std::size_t task) {
        block_on(rt, [&]() -> Awaitable<void> {
            peer.close();
            co_return;
        });
        return wait_until([&] { return g_late.at(task).valid() && g_late.at(task).is_finished(); });
    };

    test::FakePeer old_run = connect();
    ASSERT_TRUE(wait_until([&] { return counted(1); }));
    pause_torrent(handle);
    resume_torrent_with(handle, late);
    test::FakePeer new_run = connect();
    ASSERT_TRUE(wait_until([&] { return counted(1); }));

    ASSERT_TRUE(end_connection(old_run, 0));
    EXPECT_TRUE(counted(1));
    EXPECT_FALSE(lock_torrent(handle)->last_peer_error);

    // The new run's own connection still cleans up after itself.
    ASSERT_TRUE(end_connection(new_run, 1));
    TorrentGuard g = lock_torrent(handle);
    EXPECT_FALSE(g->peers.contains(addr));
    EXPECT_EQ(g->availability.count(0), 0u);
    ASSERT_TRUE(g->last_peer_error);
    EXPECT_TRUE(g->last_peer_error->starts_with(socket_addr_text(addr) + ": ")) << *g->last_peer_error;
}

TEST_F(TorrentTaskTest, AStaleRunEndsWithoutTouchingTheRecord) {
    auto t = new_torrent("m", test::unique_info_hash(), {"http://t/"}, dir.path());
    t->candidates.push_back(v4("10.0.0.1", 1));
    t->run = 4;
    SharedTorrent shared(std::move(t));
    Task task = rt.spawn(torrent_task(shared, 3, STAND_INS));
    ASSERT_TRUE(wait_until([&] { return task.is_finished(); }));
    std::lock_guard lk(shared->mutex);
    EXPECT_EQ(shared->peer_id, PeerId{});
    EXPECT_EQ(shared->candidates.size(), 1u);
    EXPECT_FALSE(shared->trackers.at(0).schedule.started_pending);
    EXPECT_EQ(g_recorder.dialled_count(), 0u);
}

TEST_F(TorrentTaskTest, RatesAreSampledFromTheCountersOfEachPeriod) {
    const SocketAddr a = v4("10.0.0.1", 1);
    TorrentHandle handle = start_magnet({a});
    ASSERT_TRUE(wait_until([&] { return g_recorder.dialled_count() == 1; }));
    // The counters grow 4 : 2 : 1 (torrent received, torrent sent, the peer's received) until a
    // sample shows a rate, so every sample's rates keep that proportion.
    double dl = 0, ul = 0, peer_dl = 0;
    ASSERT_TRUE(wait_until([&] {
        TorrentGuard g = lock_torrent(handle);
        dl = g->dl_rate;
        ul = g->ul_rate;
        peer_dl = g->peers.at(a).dl_rate;
        if (dl > 0) return true;
        g->downloaded += 4000;
        g->uploaded += 2000;
        g->peers.update(a, [](PeerEntry& e) { e.downloaded += 1000; });
        return false;
    }));
    EXPECT_DOUBLE_EQ(ul * 2, dl);
    EXPECT_DOUBLE_EQ(peer_dl * 4, dl);
    // The next sample catches up with the counters and, without traffic, shows no rate.
    ASSERT_TRUE(wait_until([&] {
        TorrentGuard g = lock_torrent(handle);
        return g->downloaded_at_sample == g->downloaded && g->dl_rate == 0.0;
    }));
    TorrentGuard g = lock_torrent(handle);
    EXPECT_EQ(g->uploaded_at_sample, g->uploaded);
    EXPECT_EQ(g->peers.at(a).downloaded_at_sample, g->peers.at(a).downloaded);
    EXPECT_EQ(g->peers.at(a).dl_rate, 0.0);
}

}  // namespace
}  // namespace qf

/*
 * Exercises the per-torrent control functions on bare Torrent records and through a running
 * Engine. Toggling a file's wanted flag rebuilds which pieces are wanted and missing, and marking
 * a piece had updates the have set, verified bytes and in-flight requests; both then recompute the
 * status from metadata, the check and the have set, keeping Paused and Error. ETA, progress and
 * swarm reset are checked on hand-built records, and resume and pause run on a one-worker Runtime
 * with a scaled clock, so spawned tasks can be held back or watched.
 */
#include "engine/control.hpp"

#include <cmath>
#include <future>
#include <limits>

#include <gtest/gtest.h>

#include "engine/engine.hpp"

#include "engine/storage.hpp"
#include "engine/torrent_task.hpp"
#include "support/engine_support.hpp"
#include "tests/engine/torrent_fixture.hpp"

namespace qf {
namespace {

using test::v4;

using namespace std::chrono_literals;
using test::make_metainfo;
using test::pattern_bytes;

// Files a (10 bytes), b (6), an empty one and c (14) with 8-byte pieces: a covers pieces 0-1,
// b shares piece 1 with a, c covers pieces 2-3.
std::unique_ptr<Torrent> four_file_torrent() {
    auto t = new_torrent("n", test::unique_info_hash(), {}, "/save");
    // 30 bytes in 8-byte pieces give four pieces, the last 6 bytes long; the empty file starts at
    // offset 16, the boundary of pieces 1 and 2, and so covers no piece.
    install_metadata(*t, make_metainfo("n",
                                       {{"n/a", pattern_bytes(10, 1)},
                                        {"n/b", pattern_bytes(6, 2)},
                                        {"n/empty", ""},
                                        {"n/c", pattern_bytes(14, 3)}},
                                       8));
    return t;
}

TEST(SetTorrentFileWanted, SharedPiecesStayWantedWhileOneOwnerIsWanted) {
    auto t = four_file_torrent();
    // Checked, with pieces 0 and 1 had and every file wanted: pieces 2 and 3 are missing, so the
    // derived status is Downloading.
    t->checked = true;
    t->have.set(0);
    t->have.set(1);
    t->status = derived_status(*t);
    ASSERT_EQ(t->status.kind, TorrentStatus::Downloading);
    struct Step {
        std::uint64_t file;
        bool wanted;
        std::vector<bool> pieces;
        TorrentStatus::Kind status;
    };
    // Steps apply in order, each on top of the last; file indices follow the metainfo order, so 2
    // is the empty file and 3 is c, and each row gives the wanted pieces after that step.
    const std::vector<Step> steps = {
        {3, false, {true, true, false, false}, TorrentStatus::Seeding},
        {0, false, {false, true, false, false}, TorrentStatus::Seeding},  // b still wants piece 1
        {1, false, {false, false, false, false}, TorrentStatus::Seeding},
        {2, true, {false, false, false, false}, TorrentStatus::Seeding},  // an empty file wants nothing
        {3, true, {false, false, true, true}, TorrentStatus::Downloading},
        {4, false, {false, false, true, true}, TorrentStatus::Downloading},  // no such file: no change
    };
    for (const auto& s : steps) {
        set_torrent_file_wanted(*t, s.file, s.wanted);
        EXPECT_EQ(t->piece_wanted, test::piece_set(s.pieces)) << "file " << s.file;
        for (std::uint64_t i = 0; i < 4; ++i) {
            // Availability counts a piece as missing only when it is wanted and not had, so
            // unwanting c also takes pieces 2 and 3 out of the missing set.
            EXPECT_EQ(t->availability.missing(i), s.pieces[i] && !t->have.get(i)) << "file " << s.file;
        }
        EXPECT_EQ(t->status.kind, s.status) << "file " << s.file;
    }
    // The flags are as the steps left them: a and b off, the empty file and c back on, and index 4
    // added nothing.
    EXPECT_EQ(t->file_wanted, (std::vector<bool>{false, false, true, true}));

    // Paused and Error are kept; before the check the status is Checking.
    t->status = TorrentStatus::Paused;
    set_torrent_file_wanted(*t, 3, false);
    EXPECT_EQ(t->status.kind, TorrentStatus::Paused);
    t->status = TorrentStatus::Downloading;
    t->checked = false;
    set_torrent_file_wanted(*t, 3, true);
    EXPECT_EQ(t->status.kind, TorrentStatus::Checking);
}

TEST(SetTorrentFileWanted, WithoutMetadataNothingChanges) {
    auto t = new_torrent("m", test::unique_info_hash(), {}, "/save");
    t->status = TorrentStatus::Downloading;  // would be recomputed to FetchingMetadata
    set_torrent_file_wanted(*t, 0, false);
    EXPECT_EQ(t->status.kind, TorrentStatus::Downloading);
    EXPECT_TRUE(t->file_wanted.empty());
}

TEST(MarkPieceHad, CountsEachPieceOnceAndRecomputesTheStatus) {
    auto t = four_file_torrent();  // 30 bytes: pieces of 8, 8, 8 and 6
    t->in_flight = {{3, 2}, {1, 1}};
    // Piece 3 is the 6-byte tail piece, so verified grows by 6 rather than 8.
    mark_piece_had(*t, 3);
    EXPECT_EQ(t->verified, 6u);
    EXPECT_EQ(t->in_flight.count(3), 0u);  // removed whatever its count
    EXPECT_EQ(t->status.kind, TorrentStatus::Checking);  // not checked yet
    mark_piece_had(*t, 3);
    EXPECT_EQ(t->verified, 6u);
    mark_piece_had(*t, 4);  // beyond the pieces: nothing counted
    EXPECT_EQ(t->verified, 6u);

    t->checked = true;
    // Pieces 0 and 1 add 16 bytes (verified 22) and drop the in-flight entry for piece 1; piece 2
    // is still missing, so the status becomes Downloading.
    for (std::uint64_t i : {0, 1}) mark_piece_had(*t, i);
    EXPECT_EQ(t->status.kind, TorrentStatus::Downloading);
    EXPECT_TRUE(t->in_flight.empty());
    t->status = TorrentStatus::Paused;
    // A Paused record still gets the piece and its 8 bytes, reaching all 30, but keeps its status.
    mark_piece_had(*t, 2);
    EXPECT_TRUE(t->have.get(2));
    EXPECT_EQ(t->verified, 30u);
    EXPECT_EQ(t->status.kind, TorrentStatus::Paused);
    EXPECT_EQ(have_count(t->have), 4u);
}

TEST(HaveCount, CountsOnlyBitsInsideTheLengthOfTheWireBytes) {
    struct Case {
        std::string bytes;
        std::uint64_t bits;
        std::uint64_t expected;
    };
    // Only the first `bits` bits count, and bytes the string lacks count as zero: in the last row
    // 0x0f gives 4 bits, the second byte 8 and the third byte only the 4 bits before bit 20, so
    // 16.
    const std::vector<Case> cases = {
        {"\xff\xff", 10, 10}, {"\xff\xff", 16, 16}, {"\x80\x01", 16, 2}, {"\xff", 16, 8},
        {"", 5, 0},           {"\xff", 0, 0},       {"\x0f\xff\xff", 20, 16},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(have_count(PieceBitfield::from_bytes(c.bytes, c.bits)), c.expected) << c.bits;
    }
}

TEST(TorrentEta, MissingWantedBytesOverTheRateOnlyWhileDownloading) {
    auto t = new_torrent("n", test::unique_info_hash(), {}, "/s");
    // One 10 MiB file in 1 MiB pieces, nothing had: all 10 MiB are wanted and missing, so at 1
    // MiB/s the estimate is 10 seconds.
    install_metadata(*t, make_metainfo("n", {{"n", std::string(10 << 20, 'x')}}, 1 << 20));
    t->checked = true;
    t->status = TorrentStatus::Downloading;
    t->dl_rate = 1 << 20;
    EXPECT_EQ(torrent_eta(*t), 10u);
    t->dl_rate = 3 << 20;
    EXPECT_EQ(torrent_eta(*t), 3u);  // truncated
    // A rate that is zero, negative or NaN gives no estimate at all.
    for (double rate : {0.0, -1.0, std::nan("")}) {
        t->dl_rate = rate;
        EXPECT_EQ(torrent_eta(*t), std::nullopt) << rate;
    }
    // 10 MiB over 1e-300 bytes per second is far past any integer and saturates to the largest
    // u64.
    t->dl_rate = 1e-300;
    EXPECT_EQ(torrent_eta(*t), std::numeric_limits<std::uint64_t>::max());
    t->dl_rate = 1;
    t->status = TorrentStatus::Seeding;
    EXPECT_EQ(torrent_eta(*t), std::nullopt);
}

TEST(TorrentEta, ConversionSaturatesWithoutUndefinedBehaviour) {
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    // Conversion truncates toward zero; NaN and anything below 1 give 0, and 2^64 and above give
    // the maximum.
    const std::vector<std::pair<double, std::uint64_t>> cases = {
        {std::nan(""), 0},
        {-5.0, 0},
        {-0.0, 0},
        {0.99, 0},
        {1.9, 1},
        {18446744073709549568.0, 18446744073709549568ULL},  // the largest double below 2^64
        {18446744073709551616.0, max},
        {1e300, max},
        {std::numeric_limits<double>::infinity(), max},
    };
    for (auto [in, out] : cases) EXPECT_EQ(saturating_u64(in), out) << in;
}

TEST(ProgressPercent, HadOverWantedBytes) {
    auto t = new_torrent("n", test::unique_info_hash(), {}, "/s");
    // Without metadata there are no wanted bytes, and the result is 0.
    EXPECT_EQ(progress_percent(*t), 0.0);
    install_metadata(*t, make_metainfo("n", {{"n", pattern_bytes(30, 1)}}, 10));
    EXPECT_EQ(progress_percent(*t), 0.0);
    t->have.set(1);
    // Piece 1 is 10 of the 30 wanted bytes: 100 / 3 percent.
    EXPECT_DOUBLE_EQ(progress_percent(*t), 100.0 / 3.0);
    t->piece_wanted.fill(false);
    // With nothing wanted the result is 0, not NaN, even though piece 1 is still had.
    EXPECT_EQ(progress_percent(*t), 0.0);
}

TEST(ResetSwarmState, ForgetsPeersAndRatesButKeepsQueuesAndCounters) {
    auto t = four_file_torrent();
    t->peers.emplace(v4("10.0.0.1", 1), PeerEntry{});
    t->in_flight[2] = 1;
    for (std::uint64_t i = 0; i < 4; ++i) {
        // Piece i gains i + 1 sources, giving counts 1, 2, 3 and 4 before the reset.
        for (std::uint64_t k = 0; k <= i; ++k) t->availability.add(i);
    }
    t->dl_rate = t->ul_rate = 5;
    t->candidates.push_back(v4("10.0.0.2", 2));
    t->downloaded = 9;
    reset_swarm_state(*t);
    EXPECT_TRUE(t->peers.empty());
    EXPECT_TRUE(t->in_flight.empty());
    EXPECT_EQ(t->availability.counts(), std::vector<std::uint32_t>(4, 0));
    EXPECT_EQ(t->availability.missing_count(), 4u);  // still missing, now at count 0
    EXPECT_EQ(t->dl_rate, 0.0);
    EXPECT_EQ(t->ul_rate, 0.0);
    // The candidate queue and the downloaded counter survive the reset.
    EXPECT_EQ(t->candidates.size(), 1u);
    EXPECT_EQ(t->downloaded, 9u);
}

// One worker, so a test can keep the runtime busy and look at the record before the task runs.
class ResumePauseTest : public testing::Test {
protected:
    // At scale 1000 the engine's clock runs a thousand times faster than real time, so timed waits
    // inside the engine finish quickly.
    void SetUp() override { ScaledClock::set_scale(1000.0); }
    // The scale is set through a static call, so it goes back to real time for the tests that
    // follow.
    void TearDown() override { ScaledClock::set_scale(1.0); }

    // Holds the only worker until the returned promise is fulfilled.
    std::promise<void> occupy_worker() {
        std::promise<void> release;
        auto started = std::make_shared<std::promise<void>>();
        auto started_f = started->get_future();
        // The posted job signals that it has started, then blocks the worker thread until the
        // returned promise is fulfilled; waiting for that signal first means the worker is really
        // held when this returns.
        asio::post(rt.io(), [started, f = release.get_future().share()] {
            started->set_value();
            f.wait();
        });
        started_f.wait();
        return release;
    }

    Runtime rt{1, 2};
    Engine engine{rt};
};

TEST_F(ResumePauseTest, ResumeGivesAPausedTorrentItsDerivedStatus) {
    struct Case {
        bool metadata;
        bool checked;
        bool all_had;
        TorrentStatus::Kind expected;
    };
    const std::vector<Case> cases = {
        {false, false, false, TorrentStatus::FetchingMetadata},
        {true, false, false, TorrentStatus::Checking},
        {true, true, false, TorrentStatus::Downloading},
        {true, true, true, TorrentStatus::Seeding},
    };
    test::TempDir dir;
    for (const auto& c : cases) {
        auto t = new_torrent("n", test::unique_info_hash(), {}, dir.path());
        if (c.metadata) install_metadata(*t, make_metainfo("n", {{"n", pattern_bytes(16, 1)}}, 8));
        t->checked = c.checked;
        if (c.all_had) t->have.fill(true);
        t->status = TorrentStatus::Paused;
        TorrentHandle handle = register_torrent(engine, std::move(t));
        // With the worker held, the task that resume spawns cannot run yet, so the status read
        // below is the one resume itself set.
        auto release = occupy_worker();
        resume_torrent(handle);
        {
            TorrentGuard g = lock_torrent(handle);
            EXPECT_EQ(g->status.kind, c.expected);
        }
        // Once released, the run that resume spawned is present and not finished.
        release.set_value();
        ASSERT_TRUE(handle.task);
        EXPECT_FALSE(handle.task->is_finished());
    }
}

TEST_F(ResumePauseTest, ResumeLeavesARunningTaskAlone) {
    TorrentHandle handle = register_torrent(engine, new_torrent("n", test::unique_info_hash(), {}, "/s"));
    handle.task = rt.spawn([]() -> Awaitable<void> { co_await sleep_for(24h); }());
    handle.torrent->status = TorrentStatus::Paused;
    // Resume finds an unfinished task and changes nothing: the status stays Paused and the run
    // counter stays 0.
    resume_torrent(handle);
    TorrentGuard g = lock_torrent(handle);
    EXPECT_EQ(g->status.kind, TorrentStatus::Paused);
    EXPECT_EQ(g->run, 0u);
}

TEST_F(ResumePauseTest, ErrorEndsTheRunAndSurvivesPause) {
    const TorrentStatus failed = TorrentStatus::failed("disk write failed: gone");
    TorrentHandle handle = register_torrent(engine, new_torrent("n", test::unique_info_hash(), {}, "/s"));
    resume_torrent(handle);
    ASSERT_TRUE(handle.task);
    {
        TorrentGuard g = lock_torrent(handle);
        // Failing the torrent under its lock and waking the task lets the run see the error at its
        // next tick.
        g->status = failed;
        g->peers.emplace(v4("10.0.0.1", 1), PeerEntry{});
        g->dl_rate = 3;
        wake_torrent_task(*g);
    }
    // The run ends by itself at its next tick and clears the swarm.
    ASSERT_TRUE(test::wait_until([&] { return handle.task->is_finished(); }));
    {
        TorrentGuard g = lock_torrent(handle);
        EXPECT_EQ(g->status, failed);
        EXPECT_TRUE(g->peers.empty());
        EXPECT_EQ(g->dl_rate, 0.0);
        g->peers.emplace(v4("10.0.0.1", 1), PeerEntry{});
    }
    // Pause after the run has ended clears the task handle and the swarm again, but keeps the
    // failed status instead of setting Paused.
    pause_torrent(handle);
    EXPECT_FALSE(handle.task);
    TorrentGuard g = lock_torrent(handle);
    EXPECT_EQ(g->status, failed);
    EXPECT_TRUE(g->peers.empty());
}

// After a failure the files may hold anything: resume starts over as a restart would, and the
// check alone decides which pieces are there.
TEST_F(ResumePauseTest, ResumeStartsAFailedTorrentOverFromAFreshCheck) {
    enum class After { run_ended, run_still_going, paused };
    for (const After after : {After::run_ended, After::run_still_going, After::paused}) {
        SCOPED_TRACE(static_cast<int>(after));
        test::TempDir dir;
        const std::string data = pattern_bytes(16, 1);
        auto t = new_torrent("n", test::unique_info_hash(), {}, dir.path());
        install_metadata(*t, make_metainfo("n", {{"n", data}}, 8));
        // Piece 0 is on disk; piece 1, had before the failure, is lost.
        test::write_file(dir.path() / "n", data.substr(0, 8) + std::string(8, 'x'));
        t->checked = true;
        mark_piece_had(*t, 0);
        mark_piece_had(*t, 1);
        t->status = TorrentStatus::failed("disk write failed: No space left on device (os error 28)");
        TorrentHandle handle = register_torrent(engine, std::move(t));
        if (after == After::run_ended) {
            handle.task = rt.spawn([]() -> Awaitable<void> { co_return; }());
            ASSERT_TRUE(test::wait_until([&] { return handle.task->is_finished(); }));
        } else if (after == After::run_still_going) {
            // It would see the error at its next tick and end, taking the resume with it.
            handle.task = rt.spawn([]() -> Awaitable<void> { co_await sleep_for(24h); }());
        } else {
            pause_torrent(handle);
        }
        resume_torrent(handle);
        ASSERT_TRUE(handle.task);
        // checked was true before the failure, so this wait depends on resume clearing it until
        // the new check finishes; the values below then come only from what is on disk.
        ASSERT_TRUE(test::wait_until([&] { return lock_torrent(handle)->checked; }));
        EXPECT_FALSE(handle.task->is_finished());
        TorrentGuard g = lock_torrent(handle);
        EXPECT_EQ(g->status, TorrentStatus(TorrentStatus::Downloading));
        // Only piece 0 survives the check: 8 verified bytes, and piece 1 is missing again.
        EXPECT_EQ(g->have, test::piece_set({true, false}));
        EXPECT_EQ(g->verified, 8u);
        EXPECT_TRUE(g->availability.missing(1));
    }
}

TEST_F(ResumePauseTest, PauseSetsPausedFromEveryOtherStatus) {
    for (auto kind : {TorrentStatus::FetchingMetadata, TorrentStatus::Checking, TorrentStatus::Downloading,
                      TorrentStatus::Seeding, TorrentStatus::Paused}) {
        TorrentHandle handle = register_torrent(engine, new_torrent("n", test::unique_info_hash(), {}, "/s"));
        handle.torrent->status = kind;
        pause_torrent(handle);
        EXPECT_EQ(lock_torrent(handle)->status.kind, TorrentStatus::Paused);
    }
}

}  // namespace
}  // namespace qf

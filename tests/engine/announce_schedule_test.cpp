// The announce schedule of a running torrent, with the real announce task against a scripted
// tracker, on a fast clock: "started" and "completed" each until the tracker has answered it,
// "completed" at once, the payload counts of the run, a quick retry while pieces are missing but
// never inside the tracker's min interval, the tracker's interval once a peer is listed or every
// piece is had (and the quick retry again when a downloading torrent's last peer is gone), a
// growing back-off while the tracker fails, an announce at once after a resume, and a tracker
// added to a running torrent asked at once.
#include <gtest/gtest.h>

#include "engine/engine.hpp"

#include "engine/control.hpp"
#include "engine/torrent_task.hpp"
#include "tests/engine/torrent_fixture.hpp"
#include "tests/support/async_support.hpp"
#include "tests/support/fake_peer.hpp"
#include "tests/support/engine_support.hpp"
#include "tests/support/tracker_servers.hpp"

namespace qf {
namespace {

using namespace std::chrono_literals;
using test::ScriptedHttpTracker;

struct Seen {
    Instant at;
    std::string event;  // "" for none
    std::string target;  // the request's target, query included
};

// The value of `key` in a request target's query; "" when it has none.
std::string query_value(const std::string& target, const std::string& key) {
    const std::size_t at = target.find("&" + key + "=");
    if (at == std::string::npos) return "";
    const std::size_t from = at + key.size() + 2;
    return target.substr(from, target.find('&', from) - from);
}

// Records when each announce arrived and which event it carried; `script` answers the n-th
// request (from 0) with the bytes it returns.
class RecordingTracker {
public:
    explicit RecordingTracker(std::string reply) : RecordingTracker([reply](std::size_t) { return reply; }) {}
    explicit RecordingTracker(std::function<std::string(std::size_t)> script)
        : server_([this, script = std::move(script)](const std::string& request) {
              const std::size_t space = request.find(' ');
              Seen s{ScaledClock::now(), "",
                     request.substr(space + 1, request.find(' ', space + 1) - space - 1)};
              s.event = query_value(s.target, "event");
              std::lock_guard lk(m_);
              seen_.push_back(s);
              return ScriptedHttpTracker::Reply{script(seen_.size() - 1)};
          }) {}
    std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.port()) + "/announce"; }
    std::vector<Seen> seen() const {
        std::lock_guard lk(m_);
        return seen_;
    }

private:
    mutable std::mutex m_;
    std::vector<Seen> seen_;
    ScriptedHttpTracker server_;  // last: its thread stops before the record goes
};

const std::string BUSY = "HTTP/1.0 503 Busy\r\n\r\n";
std::string ok(const std::string& body) { return "HTTP/1.0 200 OK\r\n\r\n" + body; }

double seconds(Instant a, Instant b) { return std::chrono::duration<double>(b - a).count(); }

class AnnounceSchedule : public testing::Test {
protected:
    // A minute passes in 1.5 s. Gaps are measured as the tracker saw the requests arrive, which on
    // a loaded machine adds up to a hundred real milliseconds either way.
    void SetUp() override { ScaledClock::set_scale(40.0); }
    void TearDown() override {
        if (handle.torrent) pause_torrent(handle);
        ScaledClock::set_scale(1.0);
    }

    // A started torrent of two 8-byte pieces, none of them on disk unless `on_disk`; `listed_peer`
    // adds a peer whose handshake has completed.
    void start(const std::string& tracker_url, bool listed_peer = false, bool on_disk = false) {
        if (on_disk) test::write_file(dir.path() / "t/a", test::pattern_bytes(16, 3));
        Metainfo m = test::make_metainfo("t", {{"t/a", test::pattern_bytes(16, 3)}}, 8, {tracker_url});
        handle = add_torrent_from_metainfo(engine, std::move(m), dir.path());
        if (listed_peer) {
            PeerEntry p;
            p.addr = SocketAddr(boost::asio::ip::make_address("10.7.7.7"), 7);
            p.listed = true;
            lock_torrent(handle)->peers.emplace(p.addr, p);
        }
        resume_torrent(handle);
    }
    std::string tracker_status() { return lock_torrent(handle)->trackers.at(0).status; }

    Runtime rt{2, 2};
    Engine engine{rt};
    test::TempDir dir;
    TorrentHandle handle;
};

TEST_F(AnnounceSchedule, AFailingTrackerIsRetriedAtGrowingDelaysUntilItAnswers) {
    // Three failures, one success (the listed peer makes its interval hold), then failures again.
    RecordingTracker tracker([](std::size_t n) { return n == 3 ? ok("d8:intervali150ee") : BUSY; });
    start(tracker.url(), true);
    ASSERT_TRUE(test::wait_until([&] { return tracker.seen().size() >= 6; }));
    const auto seen = tracker.seen();
    // "started" until the tracker has answered it.
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i].event, i <= 3 ? "started" : "") << i;
    // Gaps as the tracker saw them: each planned wait, up to a tenth longer, plus the delays of a
    // loaded machine. The first exchange of a process may reach the tracker late, which shortens
    // the first gap.
    struct Gap {
        double at_least;
        double below;
    };
    const std::vector<Gap> gaps = {{40, 90}, {115, 160}, {235, 290}, {145, 190}, {55, 90}};
    for (std::size_t i = 0; i < gaps.size(); ++i) {
        const double gap = seconds(seen[i].at, seen[i + 1].at);
        EXPECT_GE(gap, gaps[i].at_least) << i;
        EXPECT_LT(gap, gaps[i].below) << i;
    }
    EXPECT_EQ(tracker_status(), "tracker HTTP status: HTTP/1.0 503 Busy");
}

TEST_F(AnnounceSchedule, ADownloadingTorrentRetriesQuicklyButNeverInsideTheMinInterval) {
    RecordingTracker tracker(ok("d8:intervali900e12:min intervali200ee"));
    start(tracker.url());
    ASSERT_TRUE(test::wait_until([&] { return tracker.seen().size() >= 3; }));
    const auto seen = tracker.seen();
    for (std::size_t i = 1; i < seen.size(); ++i) {
        EXPECT_GE(seconds(seen[i - 1].at, seen[i].at), 195.0) << i;
        EXPECT_LT(seconds(seen[i - 1].at, seen[i].at), 250.0) << i;
    }
}

TEST_F(AnnounceSchedule, FinishingTheDownloadAnnouncesCompletedAtOnceThenTheSeederWaitsTheInterval) {
    // The min interval does not hold "completed" back; the seeder has no peer, and waits the
    // interval all the same.
    RecordingTracker tracker(ok("d8:intervali300e12:min intervali200ee"));
    start(tracker.url());
    ASSERT_TRUE(test::wait_until([&] { return tracker.seen().size() == 1; }));
    ASSERT_TRUE(test::wait_until([&] { return tracker_status() == "working"; }));
    Instant finished;
    {
        // What the peer sessions would have done: both pieces verified and had.
        TorrentGuard g = lock_torrent(handle);
        ASSERT_TRUE(g->checked);
        mark_piece_had(*g, 0);
        mark_piece_had(*g, 1);
        g->downloaded = 16;
        finished = ScaledClock::now();
    }
    ASSERT_TRUE(test::wait_until([&] { return tracker.seen().size() >= 4; }));
    const auto seen = tracker.seen();
    EXPECT_EQ(seen[0].event, "started");
    EXPECT_EQ(seen[1].event, "completed");
    EXPECT_LT(seconds(finished, seen[1].at), 20.0);  // the next tick, not the next minute
    EXPECT_EQ(seen[2].event, "");
    EXPECT_EQ(seen[3].event, "");
    for (std::size_t i = 2; i < seen.size(); ++i) {
        EXPECT_GE(seconds(seen[i - 1].at, seen[i].at), 295.0) << i;
        EXPECT_LT(seconds(seen[i - 1].at, seen[i].at), 350.0) << i;
    }
}

TEST_F(AnnounceSchedule, WithAListedPeerTheTrackersIntervalHolds) {
    RecordingTracker tracker(ok("d8:intervali150ee"));
    start(tracker.url(), true);
    ASSERT_TRUE(test::wait_until([&] { return tracker.seen().size() >= 2; }));
    const auto seen = tracker.seen();
    for (std::size_t i = 1; i < seen.size(); ++i) {
        EXPECT_GE(seconds(seen[i - 1].at, seen[i].at), 145.0) << i;
        EXPECT_LT(seconds(seen[i - 1].at, seen[i].at), 190.0) << i;
    }
}

// The tracker's long interval is given while a peer is listed; once that peer goes and no other
// address is left, the downloading torrent asks again a minute after the reply (or when the min
// interval ends), not when the interval ends.
class AnnounceScheduleAlone : public AnnounceSchedule {
protected:
    // The first reply lists a peer (no peer is listed yet, so the minute holds); the peer completes
    // its handshake, `later_reply` (a body) comes while it is there and lists nobody, then the peer closes.
    // The seconds from that reply to the next announce.
    double gap_after_losing_the_peer(const std::string& later_reply) {
        test::FakePeerListener listener(rt.executor());
        const std::uint16_t port = listener.addr().port();
        RecordingTracker tracker([&](std::size_t n) {
            return ok(n == 0 ? "d8:intervali1800e5:peers6:" + test::compact_peer(127, 0, 0, 1, port) + "e"
                             : later_reply);
        });
        start(tracker.url());
        const InfoHash hash = lock_torrent(handle)->info_hash;
        test::FakePeer peer = test::block_on(rt, [&]() -> Awaitable<test::FakePeer> {
            test::FakePeer p = co_await listener.accept();
            (void)co_await p.read_handshake();
            co_await p.send_handshake(hash, test::peer_id_of("-XX0001-alone0000000"), false);
            co_return p;
        });
        EXPECT_TRUE(test::wait_until([&] { return tracker.seen().size() >= 2; }));
        // The reply that came while the peer was there gives the whole interval...
        EXPECT_TRUE(test::wait_until(
            [&] { return tracker.seen().size() >= 2 && lock_torrent(handle)->next_announce > tracker.seen()[1].at + 1500s; }));
        // ...until the peer goes.
        test::block_on(rt, [&]() -> Awaitable<void> {
            peer.close();
            co_return;
        });
        if (!test::wait_until([&] { return tracker.seen().size() >= 3; })) return -1;
        const auto seen = tracker.seen();
        pause_torrent(handle);  // before the tracker goes
        return seconds(seen[1].at, seen[2].at);
    }
};

TEST_F(AnnounceScheduleAlone, ADownloadingTorrentThatLosesItsOnlyPeerAsksAgainAMinuteAfterTheReply) {
    const double gap = gap_after_losing_the_peer("d8:intervali1800ee");
    EXPECT_GE(gap, 55.0);
    EXPECT_LT(gap, 90.0);
}

TEST_F(AnnounceScheduleAlone, ButNeverInsideTheMinInterval) {
    const double gap = gap_after_losing_the_peer("d8:intervali1800e12:min intervali600ee");
    EXPECT_GE(gap, 595.0);
    EXPECT_LT(gap, 680.0);
}

// A resume asks the tracker at once, even inside its min interval: a pause forgot the swarm, and a
// seeder that never dials us is found again only through a tracker. The new run (a new peer id)
// starts with "started".
TEST_F(AnnounceSchedule, AResumeAnnouncesAtOnceWhateverTheMinInterval) {
    RecordingTracker tracker(ok("d8:intervali1800e12:min intervali1800ee"));
    start(tracker.url(), true);
    ASSERT_TRUE(test::wait_until([&] { return tracker_status() == "working"; }));
    EXPECT_GT(lock_torrent(handle)->next_announce, ScaledClock::now() + 1500s);
    pause_torrent(handle);
    const Instant resumed = ScaledClock::now();
    resume_torrent(handle);
    ASSERT_TRUE(test::wait_until([&] { return tracker.seen().size() >= 2; }));
    const auto seen = tracker.seen();
    EXPECT_EQ(seen[0].event, "started");
    EXPECT_EQ(seen[1].event, "started");
    EXPECT_LT(seconds(resumed, seen[1].at), 20.0);  // the first tick, not the tracker's next turn
}

// Trackers are told the payload bytes of this run: a seeder that received nothing says 0 however
// much it holds, and a resumed torrent counts from its new start. What the page shows goes on.
TEST_F(AnnounceSchedule, AnnouncesCountThePayloadOfThisRun) {
    struct Case {
        const char* name;
        bool on_disk;
        std::uint64_t before_downloaded;  // moved before the run started
        std::uint64_t before_uploaded;
    };
    const std::vector<Case> cases = {
        {"a seeder that received nothing", true, 0, 0},
        {"a download that moved bytes before this run", false, 5, 3},
        {"a seeder that moved bytes before this run", true, 16, 40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingTracker tracker(ok("d8:intervali60ee"));
        {
            Metainfo m = test::make_metainfo("t", {{"t/a", test::pattern_bytes(16, 3)}}, 8, {tracker.url()});
            std::filesystem::remove_all(dir.path() / "t");
            if (c.on_disk) test::write_file(dir.path() / "t/a", test::pattern_bytes(16, 3));
            handle = add_torrent_from_metainfo(engine, std::move(m), dir.path());
            TorrentGuard g = lock_torrent(handle);
            g->downloaded = c.before_downloaded;
            g->uploaded = c.before_uploaded;
        }
        resume_torrent(handle);
        ASSERT_TRUE(test::wait_until([&] { return tracker.seen().size() == 1; }));
        {
            TorrentGuard g = lock_torrent(handle);
            g->downloaded += 7;  // as the peer sessions count what they receive and send
            g->uploaded += 2;
        }
        ASSERT_TRUE(test::wait_until([&] { return tracker.seen().size() >= 2; }));
        const auto seen = tracker.seen();
        EXPECT_EQ(query_value(seen[0].target, "downloaded"), "0") << seen[0].target;
        EXPECT_EQ(query_value(seen[0].target, "uploaded"), "0") << seen[0].target;
        EXPECT_EQ(query_value(seen[0].target, "left"), c.on_disk ? "0" : "16") << seen[0].target;
        EXPECT_EQ(query_value(seen[1].target, "downloaded"), "7") << seen[1].target;
        EXPECT_EQ(query_value(seen[1].target, "uploaded"), "2") << seen[1].target;
        {
            TorrentGuard g = lock_torrent(handle);
            EXPECT_EQ(g->downloaded, c.before_downloaded + 7);
            EXPECT_EQ(g->uploaded, c.before_uploaded + 2);
        }
        drop_torrent_handle(std::move(handle));  // before its tracker goes
    }
}

// An event is sent to a tracker until the tracker has answered a request that carried it: a
// tracker that fails hears it again on each retry, and not once it has answered.
TEST_F(AnnounceSchedule, AnEventIsSentUntilTheTrackerHasAnsweredIt) {
    const std::string failed = "HTTP/1.0 500 Internal Server Error\r\n\r\n";
    struct Case {
        const char* name;
        std::vector<std::size_t> failing;  // the requests (from 0) answered with HTTP 500
        bool finish_after_first;           // the download finishes once the first request is answered
        std::vector<std::string> events;   // of the requests in order
    };
    const std::vector<Case> cases = {
        {"started fails once", {0}, false, {"started", "started", ""}},
        {"started fails twice", {0, 1}, false, {"started", "started", "started", ""}},
        {"completed fails once", {1}, true, {"started", "completed", "completed", ""}},
        {"completed fails twice", {1, 2}, true, {"started", "completed", "completed", "completed", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingTracker tracker([&](std::size_t n) {
            const bool fails = std::find(c.failing.begin(), c.failing.end(), n) != c.failing.end();
            return fails ? failed : ok("d8:intervali60ee");
        });
        std::filesystem::remove_all(dir.path() / "t");
        start(tracker.url());
        if (c.finish_after_first) {
            ASSERT_TRUE(test::wait_until([&] { return tracker_status() == "working"; }));
            TorrentGuard g = lock_torrent(handle);
            ASSERT_TRUE(g->checked);
            mark_piece_had(*g, 0);
            mark_piece_had(*g, 1);
            g->downloaded = 16;
        }
        ASSERT_TRUE(test::wait_until([&] { return tracker.seen().size() >= c.events.size(); }));
        const auto seen = tracker.seen();
        for (std::size_t i = 0; i < c.events.size(); ++i) EXPECT_EQ(seen[i].event, c.events[i]) << i;
        drop_torrent_handle(std::move(handle));
    }
}

// A tracker that joins a running torrent (the trackers of a .torrent given to a link waiting for its
// metadata) is asked at once, and hears "started", whatever the torrent's other tracker does: one
// that hangs is still being asked, one that failed waits out its back-off.
TEST_F(AnnounceSchedule, ATrackerThatJoinsARunningTorrentIsAskedAtOnce) {
    // Real time: the hanging announce gives up only after 15 s, the back-off lasts a minute.
    ScaledClock::set_scale(1.0);
    struct Case {
        const char* name;
        ScriptedHttpTracker::Reply first;  // what the torrent's tracker answers
        std::string status;                // its row while the new tracker is asked
    };
    const std::vector<Case> cases = {
        {"the other hangs", {"", false}, "not contacted"},
        {"the other backs off", {BUSY}, "tracker HTTP status: HTTP/1.0 503 Busy"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedHttpTracker other([&](const std::string&) { return c.first; });
        RecordingTracker joining(ok("d8:intervali60ee"));
        std::filesystem::remove_all(dir.path() / "t");
        start("http://127.0.0.1:" + std::to_string(other.port()) + "/announce");
        ASSERT_TRUE(
            test::wait_until([&] { return other.requests().size() == 1 && tracker_status() == c.status; }));
        const Instant added = ScaledClock::now();
        add_trackers(*lock_torrent(handle), {joining.url()});
        ASSERT_TRUE(test::wait_until([&] { return !joining.seen().empty(); }));
        const Seen first = joining.seen().front();
        EXPECT_EQ(first.event, "started");
        EXPECT_LT(seconds(added, first.at), 10.0);
        EXPECT_EQ(other.requests().size(), 1u);
        EXPECT_EQ(tracker_status(), c.status);
        drop_torrent_handle(std::move(handle));
    }
}

}  // namespace
}  // namespace qf

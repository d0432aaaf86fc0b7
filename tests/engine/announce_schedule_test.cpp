// The announce schedule of a running torrent, with the real announce task against a scripted
// tracker, on a fast clock: "started" once, "completed" once, a retry every minute, and the
// tracker's interval once a peer is listed.
#include <gtest/gtest.h>

#include "engine/engine.hpp"

#include "engine/control.hpp"
#include "engine/torrent_task.hpp"
#include "tests/engine/torrent_fixture.hpp"
#include "tests/support/engine_support.hpp"
#include "tests/support/tracker_servers.hpp"

namespace qf {
namespace {

using namespace std::chrono_literals;
using test::ScriptedHttpTracker;

struct Seen {
    Instant at;
    std::string event;  // "" for none
};

// Records when each announce arrived and which event it carried.
class RecordingTracker {
public:
    explicit RecordingTracker(std::string reply)
        : server_([this, reply = std::move(reply)](const std::string& request) {
              Seen s{ScaledClock::now(), ""};
              const std::size_t at = request.find("&event=");
              if (at != std::string::npos) s.event = request.substr(at + 7, request.find(' ', at) - at - 7);
              std::lock_guard lk(m_);
              seen_.push_back(s);
              return ScriptedHttpTracker::Reply{reply};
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

    // A started torrent of two 8-byte pieces, none of them on disk; `listed_peer` adds a peer
    // whose handshake has completed.
    void start(const std::string& tracker_url, bool listed_peer = false) {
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

TEST_F(AnnounceSchedule, AFailingTrackerIsRetriedEveryMinuteAndGetsStartedOnce) {
    RecordingTracker tracker("HTTP/1.0 503 Busy\r\n\r\n");
    start(tracker.url());
    ASSERT_TRUE(test::wait_until([&] { return tracker.seen().size() >= 3; }));
    const auto seen = tracker.seen();
    EXPECT_EQ(seen[0].event, "started");
    EXPECT_EQ(seen[1].event, "");
    EXPECT_EQ(seen[2].event, "");
    // The first exchange of a process may reach the tracker late, which shortens the first gap as
    // the tracker sees it; the second shows the minute.
    EXPECT_GE(seconds(seen[0].at, seen[1].at), 40.0);
    EXPECT_GE(seconds(seen[1].at, seen[2].at), 55.0);
    EXPECT_LT(seconds(seen[1].at, seen[2].at), 90.0);
    EXPECT_EQ(tracker_status(), "tracker HTTP status: HTTP/1.0 503 Busy");
}

TEST_F(AnnounceSchedule, FinishingTheDownloadAnnouncesCompletedOnceAndAtOnce) {
    RecordingTracker tracker("HTTP/1.0 200 OK\r\n\r\nd8:intervali900ee");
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
    ASSERT_TRUE(test::wait_until([&] { return tracker.seen().size() >= 3; }));
    const auto seen = tracker.seen();
    EXPECT_EQ(seen[0].event, "started");
    EXPECT_EQ(seen[1].event, "completed");
    EXPECT_LT(seconds(finished, seen[1].at), 20.0);  // the next tick, not the next minute
    EXPECT_EQ(seen[2].event, "");
    // No peer has completed a handshake, so the tracker's 900 s are cut to a minute.
    EXPECT_GE(seconds(seen[1].at, seen[2].at), 55.0);
    EXPECT_LT(seconds(seen[1].at, seen[2].at), 90.0);
}

TEST_F(AnnounceSchedule, WithAListedPeerTheTrackersIntervalHolds) {
    RecordingTracker tracker("HTTP/1.0 200 OK\r\n\r\nd8:intervali150ee");
    start(tracker.url(), true);
    ASSERT_TRUE(test::wait_until([&] { return tracker.seen().size() >= 2; }));
    const auto seen = tracker.seen();
    for (std::size_t i = 1; i < seen.size(); ++i) {
        EXPECT_GE(seconds(seen[i - 1].at, seen[i].at), 145.0) << i;
        EXPECT_LT(seconds(seen[i - 1].at, seen[i].at), 180.0) << i;
    }
}

// With a listed peer the next announce lies the tracker's half hour ahead; a pause forgets that
// peer, and the resumed run asks the tracker at once, without an event.
TEST_F(AnnounceSchedule, AResumedTorrentAnnouncesAtOnceWhateverTheInterval) {
    RecordingTracker tracker("HTTP/1.0 200 OK\r\n\r\nd8:intervali1800ee");
    start(tracker.url(), true);
    ASSERT_TRUE(test::wait_until([&] { return tracker_status() == "working"; }));
    EXPECT_GT(lock_torrent(handle)->next_announce, ScaledClock::now() + 1500s);
    pause_torrent(handle);
    const Instant resumed = ScaledClock::now();
    resume_torrent(handle);
    ASSERT_TRUE(test::wait_until([&] { return tracker.seen().size() >= 2; }));
    const auto seen = tracker.seen();
    EXPECT_EQ(seen[0].event, "started");
    EXPECT_EQ(seen[1].event, "");
    EXPECT_LT(seconds(resumed, seen[1].at), 20.0);  // the first tick, not the tracker's next turn
}
}  // namespace
}  // namespace qf

#include "engine/announce.hpp"

#include <gtest/gtest.h>

#include "engine/engine.hpp"

#include "engine/rate_limiter.hpp"
#include "tests/engine/torrent_fixture.hpp"
#include "tests/support/engine_support.hpp"
#include "tests/support/tracker_servers.hpp"

namespace qf {
namespace {

using namespace std::chrono_literals;
using test::ScriptedHttpTracker;

using test::v4;

const std::string URL = "http://tracker.example/announce";

// `metadata`: two pieces of 8 bytes, both had with `complete`; `listed_peer`: a peer whose
// handshake has completed.
std::unique_ptr<Torrent> record(bool metadata, bool listed_peer, std::vector<std::string> trackers = {URL},
                                bool complete = false) {
    auto t = new_torrent("t", test::unique_info_hash(), trackers, std::filesystem::temp_directory_path());
    if (metadata) {
        install_metadata(*t, test::make_metainfo("t", {{"t/a", test::pattern_bytes(16, 3)}}, 8, trackers));
        if (complete) {
            mark_piece_had(*t, 0);
            mark_piece_had(*t, 1);
        }
    }
    if (listed_peer) {
        PeerEntry p;
        p.addr = v4("10.9.9.9", 9);
        p.listed = true;
        t->peers.emplace(p.addr, p);
    }
    return t;
}

AnnounceResponse reply(std::uint64_t interval, std::vector<SocketAddr> peers = {},
                       std::optional<std::uint64_t> complete = std::nullopt,
                       std::optional<std::uint64_t> incomplete = std::nullopt) {
    AnnounceResponse r;
    r.interval = interval;
    r.peers = std::move(peers);
    r.complete = complete;
    r.incomplete = incomplete;
    return r;
}

AnnounceResponse reply_with_min(std::uint64_t interval, std::uint64_t min_interval) {
    AnnounceResponse r = reply(interval);
    r.min_interval = min_interval;
    return r;
}

const Result<AnnounceResponse> FAILED = Result<AnnounceResponse>(fail("tracker timed out"));

std::vector<SocketAddr> queued(const Torrent& t) { return {t.candidates.begin(), t.candidates.end()}; }

std::vector<std::string> urls(const std::vector<DueTracker>& due) {
    std::vector<std::string> out;
    for (const DueTracker& d : due) out.push_back(d.url);
    return out;
}

// Each wait is the planned one lengthened by a random tenth of it at most.
void expect_due_after(const Torrent& t, Instant now, std::chrono::seconds delay, std::size_t tracker = 0) {
    const Instant due = t.trackers.at(tracker).schedule.due;
    EXPECT_GE(due, now + delay);
    EXPECT_LE(due, now + delay + delay / ANNOUNCE_SPREAD_DIVISOR);
}

TEST(AnnounceOutcome, TheReplySetsTheTrackersNextAnnounceWithinItsBounds) {
    struct Case {
        bool metadata;
        bool listed;
        bool complete;
        std::uint64_t interval;
        std::optional<std::uint64_t> min_interval;
        std::chrono::seconds delay;
    };
    const std::vector<Case> cases = {
        // A downloading torrent with a listed peer follows the interval within 60 to 1800 s.
        {true, true, false, 0, {}, 60s},
        {true, true, false, 30, {}, 60s},
        {true, true, false, 900, {}, 900s},
        {true, true, false, 100000, {}, 1800s},
        {true, true, false, ~std::uint64_t{0}, {}, 1800s},
        // Without one (or without metadata) it asks again after a minute...
        {true, false, false, 900, {}, 60s},
        {false, true, false, 900, {}, 60s},
        // ...but never inside the min interval.
        {true, false, false, 900, 300, 300s},
        {false, false, false, 900, 0, 60s},
        {true, true, false, 100, 600, 600s},
        {true, true, false, 900, 100000000, MAX_MIN_INTERVAL},
        // A torrent with every piece follows the interval without peers.
        {true, false, true, 900, {}, 900s},
        {true, false, true, 100000, {}, 1800s},
        {true, false, true, 10, {}, 60s},
        {true, false, true, 900, 1200, 1200s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.metadata << c.listed << c.complete << " " << c.interval << " "
                                        << c.min_interval.value_or(999));
        auto t = record(c.metadata, c.listed, {URL}, c.complete);
        const Instant now = ScaledClock::now();
        AnnounceResponse r = reply(c.interval);
        r.min_interval = c.min_interval;
        apply_announce_outcome(*t, URL, r, now);
        expect_due_after(*t, now, c.delay);
        EXPECT_EQ(t->next_announce, t->trackers[0].schedule.due);
    }
}

TEST(AnnounceOutcome, EachTrackerKeepsItsOwnScheduleAndTheTorrentWaitsForTheEarliest) {
    const std::string other = URL + "/2";
    auto t = record(true, true, {URL, other});
    const Instant now = ScaledClock::now();
    apply_announce_outcome(*t, URL, reply(1200), now);
    apply_announce_outcome(*t, other, reply(300), now + 10s);
    expect_due_after(*t, now, 1200s, 0);
    expect_due_after(*t, now + 10s, 300s, 1);
    EXPECT_EQ(t->next_announce, t->trackers[1].schedule.due);

    // Only the trackers due are taken into a batch.
    const Instant later = t->trackers[1].schedule.due;
    EXPECT_EQ(urls(take_due_trackers(*t, later - 1s)), std::vector<std::string>{});
    EXPECT_EQ(urls(take_due_trackers(*t, later)), std::vector<std::string>{other});
    // Taken, it is not due again while its announce runs.
    EXPECT_EQ(t->trackers[1].schedule.due, later + MIN_ANNOUNCE_DELAY);
    // A finished download is told to every tracker at once, except one still being asked.
    queue_completed(*t, later);
    EXPECT_EQ(take_due_trackers(*t, later, {other}), (std::vector<DueTracker>{{URL, "completed"}}));
    // A new run announces to every tracker at once.
    announce_all_now(*t);
    EXPECT_EQ(take_due_trackers(*t, later), (std::vector<DueTracker>{{URL, "started"}, {other, "started"}}));
}

TEST(AnnounceOutcome, AFailingTrackerBacksOffAndItsIntervalHoldsAgainAfterASuccess) {
    auto t = record(true, false, {URL}, true);
    Instant now = ScaledClock::now();
    // Never answered: a minute, doubling up to 30 minutes.
    for (const auto delay : {60s, 120s, 240s, 480s, 960s, 1800s, 1800s}) {
        SCOPED_TRACE(delay.count());
        apply_announce_outcome(*t, URL, FAILED, now);
        expect_due_after(*t, now, delay);
        now = t->trackers[0].schedule.due;
    }
    EXPECT_EQ(t->trackers[0].status, "tracker timed out");  // the row's text as before

    // A success resets the count; the back-off then stops at the last interval.
    apply_announce_outcome(*t, URL, reply(300), now);
    expect_due_after(*t, now, 300s);
    for (const auto delay : {60s, 120s, 240s, 300s}) {
        SCOPED_TRACE(delay.count());
        apply_announce_outcome(*t, URL, FAILED, now);
        expect_due_after(*t, now, delay);
        now = t->trackers[0].schedule.due;
    }

    // A failure inside the min interval of the last reply (a "completed" announce may fail there)
    // waits for its end.
    apply_announce_outcome(*t, URL, reply_with_min(900, 800), now);
    apply_announce_outcome(*t, URL, FAILED, now + 5s);
    EXPECT_EQ(t->trackers[0].schedule.due, now + 800s);
}

// A downloading torrent that was given the tracker's long interval while a peer was listed, and
// has since lost that peer with no address left to dial, asks again a minute after the reply, but
// never inside its min interval. A torrent with every wanted piece keeps the interval.
TEST(AnnounceOutcome, ATorrentLeftWithoutPeersWhileDownloadingGetsTheQuickRetryBack) {
    struct Case {
        bool complete;
        std::optional<std::uint64_t> min_interval;
        std::chrono::seconds with_peer;
        std::chrono::seconds alone;
    };
    const std::vector<Case> cases = {
        {false, {}, 1800s, 60s},
        {false, 300, 1800s, 300s},
        {false, 3000, 3000s, 3000s},
        {true, {}, 1800s, 1800s},
        {true, 300, 1800s, 1800s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.complete << " " << c.min_interval.value_or(999));
        auto t = record(true, true, {URL}, c.complete);
        const Instant now = ScaledClock::now();
        AnnounceResponse r = reply(1800);
        r.min_interval = c.min_interval;
        apply_announce_outcome(*t, URL, r, now);
        expect_due_after(*t, now, c.with_peer);
        const Instant planned = t->trackers[0].schedule.due;

        keep_quick_retry(*t);  // the peer is still there
        EXPECT_EQ(t->trackers[0].schedule.due, planned);
        t->peers.clear();
        t->candidates.push_back(v4("10.0.0.1", 1));
        keep_quick_retry(*t);  // an address is left to try
        EXPECT_EQ(t->trackers[0].schedule.due, planned);
        t->candidates.pop_front();
        keep_quick_retry(*t);
        expect_due_after(*t, now, c.alone);
        if (c.complete) {
            EXPECT_EQ(t->trackers[0].schedule.due, planned);
        }
        EXPECT_EQ(t->next_announce, t->trackers[0].schedule.due);
    }
}

TEST(AnnounceOutcome, TheQuickRetryShortensNoBackOffAndNoAnnounceUnderWay) {
    const std::string other = URL + "/2";
    auto t = record(true, true, {URL, other});
    const Instant now = ScaledClock::now();
    apply_announce_outcome(*t, URL, reply(1800), now);
    apply_announce_outcome(*t, other, reply(1800), now);
    // The second tracker then fails three times in a row: it waits four minutes.
    Instant at = now;
    for (int i = 0; i < 3; ++i) {
        apply_announce_outcome(*t, other, FAILED, at);
        at = t->trackers[1].schedule.due;
    }
    const Instant backing_off = t->trackers[1].schedule.due;
    EXPECT_GE(backing_off, now + 420s);

    t->peers.clear();
    keep_quick_retry(*t);
    expect_due_after(*t, now, 60s, 0);
    EXPECT_EQ(t->trackers[1].schedule.due, backing_off);
    EXPECT_EQ(t->next_announce, t->trackers[0].schedule.due);

    // Asked again, the first tracker waits for its reply, not for the minute after the last one.
    const Instant asked = t->trackers[0].schedule.due;
    EXPECT_EQ(urls(take_due_trackers(*t, asked)), std::vector<std::string>{URL});
    keep_quick_retry(*t);
    EXPECT_EQ(t->trackers[0].schedule.due, asked + MIN_ANNOUNCE_DELAY);
    EXPECT_EQ(t->trackers[1].schedule.due, backing_off);
}

// Each tracker hears "started" from the start of each run, and "completed" once queued, until it
// has answered a request carrying the event; "completed" waits for "started" to be answered. The
// script: R a run starts, C the download completes, T the tracker is asked when due (its event
// recorded), A it answers, F it fails.
TEST(AnnounceEvents, EachTrackerHearsItsEventsUntilItHasAnsweredThem) {
    struct Case {
        std::string script;
        std::vector<std::string> events;  // of the requests in order, "" for none
    };
    const std::vector<Case> cases = {
        {"RTFTFTAT", {"started", "started", "started", ""}},
        {"RTATCTFTAT", {"started", "", "completed", "completed", ""}},
        {"RCTATAT", {"started", "completed", ""}},
        {"RTCATAT", {"started", "completed", ""}},
        {"RTCFTATAT", {"started", "started", "completed", ""}},
        {"RTATRTAT", {"started", "", "started", ""}},
        {"TAT", {"", ""}},  // a record no run has started
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        auto t = record(true, false);
        Instant now = ScaledClock::now();
        std::optional<std::string_view> sent;
        std::vector<std::string> events;
        for (const char op : c.script) {
            switch (op) {
                case 'R':
                    announce_all_now(*t);
                    break;
                case 'C':
                    queue_completed(*t, now);
                    break;
                case 'T': {
                    now = std::max(now, t->trackers[0].schedule.due);
                    const auto due = take_due_trackers(*t, now);
                    ASSERT_EQ(due.size(), 1u);
                    sent = due[0].event;
                    events.emplace_back(sent.value_or(""));
                    break;
                }
                case 'A':
                    apply_announce_outcome(*t, URL, reply(300), now += 1s, sent);
                    break;
                case 'F':
                    apply_announce_outcome(*t, URL, FAILED, now += 1s, sent);
                    break;
            }
        }
        EXPECT_EQ(events, c.events);
    }
}

// "completed" goes out inside the tracker's min interval: when queued, when "started" has just been
// answered, and again after the back-off of a failure. Once told, the min interval holds.
TEST(AnnounceEvents, AnEventStillToBeToldIsNotHeldBackByTheMinInterval) {
    auto t = record(true, false);
    announce_all_now(*t);
    Instant now = ScaledClock::now();
    ASSERT_EQ(take_due_trackers(*t, now), (std::vector<DueTracker>{{URL, "started"}}));
    apply_announce_outcome(*t, URL, reply_with_min(900, 800), now, "started");
    expect_due_after(*t, now, 800s);
    queue_completed(*t, now + 5s);
    EXPECT_EQ(t->trackers[0].schedule.due, now + 5s);
    EXPECT_EQ(t->next_announce, now + 5s);
    ASSERT_EQ(take_due_trackers(*t, now + 5s), (std::vector<DueTracker>{{URL, "completed"}}));
    apply_announce_outcome(*t, URL, FAILED, now + 6s, "completed");
    expect_due_after(*t, now + 6s, 60s);
    apply_announce_outcome(*t, URL, reply_with_min(900, 800), now + 70s, "completed");
    expect_due_after(*t, now + 70s, 800s);

    // Queued while "started" is out, it follows that answer at once.
    auto u = record(true, false);
    announce_all_now(*u);
    ASSERT_EQ(take_due_trackers(*u, now), (std::vector<DueTracker>{{URL, "started"}}));
    queue_completed(*u, now + 1s);
    apply_announce_outcome(*u, URL, reply_with_min(900, 800), now + 2s, "started");
    EXPECT_EQ(u->trackers[0].schedule.due, now + 2s);
}

TEST(AnnounceOutcome, TorrentsThatAnnouncedTogetherSpreadOut) {
    const Instant now = ScaledClock::now();
    Instant first = Instant::max();
    Instant last = Instant::min();
    for (int i = 0; i < 100; ++i) {
        auto t = record(true, false, {URL}, true);
        apply_announce_outcome(*t, URL, reply(900), now);
        expect_due_after(*t, now, 900s);
        first = std::min(first, t->next_announce);
        last = std::max(last, t->next_announce);
    }
    // A hundred draws over 90 s: all within a minute of each other is beyond chance.
    EXPECT_GE(last - first, 60s);
}

TEST(AnnounceOutcome, SuccessQueuesNewAddressesAndFillsTheTrackerRow) {
    auto t = record(true, true);
    t->candidates.push_back(v4("10.0.0.1", 1));
    const SocketAddr connected = t->peers.begin()->first;
    const Instant now = ScaledClock::now();
    apply_announce_outcome(*t, URL,
                           reply(900, {v4("10.0.0.2", 2), v4("10.0.0.1", 1), v4("10.0.0.2", 2), connected}, 5, 7), now);
    // A waiting address is not queued again, a twin in one reply once; a connected one is queued.
    EXPECT_EQ(queued(*t), (std::vector<SocketAddr>{v4("10.0.0.1", 1), v4("10.0.0.2", 2), connected}));
    const TrackerEntry& e = t->trackers.at(0);
    EXPECT_EQ(e.status, "working");
    EXPECT_EQ(e.seeders, 5u);
    EXPECT_EQ(e.leechers, 7u);
    EXPECT_EQ(e.peers, 4u);  // counted before anything was skipped

    // A later failure keeps the last success's figures and leaves the queue alone.
    apply_announce_outcome(*t, URL, FAILED, now + 5s);
    EXPECT_EQ(e.status, "tracker timed out");
    EXPECT_EQ(e.seeders, 5u);
    EXPECT_EQ(e.leechers, 7u);
    EXPECT_EQ(e.peers, 4u);
    EXPECT_EQ(t->candidates.size(), 3u);

    // A reply without counts clears them.
    apply_announce_outcome(*t, URL, reply(900), now);
    EXPECT_EQ(e.status, "working");
    EXPECT_FALSE(e.seeders.has_value());
    EXPECT_FALSE(e.leechers.has_value());
    EXPECT_EQ(e.peers, 0u);
}

// Trackers list us among the peers: our own listening port on a loopback or local address is not
// queued; the same port elsewhere and other ports of this machine are.
TEST(AnnounceOutcome, OurOwnListeningAddressIsNeverQueued) {
    test::EngineOnRuntime e;
    e.engine.set_listen_port(6882);
    auto t = record(true, true);
    t->engine = &e.engine;
    t->peers.clear();
    const std::uint16_t ours = e.engine.listen_port();
    const std::uint16_t other = ours == 65535 ? 1 : ours + 1;
    const auto v6 = [](const char* a, std::uint16_t port) { return SocketAddr(asio::ip::make_address(a), port); };
    apply_announce_outcome(*t, URL,
                           reply(900, {v4("127.0.0.1", ours), v4("127.0.0.2", ours), v6("::1", ours),
                                       v6("::ffff:127.0.0.1", ours), v4("0.0.0.0", ours), v4("203.0.113.9", ours),
                                       v4("127.0.0.1", other)}),
                           ScaledClock::now());
    EXPECT_EQ(queued(*t), (std::vector<SocketAddr>{v4("203.0.113.9", ours), v4("127.0.0.1", other)}));
}

TEST(AnnounceOutcome, OnlyTheEntryWithExactlyThatUrlChanges) {
    auto t = record(false, false, {URL, URL + "/"});
    apply_announce_outcome(*t, URL + "/", Result<AnnounceResponse>(fail("tracker: banned")), ScaledClock::now());
    EXPECT_EQ(t->trackers[0].status, "not contacted");
    EXPECT_EQ(t->trackers[1].status, "tracker: banned");
    // A tracker the torrent no longer lists: its peers still count.
    apply_announce_outcome(*t, "http://gone/", reply(60, {v4("10.0.0.3", 3)}), ScaledClock::now());
    EXPECT_EQ(t->candidates.size(), 1u);
    EXPECT_EQ(t->trackers[0].status, "not contacted");
}

TEST(AnnounceOutcome, TheCandidateQueueStaysBounded) {
    auto t = record(true, true);
    std::vector<SocketAddr> many;
    for (unsigned i = 0; i < MAX_CANDIDATES + 500; ++i) {
        many.push_back(v4("10.0.0.1", static_cast<unsigned short>(1 + i)));
    }
    apply_announce_outcome(*t, URL, reply(60, many), ScaledClock::now());
    EXPECT_EQ(t->candidates.size(), MAX_CANDIDATES);
    EXPECT_EQ(t->trackers[0].peers, MAX_CANDIDATES + 500);
    // Taking from the front makes room again, and a taken address may be queued anew.
    const SocketAddr first = t->candidates.front();
    t->candidates.pop_front();
    apply_announce_outcome(*t, URL, reply(60, {first, v4("10.0.0.2", 1)}), ScaledClock::now());
    EXPECT_EQ(t->candidates.size(), MAX_CANDIDATES);
    EXPECT_TRUE(t->candidates.contains(first));
    EXPECT_FALSE(t->candidates.contains(v4("10.0.0.2", 1)));
}

// ---- the task, against scripted trackers --------------------------------------------------------

class AnnounceTaskTest : public testing::Test {
protected:
    void SetUp() override { ScaledClock::set_scale(20.0); }
    void TearDown() override {
        ScaledClock::set_scale(1.0);
    }

    static std::string url_of(const ScriptedHttpTracker& s) {
        return "http://127.0.0.1:" + std::to_string(s.port()) + "/announce";
    }
    Task start(const std::string& url, const SharedTorrent& t, std::optional<std::string_view> event = std::nullopt) {
        PeerId id{};
        id.fill('p');
        {
            std::lock_guard lk(t->mutex);
            t->peer_id = id;  // the run's, as the torrent task sets it
        }
        return rt.spawn(announce_task(url, t, 10, 20, 30, event, t->info_hash, id));
    }

    Runtime rt{2, 2};
    Engine engine{rt};
};

ScriptedHttpTracker::Reply http_reply(std::string body, Duration delay = Duration::zero()) {
    return {"HTTP/1.0 200 OK\r\n\r\n" + std::move(body), true, delay};
}

TEST_F(AnnounceTaskTest, AnnouncesWithThePortOfTheMomentItRuns) {
    ScriptedHttpTracker server([](const std::string&) {
        return http_reply("d8:intervali900e5:peers6:" + test::compact_peer(127, 0, 0, 1, 7000) + "e");
    });
    TorrentHandle h = register_torrent(engine, record(true, false, {url_of(server)}));
    engine.set_listen_port(7001);
    Task task = start(url_of(server), h.torrent, "started");
    ASSERT_TRUE(test::wait_until([&] { return task.is_finished(); }));
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_NE(server.requests()[0].find("&port=7001&uploaded=10&downloaded=20&left=30&compact=1&event=started "),
              std::string::npos)
        << server.requests()[0];
    std::lock_guard lk(h.torrent->mutex);
    EXPECT_EQ(h.torrent->trackers[0].status, "working");
    EXPECT_EQ(queued(*h.torrent), (std::vector<SocketAddr>{v4("127.0.0.1", 7000)}));
}

TEST_F(AnnounceTaskTest, ACancelledTaskChangesNothing) {
    ScaledClock::set_scale(1.0);
    ScriptedHttpTracker server([](const std::string&) {
        return ScriptedHttpTracker::Reply{"HTTP/1.0 200 OK\r\n\r\nd5:peers6:" + test::compact_peer(10, 0, 0, 1, 1) + "e",
                                          false};
    });
    TorrentHandle h = register_torrent(engine, record(true, true, {url_of(server)}));
    announce_all_now(*h.torrent);  // "started" to tell
    const Instant before = h.torrent->next_announce;
    const Instant due = h.torrent->trackers[0].schedule.due;
    Task task = start(url_of(server), h.torrent);
    ASSERT_TRUE(test::wait_until([&] { return server.requests().size() == 1; }));
    task.abort();
    ASSERT_TRUE(test::wait_until([&] { return task.is_finished(); }));
    std::lock_guard lk(h.torrent->mutex);
    EXPECT_EQ(h.torrent->trackers[0].status, "not contacted");
    EXPECT_TRUE(h.torrent->candidates.empty());
    EXPECT_EQ(h.torrent->next_announce, before);
    EXPECT_EQ(h.torrent->trackers[0].schedule.due, due);
    EXPECT_TRUE(h.torrent->trackers[0].schedule.started_pending);
}

// An answer that comes after its run has ended (the torrent paused and started again, with a new
// peer id) is dropped: the new run has "started" to tell, and its own schedule.
TEST_F(AnnounceTaskTest, AnAnswerForAnEndedRunChangesNothing) {
    ScriptedHttpTracker server([](const std::string&) {
        return http_reply("d8:intervali900e5:peers6:" + test::compact_peer(10, 0, 0, 1, 1) + "e", 1s);
    });
    TorrentHandle h = register_torrent(engine, record(true, true, {url_of(server)}));
    announce_all_now(*h.torrent);
    Task task = start(url_of(server), h.torrent, "started");
    ASSERT_TRUE(test::wait_until([&] { return server.requests().size() == 1; }));
    {
        std::lock_guard lk(h.torrent->mutex);
        h.torrent->peer_id.fill('q');  // a new run began meanwhile
    }
    ASSERT_TRUE(test::wait_until([&] { return task.is_finished(); }));
    std::lock_guard lk(h.torrent->mutex);
    EXPECT_EQ(h.torrent->trackers[0].status, "not contacted");
    EXPECT_TRUE(h.torrent->trackers[0].schedule.started_pending);
    EXPECT_EQ(h.torrent->trackers[0].schedule.due, Instant::min());
    EXPECT_TRUE(h.torrent->candidates.empty());
}

TEST_F(AnnounceTaskTest, FailuresBecomeTheTrackersStatus) {
    TorrentHandle h = register_torrent(engine, record(false, false, {"https://secure.example/announce", "udp://127.0.0.1"}));
    Task t1 = start("https://secure.example/announce", h.torrent);
    Task t2 = start("udp://127.0.0.1", h.torrent);
    ASSERT_TRUE(test::wait_until([&] { return t1.is_finished() && t2.is_finished(); }));
    std::lock_guard lk(h.torrent->mutex);
    EXPECT_EQ(h.torrent->trackers[0].status, "unsupported tracker scheme (https)");
    EXPECT_EQ(h.torrent->trackers[1].status, "UDP tracker URL has no port");
}

}  // namespace
}  // namespace qf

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

std::unique_ptr<Torrent> record(bool metadata, bool listed_peer, std::vector<std::string> trackers = {URL}) {
    auto t = new_torrent("t", test::unique_info_hash(), trackers, std::filesystem::temp_directory_path());
    if (metadata) t->metainfo = std::make_shared<const Metainfo>();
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

std::vector<SocketAddr> queued(const Torrent& t) { return {t.candidates.begin(), t.candidates.end()}; }

TEST(AnnounceOutcome, TheIntervalSetsTheNextBatchWithinItsBounds) {
    struct Case {
        bool metadata;
        bool listed;
        std::uint64_t interval;
        std::chrono::seconds delay;
    };
    const std::vector<Case> cases = {
        {true, true, 0, 60s},       {true, true, 30, 60s}, {true, true, 900, 900s},
        {true, true, 100000, 1800s}, {true, false, 900, 60s},       {false, true, 900, 60s},
        {true, true, ~std::uint64_t{0}, 1800s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.metadata << c.listed << " " << c.interval);
        auto t = record(c.metadata, c.listed);
        const Instant now = ScaledClock::now();
        t->next_announce = now;
        apply_announce_outcome(*t, URL, reply(c.interval), now);
        EXPECT_EQ(t->next_announce, now + c.delay);
    }
    // The next batch is only ever pushed later.
    auto t = record(true, true);
    const Instant now = ScaledClock::now();
    t->next_announce = now + 1000s;
    apply_announce_outcome(*t, URL, reply(900), now);
    EXPECT_EQ(t->next_announce, now + 1000s);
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

    // A later failure keeps the last success's figures and leaves queue and schedule alone.
    const Instant planned = t->next_announce;
    apply_announce_outcome(*t, URL, Result<AnnounceResponse>(fail("tracker timed out")), now + 5s);
    EXPECT_EQ(e.status, "tracker timed out");
    EXPECT_EQ(e.seeders, 5u);
    EXPECT_EQ(e.leechers, 7u);
    EXPECT_EQ(e.peers, 4u);
    EXPECT_EQ(t->next_announce, planned);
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

TEST_F(AnnounceTaskTest, TheSlowestSuccessfulTrackerSetsTheNextBatch) {
    ScriptedHttpTracker a([](const std::string&) { return http_reply("d8:intervali300ee", 5s); });
    ScriptedHttpTracker b([](const std::string&) { return http_reply("d8:intervali1200ee", 10s); });
    TorrentHandle h = register_torrent(engine, record(true, true, {url_of(a), url_of(b)}));
    const Instant start_time = ScaledClock::now();
    Task ta = start(url_of(a), h.torrent);
    Task tb = start(url_of(b), h.torrent);
    ASSERT_TRUE(test::wait_until([&] { return ta.is_finished() && tb.is_finished(); }));
    std::lock_guard lk(h.torrent->mutex);
    const double at = std::chrono::duration<double>(h.torrent->next_announce - start_time).count();
    EXPECT_GE(at, 1210.0);
    EXPECT_LT(at, 1240.0);
    EXPECT_EQ(h.torrent->trackers[0].status, "working");
    EXPECT_EQ(h.torrent->trackers[1].status, "working");
}

TEST_F(AnnounceTaskTest, ACancelledTaskChangesNothing) {
    ScaledClock::set_scale(1.0);
    ScriptedHttpTracker server([](const std::string&) {
        return ScriptedHttpTracker::Reply{"HTTP/1.0 200 OK\r\n\r\nd5:peers6:" + test::compact_peer(10, 0, 0, 1, 1) + "e",
                                          false};
    });
    TorrentHandle h = register_torrent(engine, record(true, true, {url_of(server)}));
    const Instant before = h.torrent->next_announce;
    Task task = start(url_of(server), h.torrent);
    ASSERT_TRUE(test::wait_until([&] { return server.requests().size() == 1; }));
    task.abort();
    ASSERT_TRUE(test::wait_until([&] { return task.is_finished(); }));
    std::lock_guard lk(h.torrent->mutex);
    EXPECT_EQ(h.torrent->trackers[0].status, "not contacted");
    EXPECT_TRUE(h.torrent->candidates.empty());
    EXPECT_EQ(h.torrent->next_announce, before);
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

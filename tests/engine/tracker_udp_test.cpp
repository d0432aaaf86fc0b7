#include <gtest/gtest.h>

#include "engine/tracker.hpp"
#include "engine/tracker_udp.hpp"
#include "tests/support/engine_support.hpp"
#include "tests/support/tracker_servers.hpp"

namespace qf {
namespace {

using namespace std::chrono_literals;
using test::ScriptedUdpTracker;
using Sends = std::vector<ScriptedUdpTracker::Send>;

AnnounceRequest sample_udp_request(std::optional<std::string> event = "started") {
    AnnounceRequest r;
    for (std::size_t i = 0; i < 20; ++i) {
        r.info_hash[i] = static_cast<std::uint8_t>(0xA0 + i);
        r.peer_id[i] = static_cast<std::uint8_t>('a' + i);
    }
    r.port = 51413;
    r.uploaded = 0x0102030405060708ull;
    r.downloaded = 77;
    r.left = 1000;
    r.event = std::move(event);
    return r;
}

PeerAddr peer(const char* ip, std::uint16_t port) { return PeerAddr(boost::asio::ip::make_address(ip), port); }

// Answers connect requests and announce requests the way a working tracker does; `announce_reply`
// builds the reply to an announce from its transaction id.
ScriptedUdpTracker::Script tracker_script(std::function<std::string(std::uint32_t)> announce_reply,
                                          Duration delay = Duration::zero()) {
    return [announce_reply, delay](const std::string& d, std::size_t) -> Sends {
        if (d.size() == 16 && test::udp_action(d) == 0) return {{delay, test::udp_connect_reply(test::udp_txid(d))}};
        if (d.size() == 98 && test::udp_action(d) == 1) return {{delay, announce_reply(test::udp_txid(d))}};
        return {};
    };
}

class TrackerUdp : public testing::Test {
protected:
    // 20 times real time: the first wait of 4 s takes 0.2 s, long enough for a loaded machine to
    // answer within it.
    void SetUp() override { ScaledClock::set_scale(20.0); }
    void TearDown() override { ScaledClock::set_scale(1.0); }

    Result<AnnounceResponse> run(const std::string& url, AnnounceRequest request = sample_udp_request()) {
        return test::block_on(rt, [&]() -> Awaitable<Result<AnnounceResponse>> {
            co_return co_await announce(url, request);
        });
    }
    static std::string url_of(const ScriptedUdpTracker& t) {
        return "udp://127.0.0.1:" + std::to_string(t.port()) + "/announce";
    }
    static double seconds_between(Instant a, Instant b) { return std::chrono::duration<double>(b - a).count(); }

    Runtime rt{2, 2};
};

TEST_F(TrackerUdp, ConnectsThenAnnounces) {
    ScriptedUdpTracker tracker(tracker_script([](std::uint32_t txid) {
        return test::udp_announce_reply(txid, 1800, 5, 7,
                                        test::compact_peer(127, 0, 0, 1, 6881) + test::compact_peer(10, 0, 0, 2, 6882) +
                                            "\x01\x02\x03");
    }));
    const AnnounceRequest req = sample_udp_request();
    auto r = run(url_of(tracker), req);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->interval, 1800u);
    EXPECT_EQ(r->incomplete, 5u);
    EXPECT_EQ(r->complete, 7u);
    EXPECT_EQ(r->peers, (std::vector<PeerAddr>{peer("127.0.0.1", 6881), peer("10.0.0.2", 6882)}));

    const auto got = tracker.received();
    ASSERT_EQ(got.size(), 2u);
    const std::string& connect = got[0].bytes;
    ASSERT_EQ(connect.size(), 16u);
    EXPECT_EQ(connect.substr(0, 12), std::string("\x00\x00\x04\x17\x27\x10\x19\x80\x00\x00\x00\x00", 12));
    const std::string& a = got[1].bytes;
    ASSERT_EQ(a.size(), 98u);
    EXPECT_EQ(test::read_be(a, 0, 8), 0x1122334455667788ull);  // the connection id, unchanged
    EXPECT_EQ(test::udp_action(a), 1u);
    EXPECT_NE(test::udp_txid(a), test::udp_txid(connect));  // drawn anew (equal once in 2^32 runs)
    EXPECT_EQ(a.substr(16, 20), std::string(reinterpret_cast<const char*>(req.info_hash.data()), 20));
    EXPECT_EQ(a.substr(36, 20), std::string(reinterpret_cast<const char*>(req.peer_id.data()), 20));
    EXPECT_EQ(test::read_be(a, 56, 8), 77u);
    EXPECT_EQ(test::read_be(a, 64, 8), 1000u);
    EXPECT_EQ(test::read_be(a, 72, 8), 0x0102030405060708ull);
    EXPECT_EQ(test::read_be(a, 80, 4), 2u);
    EXPECT_EQ(test::read_be(a, 84, 4), 0u);
    EXPECT_EQ(test::read_be(a, 92, 4), 0xFFFFFFFFu);
    EXPECT_EQ(test::read_be(a, 96, 2), 51413u);
}

TEST_F(TrackerUdp, SendsEachEventAsItsCode) {
    const std::vector<std::pair<std::optional<std::string>, std::uint32_t>> cases = {
        {std::nullopt, 0}, {"completed", 1}, {"started", 2}, {"stopped", 3}, {"paused", 0}};
    ScriptedUdpTracker tracker(tracker_script([](std::uint32_t txid) { return test::udp_announce_reply(txid, 0, 0, 0); }));
    for (const auto& [event, code] : cases) {
        auto r = run(url_of(tracker), sample_udp_request(event));
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(r->interval, 0u);
        EXPECT_EQ(test::read_be(tracker.received().back().bytes, 80, 4), code) << event.value_or("none");
    }
}

TEST_F(TrackerUdp, ReadsRepliesOfEverySize) {
    struct Case {
        std::string tail;  // bytes after the 20-byte header
        std::size_t peers;
    };
    for (const Case& c : std::vector<Case>{{"", 0}, {test::compact_peer(10, 0, 0, 1, 1) + "x", 1}}) {
        ScriptedUdpTracker tracker(
            tracker_script([&](std::uint32_t txid) { return test::udp_announce_reply(txid, 60, 1, 2, c.tail); }));
        auto r = run(url_of(tracker));
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(r->peers.size(), c.peers);
    }
    // A full buffer: 679 peers fit in 4096 bytes.
    std::string many;
    for (int i = 0; i < 679; ++i) many += test::compact_peer(10, 2, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i), 7);
    ScriptedUdpTracker full(tracker_script([&](std::uint32_t txid) { return test::udp_announce_reply(txid, 60, 1, 2, many); }));
    auto r = run(url_of(full));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->peers.size(), 679u);
}

TEST_F(TrackerUdp, ReportsTheTrackersAnswers) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {test::be_bytes(1, 4) + "TXID" + std::string(11, '\0'), "malformed UDP announce reply"},  // 19 bytes
        {test::be_bytes(3, 4) + "TXID" + "torrent not registered", "tracker: torrent not registered"},
        {test::be_bytes(3, 4) + "TXID" + "bad \xFF", "tracker: bad \xEF\xBF\xBD"},
        {test::be_bytes(3, 4) + "TXID", "tracker: "},
    };
    for (const auto& [reply, error] : cases) {
        ScriptedUdpTracker tracker(tracker_script([&reply = reply](std::uint32_t txid) {
            std::string d = reply;
            d.replace(4, 4, test::be_bytes(txid, 4));
            return d;
        }));
        auto r = run(url_of(tracker));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), error);
        EXPECT_EQ(tracker.received().size(), 2u);  // an answer ends the announce: no further attempt
    }
}

TEST_F(TrackerUdp, ASilentTrackerGetsThreeConnectRequests) {
    // Slower than the others: a loaded machine wakes timers late by a good many real milliseconds.
    ScaledClock::set_scale(10.0);
    ScriptedUdpTracker tracker([](const std::string&, std::size_t) { return Sends{}; });
    auto r = run(url_of(tracker));
    const Instant end = ScaledClock::now();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "UDP tracker did not respond");
    const auto got = tracker.received();
    ASSERT_EQ(got.size(), 3u);
    for (const auto& d : got) EXPECT_EQ(test::udp_action(d.bytes), 0u);
    // Sent at about 0, 4 and 12 seconds; the announce gives up at about 28.
    EXPECT_GE(seconds_between(got[0].at, got[1].at), 3.9);
    EXPECT_LT(seconds_between(got[0].at, got[1].at), 7.0);
    EXPECT_GE(seconds_between(got[1].at, got[2].at), 7.9);
    EXPECT_LT(seconds_between(got[1].at, got[2].at), 12.0);
    EXPECT_GE(seconds_between(got[0].at, end), 27.9);
    EXPECT_LT(seconds_between(got[0].at, end), 40.0);
}

TEST_F(TrackerUdp, ATrackerThatNeverAnswersTheAnnounceStartsOverWithConnect) {
    ScaledClock::set_scale(10.0);
    ScriptedUdpTracker tracker([](const std::string& d, std::size_t) -> Sends {
        if (test::udp_action(d) == 0) return {{Duration::zero(), test::udp_connect_reply(test::udp_txid(d))}};
        return {};
    });
    auto r = run(url_of(tracker));
    const Instant end = ScaledClock::now();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "UDP tracker did not respond");
    const auto got = tracker.received();
    ASSERT_EQ(got.size(), 6u);
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(test::udp_action(got[i].bytes), i % 2) << i;
    // Each announce wait (4, 8, 16 s) starts when the connect answer is in, here at once; only a
    // tracker that answers each connect at the last moment makes the whole take 56 s.
    const double total = seconds_between(tracker.received().front().at, end);
    EXPECT_GE(total, 27.9);
    EXPECT_LT(total, 42.0);  // far from 56, with room for a slow sanitizer build
}

TEST_F(TrackerUdp, AnErrorAnswerToConnectOnlyEndsTheAttempt) {
    // Real time: the right answer takes no time at all, while at a faster clock a busy machine could
    // let the first attempt's 4 s run out before the error answer is read.
    ScaledClock::set_scale(1.0);
    ScriptedUdpTracker tracker([](const std::string& d, std::size_t index) -> Sends {
        if (index == 0) return {{Duration::zero(), test::udp_error_reply(test::udp_txid(d), "busy")}};
        if (test::udp_action(d) == 0) return {{Duration::zero(), test::udp_connect_reply(test::udp_txid(d))}};
        return {{Duration::zero(), test::udp_announce_reply(test::udp_txid(d), 900, 0, 1)}};
    });
    auto r = run(url_of(tracker));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->interval, 900u);
    const auto got = tracker.received();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(test::udp_action(got[1].bytes), 0u);
    EXPECT_LT(seconds_between(got[0].at, got[1].at), 3.0);  // the next attempt starts at once, not after 4 s
}

// Datagrams that answer nothing we asked (another transaction, a reply too short, an unknown
// action, more than the buffer holds) are skipped, and the wait goes on for the real answer.
TEST_F(TrackerUdp, StrayDatagramsDoNotCostTheAttempt) {
    // Real time: the answer comes a moment after the strays, and the first wait's 4 s leave a busy
    // machine seconds to read it; a stray that ended the attempt would show at once as a resend.
    ScaledClock::set_scale(1.0);
    const auto strays = [](std::uint32_t txid) {
        return Sends{
            {Duration::zero(), test::udp_connect_reply(txid + 1)},
            {Duration::zero(), test::be_bytes(0, 4) + test::be_bytes(txid, 3)},
            {Duration::zero(), test::be_bytes(2, 4) + test::be_bytes(txid, 4) + std::string(12, '\0')},
            {Duration::zero(), test::be_bytes(1, 4) + test::be_bytes(txid, 4) + std::string(5000, '\0')},
        };
    };
    ScriptedUdpTracker tracker([&](const std::string& d, std::size_t) -> Sends {
        const std::uint32_t txid = test::udp_txid(d);
        Sends out = strays(txid);
        if (test::udp_action(d) == 0) {
            out.push_back({200ms, test::udp_connect_reply(txid)});
        } else {
            out.push_back({200ms, test::udp_announce_reply(txid, 300, 2, 3, test::compact_peer(10, 0, 0, 9, 9))});
        }
        return out;
    });
    auto r = run(url_of(tracker));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->peers, (std::vector<PeerAddr>{peer("10.0.0.9", 9)}));
    EXPECT_EQ(tracker.received().size(), 2u);  // one connect, one announce: no attempt was lost
}

// Every answer arrives 5 s late, after the first attempt's 4 s: the late answer to the first
// connect lands in the second attempt and must not end it.
TEST_F(TrackerUdp, ATrackerSlowerThanTheFirstWaitStillSucceeds) {
    ScaledClock::set_scale(8.0);  // 3 s of margin in each wait are 375 ms of real time
    ScriptedUdpTracker tracker(
        tracker_script([](std::uint32_t txid) { return test::udp_announce_reply(txid, 1200, 0, 0); }, 5s));
    auto r = run(url_of(tracker));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->interval, 1200u);
    EXPECT_EQ(tracker.received().size(), 3u);  // connect, connect, announce
}

TEST_F(TrackerUdp, RefusesUnusableUrls) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"udp://127.0.0.1/announce", "UDP tracker URL has no port"},
        {"udp://127.0.0.1:/announce", "UDP tracker URL has no port"},
        {"udp:///announce", "tracker URL has no host"},
        {"udp://:6969/announce", "empty host"},
        {"udp://127.0.0.1:70000", "invalid port number"},
        {"udp://[::1]:6969", "tracker has no IPv4 address"},
        {"udp://[::1:6969", "invalid IPv6 address"},
        {"udp://bad host:1", "invalid domain character"},
    };
    for (const auto& [url, error] : cases) {
        auto r = run(url);
        ASSERT_FALSE(r.ok()) << url;
        EXPECT_EQ(r.error(), error) << url;
    }
}

TEST_F(TrackerUdp, ResolvesHostNames) {
    ScriptedUdpTracker tracker(tracker_script([](std::uint32_t txid) { return test::udp_announce_reply(txid, 5, 0, 0); }));
    auto r = run("udp://localhost:" + std::to_string(tracker.port()));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->interval, 5u);
}

TEST_F(TrackerUdp, RefusedDatagramsEndEachAttemptAtOnce) {
    // Nothing listens: the port-unreachable answers make every receive fail, so the three attempts
    // are over long before their waits would be (the slow clock leaves a loaded machine seconds).
    ScaledClock::set_scale(2.0);
    const std::string url = "udp://127.0.0.1:" + std::to_string(test::unused_loopback_port(SOCK_DGRAM));
    auto [r, took] = test::block_on(rt, [&]() -> Awaitable<std::pair<Result<AnnounceResponse>, double>> {
        const AnnounceRequest req = sample_udp_request();
        const Instant start = ScaledClock::now();
        auto outcome = co_await announce(url, req);
        co_return std::pair(std::move(outcome), seconds_between(start, ScaledClock::now()));
    });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "UDP tracker did not respond");
    EXPECT_LT(took, 4.0);
}

TEST_F(TrackerUdp, CancellationClosesTheSocketAtOnce) {
    ScaledClock::set_scale(1.0);
    ScriptedUdpTracker tracker([](const std::string&, std::size_t) { return Sends{}; });
    const std::string url = url_of(tracker);
    Task t = rt.spawn([](std::string url) -> Awaitable<void> {
        const AnnounceRequest req = sample_udp_request();
        [[maybe_unused]] auto outcome = co_await announce(url, req);
    }(url));
    ASSERT_TRUE(test::wait_until([&] { return tracker.received().size() == 1; }));
    t.abort();
    EXPECT_TRUE(test::wait_until([&] { return t.is_finished(); }, std::chrono::milliseconds(2000)));
}

}  // namespace
}  // namespace qf

// Announces to a real tracker: opentracker from Debian, started on a free loopback port.
#include <algorithm>
#include <memory>

#include <gtest/gtest.h>

#include "engine/tracker.hpp"
#include "tests/engine/torrent_fixture.hpp"
#include "tests/support/engine_support.hpp"
#include "tests/support/opentracker.hpp"

namespace qf {
namespace {

using namespace std::chrono_literals;

// The tracker is started with a whitelist holding only this test's fresh info hash, and SetUp
// waits until it serves that hash, so the first announce does not race the tracker's start.
class OpentrackerTest : public testing::Test {
protected:
    // Our waits run ten times faster; a tracker on loopback answers within them all the same.
    void SetUp() override {
        ScaledClock::set_scale(10.0);
        if (!test::Opentracker::installed()) {
            GTEST_SKIP() << "opentracker is not installed (scripts/install-deps installs it)";
        }
        hash = test::unique_info_hash();
        tracker = test::Opentracker::start(dir.path(), {info_hash_hex(hash)});
        ASSERT_NE(tracker, nullptr) << "opentracker did not start";
        tracker->wait_serving(rt, hash);
    }
    void TearDown() override { ScaledClock::set_scale(1.0); }

    // block_on keeps the test thread waiting until the announce finishes, so the lambda's
    // reference captures of url and request stay valid.
    Result<AnnounceResponse> run(const std::string& url, const AnnounceRequest& request) {
        return test::block_on(rt, [&]() -> Awaitable<Result<AnnounceResponse>> {
            co_return co_await announce(url, request);
        });
    }
    // Every byte of the peer id is `id`, so 'L' and 'S' are two distinct peers and a repeated 'L'
    // re-announces the same one; left = 0 makes the peer a seeder.
    AnnounceRequest request(char id, std::uint16_t port, std::uint64_t left, std::optional<std::string> event) const {
        AnnounceRequest r;
        r.info_hash = hash;
        r.peer_id.fill(static_cast<std::uint8_t>(id));
        r.port = port;
        r.left = left;
        r.event = std::move(event);
        return r;
    }
    std::string http_url() const { return tracker->http_url(); }
    std::string udp_url() const { return tracker->udp_url(); }

    test::TempDir dir;
    InfoHash hash{};
    std::unique_ptr<test::Opentracker> tracker;
    Runtime rt{2, 2};
};

bool lists(const AnnounceResponse& r, std::uint16_t port) {
    return std::any_of(r.peers.begin(), r.peers.end(), [&](const PeerAddr& p) {
        return p.address() == boost::asio::ip::make_address("127.0.0.1") && p.port() == port;
    });
}

TEST_F(OpentrackerTest, PeersAnnouncedOverHttpAndUdpFindEachOther) {
    // A leecher over HTTP, then a seeder over UDP, then the leecher again over HTTP.
    auto first = run(http_url(), request('L', 6881, 1000, "started"));
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_GT(first->interval, 0u);
    EXPECT_TRUE(first->complete.has_value());
    EXPECT_TRUE(first->incomplete.has_value());

    auto seeder = run(udp_url(), request('S', 6882, 0, "started"));
    ASSERT_TRUE(seeder.ok()) << seeder.error();
    EXPECT_GT(seeder->interval, 0u);
    // The seeder's reply must already list the leecher that announced over HTTP, so both
    // transports share one swarm.
    EXPECT_TRUE(lists(*seeder, 6881));
    EXPECT_GE(seeder->complete.value_or(0), 1u);
    EXPECT_GE(seeder->incomplete.value_or(0), 1u);

    auto again = run(http_url(), request('L', 6881, 1000, std::nullopt));
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_TRUE(lists(*again, 6882));
    // At this point the swarm is exactly one seeder ('S', left 0) and one leecher ('L', left
    // 1000).
    EXPECT_EQ(again->complete, 1u);
    EXPECT_EQ(again->incomplete, 1u);

    auto done = run(udp_url(), request('L', 6881, 0, "completed"));
    ASSERT_TRUE(done.ok()) << done.error();
    // 'L' now reports completed with left 0, so both peers count as complete: 1 + 1 = 2.
    EXPECT_EQ(done->complete, 2u);
}

TEST_F(OpentrackerTest, ATorrentOffTheWhitelistIsRefused) {
    AnnounceRequest other = request('X', 6883, 5, "started");
    // A second fresh hash is not on the whitelist given at start.
    other.info_hash = test::unique_info_hash();
    auto http = run(http_url(), other);
    ASSERT_FALSE(http.ok());
    // The refusal comes back as the "tracker: " prefix followed by a non-empty reason.
    EXPECT_TRUE(http.error().starts_with("tracker: ")) << http.error();
    EXPECT_GT(http.error().size(), std::string("tracker: ").size());
    // Over UDP it answers with the bare 8-byte head of an announce reply.
    auto udp = run(udp_url(), other);
    ASSERT_FALSE(udp.ok());
    EXPECT_EQ(udp.error(), "malformed UDP announce reply");
}

}  // namespace
}  // namespace qf

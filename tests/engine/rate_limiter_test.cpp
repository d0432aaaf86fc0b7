#include "engine/rate_limiter.hpp"

#include <atomic>
#include <vector>

#include <gtest/gtest.h>

#include "engine/engine.hpp"

#include "support/engine_support.hpp"

namespace qf {
namespace {

using namespace std::chrono_literals;
using test::block_on;
using test::wait_until;

double seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

class RateLimiterTest : public testing::Test {
protected:
    void TearDown() override { ScaledClock::set_scale(1.0); }
    Runtime rt{4, 1};
};

TEST_F(RateLimiterTest, UnlimitedNeverWaits) {
    ScaledClock::set_scale(1.0);
    RateLimiter limiter;
    const auto start = std::chrono::steady_clock::now();
    block_on(rt, [&]() -> Awaitable<void> {
        for (int i = 0; i < 100; ++i) co_await limiter.acquire(std::uint64_t{1} << 40);
    });
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_EQ(limiter.reserve(std::uint64_t{1} << 50).wait(), Duration::zero());
}

// Takes n bytes that may pass at once (the first request into an empty bucket always may).
void take_now(RateLimiter& limiter, std::uint64_t n) {
    auto r = limiter.reserve(n);
    ASSERT_EQ(r.wait(), Duration::zero());
    r.take();
}

// Waiters of the given sizes loop on one limiter for `span` of scaled time; what they were granted
// must match the rate, and every waiter gets its turns, the ones larger than the bucket included.
TEST_F(RateLimiterTest, AchievedRateMatchesTheLimitForAnyMixOfRequestSizes) {
    const struct {
        const char* name;
        std::uint64_t rate;
        std::vector<std::uint64_t> sizes;
    } cases[] = {
        {"one request twice the bucket", 64 * 1024, {128 * 1024}},
        {"large request among small ones", 64 * 1024, {16384, 16384, 16384, 128 * 1024}},
        {"many block-sized requests", 1024 * 1024, std::vector<std::uint64_t>(8, 16384)},
        {"odd sizes", 10000, {1, 777, 25000}},
    };
    // A bucket holds one second of tokens: at scale 5 a waiter may wake 200 ms of real time late
    // without the bucket overflowing, which a busy machine can do.
    ScaledClock::set_scale(5.0);
    // Long enough for a dozen rounds of the largest mix: a waiter that a busy machine wakes late for
    // a while loses a few of them, one that is starved loses all.
    const Duration span = 30s;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RateLimiter limiter;
        limiter.set_rate(c.rate);
        const Instant start = ScaledClock::now();
        const Instant end = start + span;
        std::vector<std::atomic<std::uint64_t>> granted(c.sizes.size());
        std::vector<std::atomic<int>> turns(c.sizes.size());
        std::atomic<int> running{static_cast<int>(c.sizes.size())};
        for (std::size_t i = 0; i < c.sizes.size(); ++i) {
            rt.spawn([](RateLimiter& l, std::uint64_t n, Instant end, std::atomic<std::uint64_t>& g,
                        std::atomic<int>& t, std::atomic<int>& r) -> Awaitable<void> {
                for (;;) {
                    co_await l.acquire(n);
                    if (ScaledClock::now() > end) break;
                    g += n;
                    ++t;
                }
                --r;
            }(limiter, c.sizes[i], end, granted[i], turns[i], running));
        }
        ASSERT_TRUE(wait_until([&] { return running.load() == 0; }, 30s));
        std::uint64_t total = 0, largest = 0, round = 0;
        for (std::size_t i = 0; i < c.sizes.size(); ++i) {
            total += granted[i];
            largest = std::max(largest, c.sizes[i]);
            round += c.sizes[i];
        }
        // Taking turns, each waiter passes once per round of everyone's requests. Timer lateness can
        // cost a waiter a few turns (seen on 2 busy cores: 3 of 4 lost in a shorter span), never
        // most of a dozen.
        const double rounds = static_cast<double>(c.rate) * seconds(span) / static_cast<double>(round);
        for (std::size_t i = 0; i < c.sizes.size(); ++i) {
            EXPECT_GE(turns[i].load(), rounds / 3) << "waiter " << i << " of " << c.sizes[i] << " bytes";
        }
        // A fresh bucket is empty; at most one request runs ahead into debt.
        const double expected = static_cast<double>(c.rate) * seconds(span);
        EXPECT_LE(static_cast<double>(total), expected + static_cast<double>(largest));
        EXPECT_GE(static_cast<double>(total), 0.9 * expected - static_cast<double>(largest));
    }
}

TEST_F(RateLimiterTest, IdleBucketHoldsAtMostOneSecondOfTokens) {
    ScaledClock::set_scale(1000.0);
    RateLimiter limiter;
    limiter.set_rate(1024 * 1024);
    std::this_thread::sleep_for(60ms);  // a minute of scaled time
    ScaledClock::set_scale(1.0);        // so that a stall of the loop below adds next to nothing
    int granted = 0;
    for (;;) {
        auto r = limiter.reserve(65536);
        if (r.wait() > Duration::zero()) break;
        r.take();
        ++granted;
    }
    // 16 blocks empty the full bucket; the 17th is let through into debt.
    EXPECT_GE(granted, 16);
    EXPECT_LE(granted, 17);
}

// Places in line are kept in order; a place given up costs those behind it nothing and lets
// nobody ahead of it pass sooner.
TEST_F(RateLimiterTest, ReservationsWaitInLineAndAGivenUpPlaceOnlyHelpsThoseBehindIt) {
    // A slow clock: the 100 ms of scaled slack below are a real second for a busy machine.
    ScaledClock::set_scale(0.1);
    RateLimiter limiter;
    limiter.set_rate(1000);
    take_now(limiter, 10000);  // ten seconds of debt
    auto ahead = limiter.reserve(1000);
    auto dropped = limiter.reserve(5000);
    auto behind = limiter.reserve(1);
    const auto near = [](Duration got, Duration want) { return got <= want && got > want - 100ms; };
    EXPECT_TRUE(near(ahead.wait(), 10s)) << ahead.wait().count();
    EXPECT_TRUE(near(dropped.wait(), 11s)) << dropped.wait().count();
    EXPECT_TRUE(near(behind.wait(), 16s)) << behind.wait().count();
    dropped = RateLimiter::Reservation();
    EXPECT_TRUE(near(ahead.wait(), 10s)) << ahead.wait().count();
    EXPECT_TRUE(near(behind.wait(), 11s)) << behind.wait().count();
    auto latest = limiter.reserve(1);
    EXPECT_TRUE(near(latest.wait(), 11001ms)) << latest.wait().count();
}

// An aborted acquire gives its place up the same way.
TEST_F(RateLimiterTest, AbortedAcquireGivesItsBytesBack) {
    // The dropped request is far larger than the line ahead of it: the one behind it passes once
    // the first 5000 bytes are paid (5 s), never after the dropped bytes (1000 s more). That holds
    // only while the dropped request still waits when it is aborted: a machine so busy that it
    // lines up after the first 5000 bytes were paid lets it pass at once, with nothing to give
    // back, and the round is tried again.
    ScaledClock::set_scale(1.0);
    for (int round = 0;; ++round) {
        ASSERT_LT(round, 5) << "the dropped request never lined up before the bytes ahead of it were paid";
        RateLimiter limiter;
        limiter.set_rate(1000);
        const Instant start = ScaledClock::now();
        take_now(limiter, 5000);
        // When, counted from the start, the line as it stands now ends (an empty place joins nothing).
        const auto line_ends = [&] { return ScaledClock::now() + limiter.reserve(0).wait() - start; };
        std::atomic<bool> done{false};
        Instant passed{};
        Task dropped = rt.spawn([](RateLimiter& l) -> Awaitable<void> { co_await l.acquire(1'000'000); }(limiter));
        Task behind;
        // Neither task outlives the limiter, whatever ends the round.
        const auto end_tasks = [&] {
            dropped.abort();
            behind.abort();
            EXPECT_TRUE(wait_until([&] { return dropped.is_finished() && behind.is_finished(); }));
        };
        if (!wait_until([&] { return line_ends() > 1000s; })) {  // its place is taken before the next one's
            end_tasks();
            FAIL() << "the dropped request never lined up";
        }
        behind = rt.spawn([](RateLimiter& l, std::atomic<bool>& d, Instant& at) -> Awaitable<void> {
            co_await l.acquire(1);
            at = ScaledClock::now();
            d = true;
        }(limiter, done, passed));
        if (!wait_until([&] { return line_ends() > 1005s + 500us; })) {  // and the 1 byte behind it
            end_tasks();
            FAIL() << "the request behind never lined up";
        }
        // Aborted well before the 5000 bytes ahead are paid, it still waits.
        const bool waiting = ScaledClock::now() - start < 4s && !dropped.is_finished();
        dropped.abort();
        if (!waiting) {
            end_tasks();
            continue;
        }
        // The waiter looks at its place again at least once a second.
        const bool passed_in_time = wait_until([&] { return done.load(); }, 120s);
        end_tasks();
        ASSERT_TRUE(passed_in_time) << "it waits for the dropped bytes";
        // Not before the first 5000 bytes. A timer may fire a fraction of a millisecond early once its
        // scaled deadline is turned into real time.
        EXPECT_GE(passed - start, 5s - 1ms);
        return;
    }
}

// A sleeping waiter looks at the rate again within a second of scaled time.
TEST_F(RateLimiterTest, RateChangeReachesWaitersThatAreAlreadyAsleep) {
    const struct {
        std::uint64_t new_rate;
        Duration within;
    } cases[] = {{0, 2s}, {1024 * 1024, 3s}};
    // The waiter wakes within a scaled second; the second to spare is half a real one.
    ScaledClock::set_scale(2.0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.new_rate);
        RateLimiter limiter;
        limiter.set_rate(1);
        take_now(limiter, 1024 * 1024);  // about twelve days of debt
        std::atomic<bool> done{false};
        Task waiter = rt.spawn([](RateLimiter& l, std::atomic<bool>& d) -> Awaitable<void> {
            co_await l.acquire(100);
            d = true;
        }(limiter, done));
        std::this_thread::sleep_for(300ms);  // asleep by then, whatever the load
        EXPECT_FALSE(done.load());
        const Instant changed = ScaledClock::now();
        limiter.set_rate(c.new_rate);
        ASSERT_TRUE(wait_until([&] { return done.load(); }));
        EXPECT_LE(ScaledClock::now() - changed, c.within);
    }
}

TEST_F(RateLimiterTest, MaxPeersSettingIsClampedToOneThroughFiveHundred) {
    Engine engine(rt);
    EXPECT_EQ(engine.max_peers_per_torrent(), 40u);
    const struct {
        std::uint64_t setting, stored;
    } cases[] = {{0, 1}, {1, 1}, {40, 40}, {500, 500}, {1000, 500}};
    for (const auto& c : cases) {
        engine.set_max_peers_per_torrent(c.setting);
        EXPECT_EQ(engine.max_peers_per_torrent(), c.stored) << c.setting;
    }
}

}  // namespace
}  // namespace qf

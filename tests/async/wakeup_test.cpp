#include "async/wakeup.hpp"
#include "support/async_support.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace qf {
namespace {

using namespace std::chrono_literals;
using test::block_on;

// How long a wait that should end at once may take before the test calls the notification lost:
// long enough for any busy machine, short beside a wait that never ends.
constexpr auto SEEN_WITHIN = 10s;

// Whatever the last wait did (nothing, ran out, lost a race, was aborted), a notification that comes
// before the next wait ends that wait at once.
TEST(WakeupTest, ANotificationBetweenWaitsEndsTheNextWait) {
    using namespace asio::experimental::awaitable_operators;
    struct Case {
        const char* what;
        std::function<void(Runtime&, Wakeup&)> before;
    };
    const std::vector<Case> cases = {
        {"no wait before", [](Runtime&, Wakeup&) {}},
        {"a wait that ran out",
         [](Runtime& rt, Wakeup& w) {
             block_on(rt, [&]() -> Awaitable<void> { co_await w.wait_until(ScaledClock::now() + 1ms); });
         }},
        {"a wait that lost a race to a sleep",
         [](Runtime& rt, Wakeup& w) {
             block_on(rt, [&]() -> Awaitable<void> { (void)co_await (w.wait_until(Instant::max()) || sleep_for(1ms)); });
         }},
        {"a wait whose task was aborted",
         [](Runtime& rt, Wakeup& w) {
             Task waiter = rt.spawn(w.wait_until(Instant::max()));
             std::this_thread::sleep_for(5ms);
             waiter.abort();
             ASSERT_TRUE(test::wait_until([&] { return waiter.is_finished(); }));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Runtime rt{2, 1};
        Wakeup w(rt.executor());
        c.before(rt, w);
        w.notify();
        Task waiter = rt.spawn(w.wait_until(Instant::max()));
        EXPECT_TRUE(test::wait_until([&] { return waiter.is_finished(); }, SEEN_WITHIN));
        waiter.abort();
    }
}

TEST(WakeupTest, NotificationsBeforeAWaitCountAsOne) {
    Runtime rt{2, 1};
    Wakeup w(rt.executor());
    for (int i = 0; i < 3; ++i) w.notify();
    block_on(rt, [&]() -> Awaitable<void> { co_await w.wait_until(Instant::max()); });
    const Instant deadline = ScaledClock::now() + 20ms;
    block_on(rt, [&]() -> Awaitable<void> { co_await w.wait_until(deadline); });
    EXPECT_GE(ScaledClock::now(), deadline);
}

// One waiter at a time: of two tasks that wait at once, one is refused with an error in its own
// task, and the other's wait is left as it was: a notification still ends it, and a wait after it
// works as before.
TEST(WakeupTest, ASecondWaitUnderWayIsRefusedAndTheFirstStillWakes) {
    Runtime rt{2, 1};
    Wakeup w(rt.executor());
    std::atomic<int> woke{0};
    std::atomic<int> refused{0};
    std::string why;
    auto waiter = [](Wakeup& w, std::atomic<int>& woke, std::atomic<int>& refused, std::string& why) -> Awaitable<void> {
        try {
            co_await w.wait_until(Instant::max());
            woke.fetch_add(1);
        } catch (const std::logic_error& e) {
            why = e.what();
            refused.fetch_add(1);
        }
    };
    Task a = rt.spawn(waiter(w, woke, refused, why));
    Task b = rt.spawn(waiter(w, woke, refused, why));
    ASSERT_TRUE(test::wait_until([&] { return refused.load() == 1; }, SEEN_WITHIN));
    EXPECT_EQ(why, "Wakeup: a second task waits while another's wait is under way");
    // The refused wait left the other armed: nothing wakes it but a notification.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(woke.load(), 0);
    w.notify();
    EXPECT_TRUE(test::wait_until([&] { return woke.load() == 1; }, SEEN_WITHIN)) << "the first wait slept on";
    EXPECT_TRUE(test::wait_until([&] { return a.is_finished() && b.is_finished(); }, SEEN_WITHIN));
    EXPECT_EQ(refused.load(), 1);
    // Once it ended, the next wait is the one waiter again.
    w.notify();
    block_on(rt, [&]() -> Awaitable<void> { co_await w.wait_until(Instant::max()); });
}

// A waiter that looks at a count under a lock and then sleeps, now until a near deadline, now for
// good, against a thread that raises the count and notifies: each raise is seen, whenever it falls.
TEST(WakeupTest, NoNotificationIsLostWhileWaitsRunOutAndBegin) {
    Runtime rt{4, 1};
    Wakeup w(rt.executor());
    std::mutex m;
    std::uint64_t raised = 0;
    std::uint64_t seen = 0;
    Task waiter = rt.spawn([](Wakeup& w, std::mutex& m, const std::uint64_t& raised,
                              std::uint64_t& seen) -> Awaitable<void> {
        for (std::uint64_t round = 0;; ++round) {
            {
                std::lock_guard lk(m);
                seen = raised;
            }
            // Short waits run out while notifications come; the waits for good then depend on them.
            co_await w.wait_until(round % 2 == 0 ? Instant::max() : ScaledClock::now() + std::chrono::microseconds(round % 97));
        }
    }(w, m, raised, seen));
    for (int i = 0; i < 3000; ++i) {
        {
            std::lock_guard lk(m);
            ++raised;
            w.notify();
        }
        if (i % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(i % 50));
        ASSERT_TRUE(test::wait_until(
            [&] {
                std::lock_guard lk(m);
                return seen == raised;
            },
            SEEN_WITHIN, 0ms))
            << "raise " << i << " was not seen";
    }
    waiter.abort();
}

}  // namespace
}  // namespace qf

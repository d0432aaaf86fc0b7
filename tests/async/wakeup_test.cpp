#include "async/wakeup.hpp"
#include "support/async_support.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <functional>
#include <mutex>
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

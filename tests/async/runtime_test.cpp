#include "async/runtime.hpp"
#include "support/async_support.hpp"

#include <boost/asio/detached.hpp>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace qf {
namespace {

using namespace std::chrono_literals;

using test::block_on;
using test::wait_until;

class RuntimeTest : public testing::Test {
protected:
    void SetUp() override { ScaledClock::set_scale(1000.0); }
    void TearDown() override { ScaledClock::set_scale(1.0); }
    Runtime rt{2, 2};
};

TEST_F(RuntimeTest, ScaledSleepAdvancesScaledClock) {
    const auto real_start = std::chrono::steady_clock::now();
    const Instant start = ScaledClock::now();
    block_on(rt, []() -> Awaitable<void> { co_await sleep_for(10s); });
    EXPECT_GE(ScaledClock::now() - start, 10s);
    EXPECT_LT(std::chrono::steady_clock::now() - real_start, 2s);
}

// The marks periodic waits end on: strictly after the given time, on whole steps from the epoch.
TEST(ScaledClockTest, NextMarkIsTheFirstWholeStepAfter) {
    struct Case {
        std::chrono::nanoseconds at;
        Duration step;
        std::chrono::nanoseconds mark;
    };
    const std::vector<Case> cases = {
        {0s, 1s, 1s},
        {1ns, 1s, 1s},
        {999'999'999ns, 1s, 1s},
        {1s, 1s, 2s},  // on a mark: the next one, so that a loop never waits for nothing
        {61s + 5ms, 60s, 120s},
        {7500ms, 500ms, 8s},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(next_mark(Instant(c.at), c.step).time_since_epoch(), c.mark) << c.at.count() << " " << c.step.count();
    }
}

// Readers on other threads see one consistent state at every moment: a half-made rebase would show
// up as the clock jumping ahead and then back.
TEST(ScaledClockTest, ReadersNeverSeeTheClockGoBackWhileTheScaleChanges) {
    std::atomic<bool> stop{false};
    std::atomic<int> backwards{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&] {
            Instant last = ScaledClock::now();
            while (!stop.load()) {
                const Instant now = ScaledClock::now();
                if (now < last) backwards.fetch_add(1);
                last = now;
            }
        });
    }
    for (int i = 0; i < 20000; ++i) ScaledClock::set_scale(i % 2 == 0 ? 1000.0 : 0.5);
    stop.store(true);
    for (auto& r : readers) r.join();
    ScaledClock::set_scale(1.0);
    EXPECT_EQ(backwards.load(), 0);
}

TEST_F(RuntimeTest, AbortStopsTaskAtItsNextWaitAndRunsDestructors) {
    auto flag = std::make_shared<std::atomic<int>>(0);
    struct Guard {
        std::shared_ptr<std::atomic<int>> f;
        ~Guard() { f->store(2); }
    };
    Task t = rt.spawn([](std::shared_ptr<std::atomic<int>> f) -> Awaitable<void> {
        Guard g{f};
        f->store(1);
        co_await sleep_for(24h);
        f->store(3);  // never reached
    }(flag));
    ASSERT_TRUE(wait_until([&] { return flag->load() == 1; }));
    EXPECT_FALSE(t.is_finished());
    t.abort();
    ASSERT_TRUE(wait_until([&] { return t.is_finished(); }));
    EXPECT_EQ(flag->load(), 2);
    EXPECT_TRUE(wait_until([&] { return rt.live_tasks() == 0; }));
}

TEST_F(RuntimeTest, AbortRightAfterSpawnAndBusyTaskStopAtNextSuspension) {
    std::atomic<int> steps{0};
    Task t = rt.spawn([](std::atomic<int>& steps) -> Awaitable<void> {
        for (;;) {
            ++steps;
            co_await yield_now();
        }
    }(steps));
    t.abort();
    ASSERT_TRUE(wait_until([&] { return t.is_finished(); }));
    const int seen = steps.load();
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(steps.load(), seen);
}

TEST_F(RuntimeTest, DroppingATaskSetAbortsItsMembersButDroppingAHandleDetaches) {
    std::atomic<bool> detached_done{false};
    Task detached;
    std::vector<Task> members;
    {
        TaskSet set;
        for (int i = 0; i < 3; ++i) {
            Task t = rt.spawn([]() -> Awaitable<void> { co_await sleep_for(24h); }());
            members.push_back(t);
            set.add(t);
        }
        detached = rt.spawn([](std::atomic<bool>& d) -> Awaitable<void> {
            co_await sleep_for(50ms);
            d = true;
        }(detached_done));
    }
    for (auto& t : members) EXPECT_TRUE(wait_until([&] { return t.is_finished(); }));
    detached = Task();
    EXPECT_TRUE(wait_until([&] { return detached_done.load(); }));
}

TEST_F(RuntimeTest, TaskSetCollectsFinishedMembers) {
    TaskSet set;
    set.add(rt.spawn([]() -> Awaitable<void> { co_return; }()));
    set.add(rt.spawn([]() -> Awaitable<void> { co_await sleep_for(24h); }()));
    ASSERT_TRUE(wait_until([&] {
        set.collect_finished();
        return set.size() == 1;
    }));
}

TEST_F(RuntimeTest, RunBlockingReturnsValuesAndRethrows) {
    block_on(rt, [&pool = rt.blocking_pool()]() -> Awaitable<void> {
        const auto caller = std::this_thread::get_id();
        auto [value, thread] = co_await run_blocking_on(pool, [] { return std::pair(42, std::this_thread::get_id()); });
        EXPECT_EQ(value, 42);
        EXPECT_NE(thread, caller);
        co_await run_blocking_on(pool, [] {});
        bool thrown = false;
        try {
            co_await run_blocking_on(pool, []() -> int { throw std::runtime_error("disk on fire"); });
        } catch (const std::runtime_error& e) {
            thrown = std::string(e.what()) == "disk on fire";
        }
        EXPECT_TRUE(thrown);
    });
}

TEST_F(RuntimeTest, CancellingAWaitOnABlockingJobReturnsAtOnceAndDropsItsResult) {
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<bool> job_finished{false};
    std::atomic<bool> after_wait{false};
    Task t = rt.spawn([](asio::thread_pool& pool, std::shared_future<void> r, std::atomic<bool>& jf,
                         std::atomic<bool>& aw) -> Awaitable<void> {
        // Named: see "g++ 12 and co_await temporaries" in async/runtime.hpp.
        auto job = [r, &jf] {
            r.wait();
            jf = true;
            return 1;
        };
        co_await run_blocking_on(pool, std::move(job));
        aw = true;
    }(rt.blocking_pool(), released, job_finished, after_wait));
    std::this_thread::sleep_for(20ms);
    t.abort();
    ASSERT_TRUE(wait_until([&] { return t.is_finished(); }));
    EXPECT_FALSE(job_finished.load());
    release.set_value();
    ASSERT_TRUE(wait_until([&] { return job_finished.load(); }));
    std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(after_wait.load());
}

TEST_F(RuntimeTest, JoinWaitsForAnotherTask) {
    std::atomic<int> order{0};
    Task worker = rt.spawn([](std::atomic<int>& o) -> Awaitable<void> {
        co_await sleep_for(100ms);
        o = 1;
    }(order));
    block_on(rt, [worker, &order]() -> Awaitable<void> {
        co_await worker.join();
        EXPECT_EQ(order.load(), 1);
    });
}

// A join made from the runtime's plain executor (no strand), where the task may finish on another
// thread before the join's wait has begun: every join still returns. Many short tasks from several
// joiners at once, since the early finish is a race.
TEST_F(RuntimeTest, JoinsFromAnExecutorWithoutAStrandAllReturn) {
    constexpr int JOINERS = 4;
    constexpr int JOINS = 5000;
    std::atomic<int> joined{0};
    for (int j = 0; j < JOINERS; ++j) {
        asio::co_spawn(rt.executor(), [](Runtime& rt, std::atomic<int>& joined) -> Awaitable<void> {
            for (int i = 0; i < JOINS; ++i) {
                Task t = rt.spawn([]() -> Awaitable<void> { co_return; }());
                co_await t.join();
                joined.fetch_add(1);
            }
        }(rt, joined), asio::detached);
    }
    EXPECT_TRUE(wait_until([&] { return joined.load() == JOINERS * JOINS; }, 60s))
        << joined.load() << " of " << JOINERS * JOINS << " joins returned";
}

TEST(RuntimeShutdown, CancelsTasksThatAreStillRunning) {
    auto alive = std::make_shared<int>(0);
    std::weak_ptr<int> watch = alive;
    {
        Runtime rt(2, 1);
        rt.spawn([](std::shared_ptr<int>) -> Awaitable<void> { co_await sleep_for(24h); }(std::move(alive)));
    }
    EXPECT_TRUE(watch.expired());
}

// A task that, while being cancelled at shutdown, starts more work through the free spawn()
// still finds its runtime, and what it started is cancelled too instead of outliving it.
TEST(RuntimeShutdown, WorkStartedByACancelledTaskFindsItsRuntimeAndIsCancelled) {
    auto alive = std::make_shared<int>(0);
    std::weak_ptr<int> watch = alive;
    std::atomic<bool> started_more{false};
    {
        Runtime rt(2, 1);
        auto first = [](std::shared_ptr<int> keep, std::atomic<bool>& started_more) -> Awaitable<void> {
            try {
                co_await sleep_for(24h);
            } catch (...) {
            }
            spawn([](std::shared_ptr<int>) -> Awaitable<void> { co_await sleep_for(24h); }(std::move(keep)));
            started_more = true;
        };
        rt.spawn(first(std::move(alive), started_more));
    }
    EXPECT_TRUE(started_more.load());
    EXPECT_TRUE(watch.expired());
}

// A job on a pool the runtime does not own (the host-name lookups) hands its result over while
// the runtime that awaited it is torn down at once: the shutdown waits until the other thread is
// out of the runtime's queues. A race, so it is run many times: without the wait, ThreadSanitizer
// on a busy machine reports the pool thread locking the strand service's destroyed mutex.
TEST(RuntimeShutdown, WaitsForAHandOverFromAnotherPool) {
    asio::thread_pool foreign(2);
    for (int i = 0; i < 200; ++i) {
        Runtime rt(1, 1);
        const int got = block_on(rt, [&foreign, i]() -> Awaitable<int> {
            co_return co_await run_blocking_on(foreign, [i] { return i; });
        });
        ASSERT_EQ(got, i);
    }
    foreign.join();
}

}  // namespace
}  // namespace qf

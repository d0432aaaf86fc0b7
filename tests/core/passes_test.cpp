// Waiting for the driver's passes: every waiter goes on after a pass, on the passing thread when
// it can, and a cancelled or shut-down wait ends without one.
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/passes.hpp"
#include "tests/support/engine_support.hpp"

namespace qf {
namespace {

// What one waiting task saw: the thread it went on on after each pass, and how it ended.
struct Looks {
    std::mutex m;
    std::vector<std::thread::id> threads;
    bool cancelled = false;
    bool done = false;

    std::size_t count() {
        std::lock_guard lk(m);
        return threads.size();
    }
    bool ended() {
        std::lock_guard lk(m);
        return done;
    }
};

Awaitable<void> look_after_passes(DriverPasses& passes, std::shared_ptr<Looks> looks, int times) {
    bool cancelled = false;
    try {
        for (int i = 0; i < times; ++i) {
            co_await passes.next();
            std::lock_guard lk(looks->m);
            looks->threads.push_back(std::this_thread::get_id());
        }
    } catch (...) {
        cancelled = is_cancellation(std::current_exception());
    }
    std::lock_guard lk(looks->m);
    looks->cancelled = cancelled;
    looks->done = true;
}

TEST(DriverPasses, EveryWaiterGoesOnAfterAPassOnThePassingThread) {
    Runtime rt(4);
    DriverPasses passes;
    std::vector<std::shared_ptr<Looks>> all;
    for (int i = 0; i < 3; ++i) {
        all.push_back(std::make_shared<Looks>());
        rt.spawn(look_after_passes(passes, all.back(), 2));
    }
    ASSERT_TRUE(test::wait_until([&] { return passes.waiting() == 3; }));

    // A pass on a worker: every waiter looks on that very thread (no other worker is woken for
    // it) before passed() returns, and waits again for the next pass, not this one.
    std::thread::id driver;
    std::size_t waiting_after = 0;
    std::vector<std::size_t> looks_after;
    auto pass = [&]() -> Awaitable<void> {
        driver = std::this_thread::get_id();
        passes.passed();
        waiting_after = passes.waiting();
        for (const auto& looks : all) looks_after.push_back(looks->count());
        co_return;
    };
    const Task passing = rt.spawn(pass());
    ASSERT_TRUE(test::wait_until([&] { return passing.is_finished(); }));
    EXPECT_EQ(waiting_after, 3u);
    EXPECT_EQ(looks_after, std::vector<std::size_t>(3, 1));
    for (const auto& looks : all) {
        std::lock_guard lk(looks->m);
        EXPECT_EQ(looks->threads.at(0), driver);
    }

    // From a thread outside the runtime the waiters go on on their own strands.
    passes.passed();
    for (const auto& looks : all) {
        ASSERT_TRUE(test::wait_until([&] { return looks->ended(); }));
        EXPECT_EQ(looks->count(), 2u);
        EXPECT_FALSE(looks->cancelled);
    }
    EXPECT_EQ(passes.waiting(), 0u);
}

TEST(DriverPasses, ACancelledWaitEndsAtOnceAndShutdownEndsTheRest) {
    Runtime rt(2);
    auto passes = std::make_unique<DriverPasses>();
    auto aborted = std::make_shared<Looks>();
    auto looking = std::make_shared<Looks>();
    auto held = std::make_shared<Looks>();
    const Task a = rt.spawn(look_after_passes(*passes, aborted, 1));
    rt.spawn(look_after_passes(*passes, looking, 1));
    ASSERT_TRUE(test::wait_until([&] { return passes->waiting() == 2; }));

    a.abort();
    ASSERT_TRUE(test::wait_until([&] { return a.is_finished(); }));
    EXPECT_TRUE(aborted->cancelled);
    EXPECT_EQ(aborted->count(), 0u);
    EXPECT_EQ(passes->waiting(), 1u);

    // The pass after the cancellation reaches only the one still waiting.
    passes->passed();
    ASSERT_TRUE(test::wait_until([&] { return looking->ended(); }));
    EXPECT_EQ(looking->count(), 1u);
    EXPECT_FALSE(looking->cancelled);
    EXPECT_EQ(aborted->count(), 0u);

    // A wait still under way when the passes are gone (the state goes before the runtime) ends
    // with the runtime's shutdown, as a cancellation.
    rt.spawn(look_after_passes(*passes, held, 1));
    ASSERT_TRUE(test::wait_until([&] { return passes->waiting() == 1; }));
    passes.reset();
    rt.shutdown();
    EXPECT_EQ(rt.live_tasks(), 0u);
    EXPECT_TRUE(held->done);
    EXPECT_TRUE(held->cancelled);
    EXPECT_EQ(held->count(), 0u);
}

}  // namespace
}  // namespace qf

// Waiting for the driver's passes: each pass runs the look of every waiter on the passing thread,
// a waiter goes on once its look says so (on that thread when it can), and a cancelled or
// shut-down wait ends with no look after it.
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/passes.hpp"
#include "tests/support/engine_support.hpp"

namespace qf {
namespace {

// One waiting task: the threads its looks ran on, the thread it went on on, how it ended.
struct Waiting {
    explicit Waiting(int looks_to_go = -1, bool throws = false) : looks_to_go(looks_to_go), throws(throws) {}
    const int looks_to_go;  // -1: never done
    const bool throws;      // the first look throws

    std::mutex m;
    std::vector<std::thread::id> looks;
    std::thread::id went_on;
    std::string error;
    bool ended = false;

    bool look() {
        std::lock_guard lk(m);
        looks.push_back(std::this_thread::get_id());
        if (throws) throw std::runtime_error("look failed");
        return static_cast<int>(looks.size()) == looks_to_go;
    }
    std::size_t look_count() {
        std::lock_guard lk(m);
        return looks.size();
    }
    bool has_ended() {
        std::lock_guard lk(m);
        return ended;
    }
};

Awaitable<void> wait_for_passes(DriverPasses& passes, std::shared_ptr<Waiting> w) {
    std::string error;
    try {
        // Named: see "g++ 12 and co_await temporaries" in async/runtime.hpp.
        std::function<bool()> look = [w] { return w->look(); };
        co_await passes.until(std::move(look));
    } catch (const std::exception& e) {
        error = is_cancellation(std::current_exception()) ? "cancelled" : e.what();
    }
    std::lock_guard lk(w->m);
    w->went_on = std::this_thread::get_id();
    w->error = error;
    w->ended = true;
}

TEST(DriverPasses, LooksRunOnThePassingThreadAndADoneWaiterGoesOnThere) {
    Runtime rt(4);
    DriverPasses passes;
    const std::vector<std::shared_ptr<Waiting>> all = {
        std::make_shared<Waiting>(1), std::make_shared<Waiting>(2), std::make_shared<Waiting>(3),
        std::make_shared<Waiting>(-1, true)};
    for (const auto& w : all) rt.spawn(wait_for_passes(passes, w));
    ASSERT_TRUE(test::wait_until([&] { return passes.waiting() == all.size(); }));

    // A pass on a worker: every look runs there, and the waiter that is done goes on on that very
    // thread (no other worker is woken for it) before passed() returns.
    std::thread::id worker;
    std::size_t waiting_after = 0;
    bool first_ended = false;
    auto pass = [&]() -> Awaitable<void> {
        worker = std::this_thread::get_id();
        passes.passed();
        waiting_after = passes.waiting();
        first_ended = all[0]->has_ended();
        co_return;
    };
    const Task passing = rt.spawn(pass());
    ASSERT_TRUE(test::wait_until([&] { return passing.is_finished(); }));
    EXPECT_TRUE(first_ended);
    EXPECT_EQ(waiting_after, 2u);
    EXPECT_EQ(all[0]->went_on, worker);
    for (const auto& w : all) EXPECT_EQ(w->looks, std::vector<std::thread::id>{worker});
    // The look that threw ended its wait with the exception; the pass went on with the others.
    ASSERT_TRUE(test::wait_until([&] { return all[3]->has_ended(); }));
    EXPECT_EQ(all[3]->error, "look failed");

    // Passes from a thread outside the runtime: the looks run there; the waiters go on on their
    // strands, each after its own number of looks and with no look after that.
    for (int pass_no = 2; pass_no <= 4; ++pass_no) passes.passed();
    for (std::size_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(test::wait_until([&] { return all[i]->has_ended(); })) << i;
        EXPECT_EQ(all[i]->look_count(), i + 1) << i;
        EXPECT_EQ(all[i]->error, "") << i;
        EXPECT_EQ(all[i]->looks.back(), i == 0 ? worker : std::this_thread::get_id()) << i;
    }
    EXPECT_EQ(all[3]->look_count(), 1u);
    EXPECT_EQ(passes.waiting(), 0u);
}

TEST(DriverPasses, ACancelledWaitEndsAtOnceAndShutdownEndsTheRest) {
    Runtime rt(2);
    auto passes = std::make_unique<DriverPasses>();
    auto aborted = std::make_shared<Waiting>();
    auto looking = std::make_shared<Waiting>(1);
    auto held = std::make_shared<Waiting>();
    const Task a = rt.spawn(wait_for_passes(*passes, aborted));
    rt.spawn(wait_for_passes(*passes, looking));
    ASSERT_TRUE(test::wait_until([&] { return passes->waiting() == 2; }));

    a.abort();
    ASSERT_TRUE(test::wait_until([&] { return a.is_finished(); }));
    EXPECT_EQ(aborted->error, "cancelled");
    EXPECT_EQ(passes->waiting(), 1u);

    // The pass after the cancellation looks only for the one still waiting.
    passes->passed();
    ASSERT_TRUE(test::wait_until([&] { return looking->has_ended(); }));
    EXPECT_EQ(looking->error, "");
    EXPECT_EQ(aborted->look_count(), 0u);

    // A wait still under way when the passes are gone (the state goes before the runtime) ends
    // with the runtime's shutdown, as a cancellation.
    rt.spawn(wait_for_passes(*passes, held));
    ASSERT_TRUE(test::wait_until([&] { return passes->waiting() == 1; }));
    passes.reset();
    rt.shutdown();
    EXPECT_EQ(rt.live_tasks(), 0u);
    EXPECT_TRUE(held->ended);
    EXPECT_EQ(held->error, "cancelled");
    EXPECT_EQ(held->look_count(), 0u);
}

}  // namespace
}  // namespace qf

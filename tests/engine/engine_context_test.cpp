#include "engine/engine_context.hpp"

#include <atomic>
#include <future>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "tests/support/async_support.hpp"

namespace qf {
namespace {

using namespace std::chrono_literals;

struct StoppableContext : EngineContext {
    using EngineContext::EngineContext;
    using EngineContext::stop_tasks;
};

// Sleeps for good; `ended` is set when its frame goes (only an abort ends it).
Awaitable<void> sleep_and_mark_the_end(std::atomic<bool>& ended) {
    struct Mark {
        std::atomic<bool>& ended;
        ~Mark() { ended = true; }
    } mark{ended};
    co_await sleep_for(24h);
}

// A task that is between waits when the engine stops (the accept loop whose accept has just
// completed, say) spawns another after the stop has taken its list of tasks to abort. That one is
// aborted as soon as it is spawned: the stop neither waits for it nor leaves it running after the
// engine is gone.
TEST(EngineContextTest, ATaskSpawnedAfterTheStopTookItsListIsAbortedAtOnce) {
    Runtime rt{2, 1};
    StoppableContext ctx(rt);
    std::atomic<bool> listed_ended{false};
    std::atomic<bool> between_waits{false};
    std::atomic<bool> late_ended{false};
    // Lets the busy task go on, also when an assertion below ends the test early.
    struct Go {
        std::promise<void> p;
        bool given = false;
        void give() {
            if (!std::exchange(given, true)) p.set_value();
        }
        ~Go() { give(); }
    } go;
    // Ends by the stop's abort once the stop has its list.
    ctx.spawn(sleep_and_mark_the_end(listed_ended));
    // Busy, away from any wait of the runtime, while the stop takes its list; then spawns.
    ctx.spawn([](StoppableContext& ctx, std::shared_future<void> go, std::atomic<bool>& between_waits,
                 std::atomic<bool>& late_ended) -> Awaitable<void> {
        co_await yield_now();
        between_waits = true;
        go.wait();
        ctx.spawn(sleep_and_mark_the_end(late_ended));
        co_await sleep_for(24h);
    }(ctx, go.p.get_future().share(), between_waits, late_ended));
    ASSERT_TRUE(test::wait_until([&] { return between_waits.load(); }));
    std::thread stopper([&] { ctx.stop_tasks(); });
    EXPECT_TRUE(test::wait_until([&] { return listed_ended.load(); }));
    go.give();
    EXPECT_TRUE(test::wait_until([&] { return late_ended.load(); }, 10s)) << "the task spawned late was never aborted";
    stopper.join();
    EXPECT_TRUE(late_ended.load());
}

}  // namespace
}  // namespace qf

#include "async/turns.hpp"
#include "support/async_support.hpp"

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qf {
namespace {

using test::block_on;
using test::wait_until;

// Every turn is held by the test while the others line up, one after another; some of those in
// line give up; then the held turns end and the rest are served. The order in which turns came is
// the record.
TEST(TurnsTest, TurnsComeInTheOrderAskedAndAWaiterThatGivesUpLeavesTheLine) {
    struct Case {
        const char* what;
        std::size_t at_once;
        std::vector<std::string> line;
        std::set<std::string> give_up;
        std::vector<std::string> served;
    };
    const std::vector<Case> cases = {
        {"first come, first served", 1, {"a", "b", "c", "d"}, {}, {"a", "b", "c", "d"}},
        {"two at a time, still in order", 2, {"a", "b", "c", "d"}, {}, {"a", "b", "c", "d"}},
        {"the first in line gives up", 1, {"a", "b", "c"}, {"a"}, {"b", "c"}},
        {"one in the middle gives up", 1, {"a", "b", "c"}, {"b"}, {"a", "c"}},
        {"all but the last give up", 1, {"a", "b", "c"}, {"a", "b"}, {"c"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // One worker: each taker reaches the line before the next one starts.
        Runtime rt{1, 1};
        Turns turns(c.at_once);
        std::vector<Turns::Turn> held;
        for (std::size_t i = 0; i < c.at_once; ++i)
            held.push_back(block_on(rt, [&] { return turns.take(); }));
        ASSERT_EQ(turns.held(), c.at_once);

        std::mutex m;
        std::vector<std::string> served;
        std::vector<Task> takers;
        for (const std::string& name : c.line) {
            takers.push_back(rt.spawn([](Turns& turns, std::string name, std::mutex& m,
                                         std::vector<std::string>& served) -> Awaitable<void> {
                const Turns::Turn turn = co_await turns.take();
                std::lock_guard lk(m);
                served.push_back(name);
            }(turns, name, m, served)));
            // A round trip through the one worker: the taker is in line behind those before it.
            block_on(rt, []() -> Awaitable<void> { co_return; });
        }
        for (std::size_t i = 0; i < c.line.size(); ++i) {
            if (!c.give_up.contains(c.line[i])) continue;
            takers[i].abort();
            ASSERT_TRUE(wait_until([&] { return takers[i].is_finished(); }));
        }
        {
            std::lock_guard lk(m);
            EXPECT_TRUE(served.empty()) << "a turn came while all were held";
        }
        held.clear();
        ASSERT_TRUE(wait_until([&] {
            for (const Task& t : takers) {
                if (!t.is_finished()) return false;
            }
            return true;
        })) << "a waiter behind one that gave up was never served";
        std::lock_guard lk(m);
        EXPECT_EQ(served, c.served);
        EXPECT_EQ(turns.held(), 0u);
        EXPECT_EQ(turns.most_held(), c.at_once);
    }
}

}  // namespace
}  // namespace qf

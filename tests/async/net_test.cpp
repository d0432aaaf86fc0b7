/*
 * Tests the host-name resolver: a hung lookup does not hold up other names, a lookup queued behind
 * busy threads gives up at its own deadline, and the system lookup finds localhost and rejects an
 * unknown name.
 */
#include "async/net.hpp"

#include <atomic>
#include <future>
#include <string>

#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>

#include "support/async_support.hpp"

namespace qf {
namespace {

using namespace std::chrono_literals;

TEST(HostResolverTest, ASlowLookupHoldsUpNoOtherAndNoWaiterPastItsDeadline) {
    // Scaled time runs 1000 times faster, so the 15 s deadline below passes in milliseconds; the
    // scale is global and is set back at the end.
    ScaledClock::set_scale(1000.0);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> slow_calls{0};
    {
        HostResolver resolver(
            [&](const std::string& host) -> Result<HostResolver::Addresses> {
                // Each lookup of "slow" blocks its thread until the promise is released, then
                // fails.
                if (host == "slow") {
                    ++slow_calls;
                    released.wait();
                    return fail("late");
                }
                return HostResolver::Addresses{boost::asio::ip::make_address("127.0.0.7")};
            },
            2);
        Runtime rt(2, 1);
        const auto gives_up = [&](const char* host) {
            return test::block_on(rt, [&]() -> Awaitable<bool> {
                co_return !(co_await with_timeout(resolver.resolve(host), 15s)).has_value();
            });
        };
        const auto resolves = [&](const char* host) {
            return test::block_on(rt, [&]() -> Awaitable<bool> { co_return (co_await resolver.resolve(host)).ok(); });
        };
        const auto stuck_lookup = [&] {
            return rt.spawn([](HostResolver& r) -> Awaitable<void> {
                [[maybe_unused]] auto outcome = co_await r.resolve("slow");
            }(resolver));
        };
        // One lookup hangs on its name server; the next name resolves at once all the same.
        Task first = stuck_lookup();
        // Waits until the slow lookup really holds a thread before checking that another name
        // still resolves.
        ASSERT_TRUE(test::wait_until([&] { return slow_calls.load() == 1; }));
        EXPECT_TRUE(resolves("fast"));
        // With every thread stuck, a further lookup waits in the queue, and its waiter gives up at
        // its deadline.
        Task second = stuck_lookup();
        ASSERT_TRUE(test::wait_until([&] { return slow_calls.load() == 2; }));
        // The queued lookup cannot start while the slow ones hold every thread, so only the
        // timeout ends this wait.
        EXPECT_TRUE(gives_up("fast"));
        // Lets both slow lookups fail and free their threads.
        release.set_value();
        EXPECT_TRUE(test::wait_until([&] { return first.is_finished() && second.is_finished(); }));
        // Once a thread is free, lookups answer again; the abandoned queued one is skipped.
        auto fast = test::block_on(rt, [&]() -> Awaitable<Result<HostResolver::Addresses>> {
            co_return co_await resolver.resolve("fast");
        });
        ASSERT_TRUE(fast.ok());
        EXPECT_EQ(fast->at(0).to_string(), "127.0.0.7");
        // The inner scope ends the runtime and resolver before the clock scale is reset.
        rt.shutdown();
    }
    ScaledClock::set_scale(1.0);
}

TEST(HostResolverTest, LooksUpLocalNamesAndReportsUnknownOnes) {
    auto local = HostResolver::system_lookup("localhost");
    ASSERT_TRUE(local.ok()) << local.error();
    ASSERT_FALSE(local->empty());
    EXPECT_TRUE(local->front().is_loopback());
    // The reserved .invalid suffix never resolves, so this failure does not depend on the network.
    auto unknown = HostResolver::system_lookup("no-such-host.invalid");
    EXPECT_FALSE(unknown.ok());
}

}  // namespace
}  // namespace qf

#include <atomic>
#include <future>

#include <gtest/gtest.h>

#include "async/net.hpp"
#include "engine/tracker_url.hpp"
#include "tests/support/engine_support.hpp"

namespace qf {
namespace {

using namespace std::chrono_literals;

// ---- URL parsing --------------------------------------------------------------------------------

struct UrlCase {
    std::string input;
    std::string host;  // or the error text when `error` is set
    std::optional<std::uint16_t> port;
    std::string path;
    std::optional<std::string> query;
    bool error = false;
};

TEST(TrackerUrl, ParsesAndSerialisesLikeTheUrlStandard) {
    const std::vector<UrlCase> cases = {
        {"http://Tracker.Example.COM:8080/ann", "tracker.example.com", 8080, "/ann", {}},
        {"http://example.com:80/a?x=1", "example.com", {}, "/a", "x=1"},
        {"http://example.com", "example.com", {}, "/", {}},
        {"http://example.com:/a", "example.com", {}, "/a", {}},
        {"http://example.com/a/../b/./c/%2E%2e/d", "example.com", {}, "/b/d", {}},
        {"http://example.com/a b\\c?x y'z", "example.com", {}, "/a%20b/c", "x%20y%27z"},
        {"http://example.com/{^}`", "example.com", {}, "/%7B%5E%7D%60", {}},
        {"http://user:pw@host.example/", "host.example", {}, "/", {}},
        {"http:///\\host.example:0081/", "host.example", 81, "/", {}},
        {"  http://ex\tample.com/\n ", "example.com", {}, "/", {}},
        {"http://1.2.3.4/", "1.2.3.4", {}, "/", {}},
        {"http://0x7f.1/", "127.0.0.1", {}, "/", {}},
        {"http://2130706433/", "127.0.0.1", {}, "/", {}},
        {"http://[0:0:0:0:0:0:0:1]:6969/", "[::1]", 6969, "/", {}},
        {"http://[::ffff:1.2.3.4]/", "[::ffff:102:304]", {}, "/", {}},
        {"http://[1:0:0:2:0:0:0:3]/", "[1:0:0:2::3]", {}, "/", {}},
        {"http://b\xC3\xBC" "cher.de/", "xn--bcher-kva.de", {}, "/", {}},
        {"http://B\xC3\x9C" "CHER.de/", "xn--bcher-kva.de", {}, "/", {}},
        {"http://%41.com/", "a.com", {}, "/", {}},
        {"udp://tracker.example.com:6969/announce", "tracker.example.com", 6969, "/announce", {}},
        {"udp://Tracker.Example:80", "Tracker.Example", 80, "", {}},
        {"udp://host.example/announce", "host.example", {}, "/announce", {}},
        {"udp:///announce", "", {}, "/announce", {}},
        {"udp://[::1]:6969", "[::1]", 6969, "", {}},
        // Failures, with the parser's texts.
        {"http://", "empty host", {}, "", {}, true},
        {"http://:80/", "empty host", {}, "", {}, true},
        {"http://user@/", "empty host", {}, "", {}, true},
        {"udp://:6969", "empty host", {}, "", {}, true},
        {"http://host:99999/", "invalid port number", {}, "", {}, true},
        {"http://host:8a/", "invalid port number", {}, "", {}, true},
        {"udp://host:1\\/", "invalid port number", {}, "", {}, true},
        {"http://1.2.3.256/", "invalid IPv4 address", {}, "", {}, true},
        {"http://example.999/", "invalid IPv4 address", {}, "", {}, true},
        {"http://1.2.3.4.5/", "invalid IPv4 address", {}, "", {}, true},
        {"http://[::1/", "invalid IPv6 address", {}, "", {}, true},
        {"http://[1:2:3]/", "invalid IPv6 address", {}, "", {}, true},
        {"udp://[::1::2]:1", "invalid IPv6 address", {}, "", {}, true},
        {"http://exa mple.com/", "invalid domain character", {}, "", {}, true},
        {"http://a<b/", "invalid domain character", {}, "", {}, true},
        {"http://a%25b/", "invalid domain character", {}, "", {}, true},
        {"udp://ho st:1", "invalid domain character", {}, "", {}, true},
        {"http://xn--a.com/", "invalid international domain name", {}, "", {}, true},
        {"http://a\xEF\xBF\xBD" "b/", "invalid international domain name", {}, "", {}, true},
        {"announce", "relative URL without a base", {}, "", {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto url = parse_host_url(c.input);
        if (c.error) {
            ASSERT_FALSE(url.ok());
            EXPECT_EQ(url.error(), c.host);
            continue;
        }
        ASSERT_TRUE(url.ok()) << url.error();
        EXPECT_EQ(url->host, c.host);
        EXPECT_EQ(url->port, c.port);
        EXPECT_EQ(url->path, c.path);
        EXPECT_EQ(url->query, c.query);
    }
}

TEST(TrackerUrl, AddressLiteralsNeedNoLookup) {
    auto v4 = parse_host_url("http://127.0.0.1:1/");
    ASSERT_TRUE(v4.ok());
    ASSERT_TRUE(v4->ip.has_value());
    EXPECT_EQ(v4->ip->to_string(), "127.0.0.1");
    auto v6 = parse_host_url("udp://[::1]:1");
    ASSERT_TRUE(v6.ok());
    ASSERT_TRUE(v6->ip.has_value());
    EXPECT_TRUE(v6->ip->is_v6());
    auto name = parse_host_url("http://localhost/");
    ASSERT_TRUE(name.ok());
    EXPECT_FALSE(name->ip.has_value());
}

// ---- host-name lookups --------------------------------------------------------------------------

TEST(HostResolverTest, ASlowLookupHoldsUpNoOtherAndNoWaiterPastItsDeadline) {
    ScaledClock::set_scale(1000.0);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> slow_calls{0};
    {
        HostResolver resolver(
            [&](const std::string& host) -> Result<HostResolver::Addresses> {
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
        ASSERT_TRUE(test::wait_until([&] { return slow_calls.load() == 1; }));
        EXPECT_TRUE(resolves("fast"));
        // With every thread stuck, a further lookup waits in the queue, and its waiter gives up at
        // its deadline.
        Task second = stuck_lookup();
        ASSERT_TRUE(test::wait_until([&] { return slow_calls.load() == 2; }));
        EXPECT_TRUE(gives_up("fast"));
        release.set_value();
        EXPECT_TRUE(test::wait_until([&] { return first.is_finished() && second.is_finished(); }));
        // Once a thread is free, lookups answer again; the abandoned queued one is skipped.
        auto fast = test::block_on(rt, [&]() -> Awaitable<Result<HostResolver::Addresses>> {
            co_return co_await resolver.resolve("fast");
        });
        ASSERT_TRUE(fast.ok());
        EXPECT_EQ(fast->at(0).to_string(), "127.0.0.7");
        rt.shutdown();
    }
    ScaledClock::set_scale(1.0);
}

TEST(HostResolverTest, LooksUpLocalNamesAndReportsUnknownOnes) {
    auto local = HostResolver::system_lookup("localhost");
    ASSERT_TRUE(local.ok()) << local.error();
    ASSERT_FALSE(local->empty());
    EXPECT_TRUE(local->front().is_loopback());
    auto unknown = HostResolver::system_lookup("no-such-host.invalid");
    EXPECT_FALSE(unknown.ok());
}

}  // namespace
}  // namespace qf

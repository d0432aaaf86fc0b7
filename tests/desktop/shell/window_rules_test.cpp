/*
 * Tests RestartBudget, which limits renderer restarts within a sliding window, with times checked
 * at its exact edges. Also tests dev_server_url, which accepts only loopback http URLs with an
 * explicit port in 1 to 65535, no user part, query or fragment, and which adds a missing trailing
 * slash.
 */
#include <gtest/gtest.h>

#include "desktop/shell/window_rules.hpp"

namespace qf::shell {
namespace {

using namespace std::chrono_literals;

TEST(RestartBudget, AllowsThreeInAnyMinute) {
    // The test expects RENDERER_RESTARTS_PER_MINUTE to allow three takes: the fourth within the
    // minute is refused.
    RestartBudget budget(RENDERER_RESTARTS_PER_MINUTE, 60s);
    // A default time point; only the differences between times matter.
    const RestartBudget::Clock::time_point t0{};
    EXPECT_TRUE(budget.take(t0));
    EXPECT_TRUE(budget.take(t0 + 10s));
    EXPECT_TRUE(budget.take(t0 + 20s));
    EXPECT_FALSE(budget.take(t0 + 30s)) << "a fourth within the minute";
    // room_at is the oldest counted take plus the window: 0 s + 60 s = 60 s.
    EXPECT_EQ(budget.room_at(), t0 + 60s) << "when the first leaves the minute";
    EXPECT_FALSE(budget.take(t0 + 59s)) << "a refusal takes nothing, but the first is still within the minute";
    // At exactly 60 s the take at 0 s no longer counts, so the window excludes its far edge.
    EXPECT_TRUE(budget.take(t0 + 60s)) << "the first has left the minute";
    // At 61 s the takes at 10, 20 and 60 s all still count.
    EXPECT_FALSE(budget.take(t0 + 61s));
    // At 70 s the take at 10 s has aged out, leaving 20, 60 and 70 s.
    EXPECT_TRUE(budget.take(t0 + 70s));
    EXPECT_TRUE(budget.take(t0 + 200s));
    EXPECT_LE(budget.room_at(), t0 + 200s) << "two of three taken in this minute: room now";
    EXPECT_TRUE(budget.take(t0 + 201s));
    EXPECT_TRUE(budget.take(t0 + 202s));
    // After takes at 200, 201 and 202 s, room returns when the one at 200 s leaves: 200 + 60 = 260
    // s.
    EXPECT_EQ(budget.room_at(), t0 + 260s);
}

TEST(DevServerUrl, OnlyLoopbackHttp) {
    struct Case {
        const char* in;
        const char* out;  // nullptr: refused
    };
    // Any 127.x.y.z address with octets up to 255 is accepted, and [::1] is the only IPv6 host.
    // Lookalike hosts, user parts, https, a missing or out-of-range port, a query and a fragment
    // are all refused.
    const Case cases[] = {
        {"http://127.0.0.1:5173/", "http://127.0.0.1:5173/"},
        {"http://127.0.0.1:5173", "http://127.0.0.1:5173/"},
        {"http://localhost:5173/app/", "http://localhost:5173/app/"},
        {"http://127.8.9.10:80/", "http://127.8.9.10:80/"},
        {"http://[::1]:5173/", "http://[::1]:5173/"},
        {"https://127.0.0.1:5173/", nullptr},
        {"file:///tmp/index.html", nullptr},
        {"http://192.168.1.2:5173/", nullptr},
        {"http://example.com:5173/", nullptr},
        {"http://localhost.example.com:5173/", nullptr},
        {"http://127.0.0.1.example.com:5173/", nullptr},
        {"http://127.0.0.1@example.com:5173/", nullptr},
        {"http://user@127.0.0.1:5173/", nullptr},
        {"http://128.0.0.1:5173/", nullptr},
        {"http://127.0.0.256:5173/", nullptr},
        {"http://[::2]:5173/", nullptr},
        {"http://127.0.0.1/", nullptr},
        {"http://127.0.0.1:0/", nullptr},
        {"http://127.0.0.1:65536/", nullptr},
        {"http://127.0.0.1:51x/", nullptr},
        {"http://127.0.0.1:5173/?next=http://x", nullptr},
        {"http://127.0.0.1:5173#x", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        const auto r = dev_server_url(c.in);
        if (c.out) {
            EXPECT_TRUE(r) << c.in << ": " << (r ? "" : r.error());
            if (r) {
                EXPECT_EQ(*r, c.out);
            }
        } else {
            EXPECT_FALSE(r) << c.in << " was accepted";
            if (!r) {
                // A refusal's message starts with the rejected input so the user sees which
                // setting was wrong.
                EXPECT_TRUE(r.error().starts_with(std::string("development server URL ") + c.in + ": ")) << r.error();
            }
        }
    }
}

}  // namespace
}  // namespace qf::shell

// Small rules of the main window that need no Qt: how often a dead renderer is replaced, and
// which development server the window may load its page from.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace qf::shell {

// At most `limit` events in any `window` of time: a renderer that dies on every load must not
// restart in a loop.
class RestartBudget {
public:
    using Clock = std::chrono::steady_clock;
    RestartBudget(std::size_t limit, Clock::duration window) : limit_(limit), window_(window) {}

    // Takes one event at `now` when the budget has room; false (nothing taken) when it has none.
    bool take(Clock::time_point now);
    // The earliest time from which take() has room again (a time in the past when it has room).
    Clock::time_point room_at() const;

private:
    std::size_t limit_;
    Clock::duration window_;
    std::deque<Clock::time_point> taken_;
};

inline constexpr std::size_t RENDERER_RESTARTS_PER_MINUTE = 3;

// The development server's URL as the build gives it, checked: plain http on a loopback host
// (localhost, 127.0.0.0/8 or [::1]) with a port, no user, query or fragment. The page it serves
// gets the bridge, so nothing off this machine may take its place. Answers the URL with a path
// of at least "/".
Result<std::string> dev_server_url(std::string_view text);

}  // namespace qf::shell

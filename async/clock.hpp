// The program's clock: a monotonic clock whose rate tests can raise, the timer that waits on it,
// and the marks that periodic waits share.
#pragma once

#include <chrono>
#include <cstdint>
#include <ratio>

#include <boost/asio/basic_waitable_timer.hpp>

namespace qf {

namespace asio = boost::asio;

// Monotonic clock whose rate tests can raise: with scale 100, a 60 s announce interval passes in
// 0.6 s of real time. Everything that waits or measures engine time uses this clock.
struct ScaledClock {
    using rep = std::int64_t;
    using period = std::nano;
    using duration = std::chrono::nanoseconds;
    using time_point = std::chrono::time_point<ScaledClock>;
    static constexpr bool is_steady = true;

    static time_point now() noexcept;
    // 1.0 is real time. Rebases so that now() never goes backwards across a change.
    static void set_scale(double factor);
    static double scale() noexcept;
    // Real time that `d` of scaled time takes.
    static std::chrono::nanoseconds to_real(duration d) noexcept;
};

// Converts the scaled time left until expiry into the real time the reactor sleeps.
struct ScaledWaitTraits {
    static ScaledClock::duration to_wait_duration(const ScaledClock::duration& d) {
        return ScaledClock::to_real(d);
    }
    static ScaledClock::duration to_wait_duration(const ScaledClock::time_point& t) {
        return ScaledClock::to_real(t - ScaledClock::now());
    }
};

using Timer = asio::basic_waitable_timer<ScaledClock, ScaledWaitTraits>;
using Instant = ScaledClock::time_point;
using Duration = ScaledClock::duration;

// The first whole multiple of `step` (counted from the clock's epoch) after `t`. Periodic waits
// that end on these marks end together, so the process wakes once for all of them.
Instant next_mark(Instant t, Duration step);

}  // namespace qf

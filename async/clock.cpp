#include "async/clock.hpp"

#include <atomic>
#include <mutex>
#include <thread>

namespace qf {

namespace {

// The clock's state: the real and scaled times of the last rebase and the scale since then, read
// together under a sequence count. set_scale makes the count odd while it rebases; now() reads the
// state and the real time between two equal, even counts, so the scaled time it returns is that of
// one consistent state at that real moment, and never goes backwards across a rebase.
struct ClockBase {
    std::mutex m;  // one set_scale at a time
    std::atomic<std::uint64_t> seq{0};
    std::atomic<std::int64_t> real_origin{0};    // steady_clock ns at the last rebase
    std::atomic<std::int64_t> scaled_origin{0};  // scaled ns at the last rebase
    std::atomic<double> scale{1.0};
};

ClockBase& clock_base() {
    static ClockBase base;
    return base;
}

std::int64_t real_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Scaled ns at steady_clock ns `real`, from the state's fields.
std::int64_t scaled_at(std::int64_t real_origin, std::int64_t scaled_origin, double scale, std::int64_t real) {
    if (scale == 1.0 && real_origin == 0) return real;
    return scaled_origin + static_cast<std::int64_t>(static_cast<double>(real - real_origin) * scale);
}

}  // namespace

ScaledClock::time_point ScaledClock::now() noexcept {
    auto& b = clock_base();
    for (;;) {
        const std::uint64_t before = b.seq.load(std::memory_order_acquire);
        if (before % 2 != 0) {
            std::this_thread::yield();  // a rebase is being written
            continue;
        }
        const std::int64_t ro = b.real_origin.load(std::memory_order_relaxed);
        const std::int64_t so = b.scaled_origin.load(std::memory_order_relaxed);
        const double sc = b.scale.load(std::memory_order_relaxed);
        const std::int64_t real = real_ns();
        std::atomic_thread_fence(std::memory_order_acquire);
        if (b.seq.load(std::memory_order_relaxed) == before) return time_point(duration(scaled_at(ro, so, sc, real)));
    }
}

void ScaledClock::set_scale(double factor) {
    if (!(factor > 0.0)) factor = 1.0;
    auto& b = clock_base();
    std::lock_guard lk(b.m);
    const std::uint64_t seq = b.seq.load(std::memory_order_relaxed);
    b.seq.store(seq + 1, std::memory_order_relaxed);
    // The real time is read only once the odd count is seen by every reader, so that a reader that
    // saw the old state at a later real time retries. A release fence is not enough: it orders the
    // count before the later stores, but the count may still wait in this processor's store buffer
    // while the real time is read, and a reader then returns the old scale's time at a real time
    // past the rebase's, which the new state undercuts. A full fence drains it first.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    const std::int64_t real = real_ns();
    const std::int64_t scaled_now = scaled_at(b.real_origin.load(std::memory_order_relaxed),
                                              b.scaled_origin.load(std::memory_order_relaxed),
                                              b.scale.load(std::memory_order_relaxed), real);
    b.real_origin.store(real, std::memory_order_relaxed);
    b.scaled_origin.store(scaled_now, std::memory_order_relaxed);
    b.scale.store(factor, std::memory_order_relaxed);
    b.seq.store(seq + 2, std::memory_order_release);
}

double ScaledClock::scale() noexcept { return clock_base().scale.load(std::memory_order_acquire); }

std::chrono::nanoseconds ScaledClock::to_real(duration d) noexcept {
    const double sc = scale();
    if (sc == 1.0) return d;
    return std::chrono::nanoseconds(static_cast<std::int64_t>(static_cast<double>(d.count()) / sc));
}

Instant next_mark(Instant t, Duration step) {
    const auto since = t.time_since_epoch();
    return Instant((since / step + 1) * step);
}

}  // namespace qf

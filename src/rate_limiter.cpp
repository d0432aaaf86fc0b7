#include "src/rate_limiter.hpp"

#include <algorithm>
#include <cmath>

namespace qf {

using namespace std::chrono_literals;

RateLimiter DOWNLOAD_LIMITER;
RateLimiter UPLOAD_LIMITER;
std::atomic<std::uint64_t> MAX_PEERS_PER_TORRENT{40};
std::atomic<std::uint16_t> LISTEN_PORT{6881};

void set_max_peers_per_torrent(std::uint64_t max_connections) {
    MAX_PEERS_PER_TORRENT.store(std::clamp<std::uint64_t>(max_connections, 1, 500));
}

RateLimiter::RateLimiter() : last_(ScaledClock::now()) {}

void RateLimiter::set_rate(std::uint64_t bytes_per_second) {
    std::lock_guard lk(m_);
    const Instant now = ScaledClock::now();
    const std::uint64_t old = rate_.load();
    if (old == 0) {
        // Nothing was counted while unlimited; start afresh rather than from an old debt.
        tokens_ = 0.0;
    } else {
        // Credit the time so far at the rate that held during it.
        const double elapsed = std::chrono::duration<double>(std::max(now - last_, Duration::zero())).count();
        tokens_ = std::min(tokens_ + elapsed * static_cast<double>(old), static_cast<double>(old));
    }
    last_ = std::max(last_, now);
    rate_.store(bytes_per_second);
}

RateLimiter::Attempt RateLimiter::try_acquire(std::uint64_t n) {
    if (rate_.load() == 0) return {true, Duration::zero()};
    std::lock_guard lk(m_);
    const std::uint64_t rate = rate_.load();
    if (rate == 0) return {true, Duration::zero()};
    const double r = static_cast<double>(rate);
    const Instant now = ScaledClock::now();
    const double elapsed = std::chrono::duration<double>(std::max(now - last_, Duration::zero())).count();
    tokens_ = std::min(tokens_ + elapsed * r, r);
    last_ = std::max(last_, now);
    if (tokens_ >= 0.0) {
        tokens_ -= static_cast<double>(n);
        return {true, Duration::zero()};
    }
    // Capped so that an absurd debt cannot overflow the duration.
    const double wait_ns = std::min(std::ceil(-tokens_ / r * 1e9), 1e18);
    return {false, Duration(std::max<std::int64_t>(1, static_cast<std::int64_t>(wait_ns)))};
}

Awaitable<void> RateLimiter::acquire(std::uint64_t n) {
    for (;;) {
        const Attempt a = try_acquire(n);
        if (a.granted) co_return;
        // At most a second at a time, so that a new rate reaches waiters that are already asleep.
        co_await sleep_for(std::min<Duration>(a.retry_in, 1s));
    }
}

}  // namespace qf

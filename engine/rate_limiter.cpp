#include "engine/rate_limiter.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace qf {

using namespace std::chrono_literals;

RateLimiter::RateLimiter() : last_(ScaledClock::now()) {}

void RateLimiter::refill(std::uint64_t rate) {
    const Instant now = ScaledClock::now();
    if (now > last_) {
        const double elapsed = std::chrono::duration<double>(now - last_).count();
        credited_ += elapsed * static_cast<double>(rate);
        last_ = now;
    }
    skip_holes();
    credited_ = std::min(credited_, reserved_ + static_cast<double>(rate));
}

void RateLimiter::skip_holes() {
    while (!holes_.empty() && holes_.begin()->first <= credited_) {
        credited_ += holes_.begin()->second;
        holes_.erase(holes_.begin());
    }
}

void RateLimiter::set_rate(std::uint64_t bytes_per_second) {
    std::lock_guard lk(m_);
    const std::uint64_t old = rate_.load();
    if (old == 0) {
        // Nothing was counted while unlimited: start with an empty bucket and nobody in line.
        credited_ = reserved_;
        holes_.clear();
        last_ = std::max(last_, ScaledClock::now());
    } else {
        refill(old);  // the time so far counts at the rate that held during it
    }
    rate_.store(bytes_per_second);
}

RateLimiter::Reservation RateLimiter::reserve(std::uint64_t n) {
    Reservation r;
    if (rate_.load() == 0) return r;
    std::lock_guard lk(m_);
    refill(rate_.load());  // so that the cap applies to the credit before this request
    r.limiter_ = this;
    r.position_ = reserved_;
    r.bytes_ = n;
    reserved_ += static_cast<double>(n);
    return r;
}

RateLimiter::Reservation& RateLimiter::Reservation::operator=(Reservation&& other) noexcept {
    if (this != &other) {
        release();
        limiter_ = std::exchange(other.limiter_, nullptr);
        position_ = other.position_;
        bytes_ = other.bytes_;
    }
    return *this;
}

Duration RateLimiter::Reservation::wait() const {
    if (!limiter_) return Duration::zero();
    std::lock_guard lk(limiter_->m_);
    const std::uint64_t rate = limiter_->rate_.load();
    if (rate == 0) return Duration::zero();
    limiter_->refill(rate);
    // The credit will skip the holes ahead of this place.
    double owed = position_ - limiter_->credited_;
    for (const auto& [start, length] : limiter_->holes_) {
        if (start >= position_) break;
        owed -= length;
    }
    if (owed <= 0.0) return Duration::zero();
    // Rounded up so that a waiter woken at the end finds its turn; capped against overflow.
    const double ns = std::min(std::ceil(owed / static_cast<double>(rate) * 1e9), 1e18);
    return Duration(std::max<std::int64_t>(1, static_cast<std::int64_t>(ns)));
}

void RateLimiter::Reservation::release() {
    if (!limiter_) return;
    RateLimiter& l = *std::exchange(limiter_, nullptr);
    std::lock_guard lk(l.m_);
    const std::uint64_t rate = l.rate_.load();
    if (rate == 0) return;  // nobody waits; the line starts afresh when a limit is set
    l.refill(rate);
    // The part of this place that the credit has not reached yet becomes a hole.
    const double start = std::max(position_, l.credited_);
    const double end = position_ + static_cast<double>(bytes_);
    if (end > start) l.holes_.emplace(start, end - start);
    l.skip_holes();
}

Awaitable<void> RateLimiter::acquire(std::uint64_t n) {
    Reservation r = reserve(n);
    for (Duration w = r.wait(); w > Duration::zero(); w = r.wait()) {
        co_await sleep_for(std::min<Duration>(w, 1s));
    }
    r.take();
}

}  // namespace qf

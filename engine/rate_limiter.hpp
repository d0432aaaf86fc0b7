// Token-bucket limiting of piece data; an engine has one for each direction, shared by its torrents.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

#include "async/runtime.hpp"

namespace qf {

// Bytes per second, 0 meaning unlimited. The bucket holds at most one second's worth of tokens.
//
// Requests line up in the order they are made, and each one passes as soon as the requests ahead
// of it are paid for, taking its full size even when that drives the bucket into debt; later
// requests wait until the debt is repaid. So a request larger than the bucket is served at the
// limited rate instead of waiting for a bucket that can never hold it, and no request, whatever
// its size, can be overtaken indefinitely. Over any stretch of time at most rate × time + one
// second's worth + one request passes.
//
// Internally the limiter counts bytes reserved and bytes credited since it was made; a request's
// place in line is the reserved count when it was made, and it passes once the credit reaches it
// (doubles stay exact far beyond any volume that passes under a limit). A request given up while
// in line leaves a hole that the credit skips, so it costs those behind it nothing and those ahead
// of it gain nothing.
class RateLimiter {
public:
    // A place in line for n bytes. Destroying it before its bytes were taken gives them back, and
    // everyone behind it moves up. Must not outlive its limiter.
    class Reservation {
    public:
        Reservation() = default;
        Reservation(Reservation&& other) noexcept { *this = std::move(other); }
        Reservation& operator=(Reservation&& other) noexcept;
        ~Reservation() { release(); }

        // Scaled time until these bytes may pass: zero once they may (and whenever unlimited).
        // It is recomputed on each call, so a new rate shows at once.
        Duration wait() const;
        // The bytes are going out: from now on nothing is given back.
        void take() { limiter_ = nullptr; }

    private:
        friend class RateLimiter;
        void release();
        RateLimiter* limiter_ = nullptr;
        double position_ = 0.0;
        std::uint64_t bytes_ = 0;
    };

    RateLimiter();
    RateLimiter(const RateLimiter&) = delete;
    RateLimiter& operator=(const RateLimiter&) = delete;

    std::uint64_t rate() const noexcept { return rate_.load(std::memory_order_relaxed); }
    void set_rate(std::uint64_t bytes_per_second);

    // Lines up n bytes without waiting. For loops that must go on reading and answering while they
    // wait: keep the reservation across turns of the loop, include wait() in the loop's deadline,
    // and take() it when the bytes go out.
    Reservation reserve(std::uint64_t n);
    // Returns once n bytes may pass. Abandoning the wait gives the bytes back. A sleeping waiter
    // looks at the rate again at least once a second.
    Awaitable<void> acquire(std::uint64_t n);

private:
    // Adds the credit earned since the last call at `rate`, skips the holes it reaches, and keeps
    // at most one second's worth ahead of what is reserved. Called with the lock held.
    void refill(std::uint64_t rate);
    void skip_holes();

    std::mutex m_;  // held only for the arithmetic of the members below
    double reserved_ = 0.0;
    double credited_ = 0.0;
    std::map<double, double> holes_;  // start -> length of given-up places not yet reached
    Instant last_;
    std::atomic<std::uint64_t> rate_{0};
};

}  // namespace qf

// Token-bucket limiting of piece data, shared by every torrent, and the other engine-wide limits.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "src/runtime.hpp"

namespace qf {

// Bytes per second, 0 meaning unlimited. The bucket holds at most one second's worth of tokens.
//
// A request is let through whenever the bucket is not in debt, whatever its size, and takes its
// full size, so the bucket may go negative; later requests wait until the debt is repaid. A request
// larger than the bucket is therefore served at the limited rate instead of waiting for a bucket
// that could never hold it, and small requests cannot starve it by draining the bucket before it
// fills: every waiter waits for the same condition. Over any stretch of time at most
// rate × time + one second's worth + one request passes.
class RateLimiter {
public:
    RateLimiter();
    RateLimiter(const RateLimiter&) = delete;
    RateLimiter& operator=(const RateLimiter&) = delete;

    std::uint64_t rate() const noexcept { return rate_.load(std::memory_order_relaxed); }
    // Takes effect for current waiters within a second (they look at the rate again after every
    // sleep of at most one second).
    void set_rate(std::uint64_t bytes_per_second);

    struct Attempt {
        bool granted = false;
        Duration retry_in{0};  // when not granted: how long until the bucket is out of debt
    };
    // Never waits: takes n tokens when the bucket is not in debt. For loops that must go on
    // reading and answering while they wait for tokens.
    Attempt try_acquire(std::uint64_t n);
    // Returns once n bytes may pass. Abandoning the wait takes no tokens.
    Awaitable<void> acquire(std::uint64_t n);

private:
    std::mutex m_;  // held only for the arithmetic of the bucket
    double tokens_ = 0.0;
    Instant last_;
    std::atomic<std::uint64_t> rate_{0};
};

// Received and sent piece data of all torrents.
extern RateLimiter DOWNLOAD_LIMITER;
extern RateLimiter UPLOAD_LIMITER;
// Connections per torrent; changing it only limits new admissions.
extern std::atomic<std::uint64_t> MAX_PEERS_PER_TORRENT;
// The port the listener actually bound; sent to trackers.
extern std::atomic<std::uint16_t> LISTEN_PORT;

// Stores the max_connections setting into MAX_PEERS_PER_TORRENT, clamped to 1..500.
void set_max_peers_per_torrent(std::uint64_t max_connections);

}  // namespace qf

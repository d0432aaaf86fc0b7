// One writer of a file that many callers change: a caller asks for a save and goes on, the saves
// run one at a time elsewhere, and the asks that come while one runs become the next one. A save
// reads what it writes when it begins, so the save that ends after an ask holds that ask's state
// and the file never goes back to an older one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>

namespace qf {

class SaveQueue {
  public:
    // Numbers the asks: a save that began after ask n holds what ask n was about.
    using Ticket = std::uint64_t;
    using Clock = std::chrono::steady_clock;

    // `save` writes the file; `post` runs a job on a thread that may wait for the disk (the
    // runtime's blocking pool). Either may be called from any thread.
    SaveQueue(std::function<void()> save, std::function<void(std::function<void()>)> post);
    // Waits for the save under way; the asks not begun by then are dropped (whoever needs them on
    // disk waits for them first, as a quit does). The state that `save` reads must outlive this.
    ~SaveQueue();
    SaveQueue(const SaveQueue&) = delete;
    SaveQueue& operator=(const SaveQueue&) = delete;

    // Asks for a save and returns at once.
    Ticket request();
    // The latest ask so far (0: none).
    Ticket requested() const;
    // Returns once a save that began after ask `t` has ended. With none under way, the caller runs
    // that save itself (a wait never depends on a job still queued behind busy threads), and only
    // that one: asks made meanwhile are left to the pool.
    void wait(Ticket t);
    // The same, up to `deadline`, without ever running a save on the caller's thread; false when
    // the deadline came first.
    bool wait_until(Ticket t, Clock::time_point deadline);

  private:
    struct Shared;
    static constexpr Ticket NO_LIMIT = std::numeric_limits<Ticket>::max();
    // Saves until every ask up to `until` (and at least those made before each save) is held.
    // A save that throws is reported and the queue goes on.
    static void drain(Shared& s, std::unique_lock<std::mutex>& lk, Ticket until);
    // With the lock held through `lk`: posts a job for asks that no save holds or will take.
    void post_if_idle(std::unique_lock<std::mutex>& lk);
    std::shared_ptr<Shared> s_;
    std::function<void(std::function<void()>)> post_;
};

}  // namespace qf

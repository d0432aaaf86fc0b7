/*
 * Runs batches of jobs on worker threads that are started lazily, up to a fixed count. run() holds
 * m_ while it grows the pool and appends one job per index to the shared jobs_ queue, then blocks
 * on a latch of its own until all of them finish. Workers take jobs from the queue under m_ and
 * run them unlocked, tracking how many run at once. The destructor sets stopping_, and workers
 * exit only once the queue is empty, so queued jobs are run first.
 */
#include "engine/check_pool.hpp"

#include <algorithm>
#include <stdexcept>
#include <system_error>

#include <pthread.h>

namespace qf {

// hardware_concurrency may report 0, so the capacity is at least 1.
CheckPool::CheckPool(unsigned threads)
    : size_(threads != 0 ? threads : std::max(1u, std::thread::hardware_concurrency())) {}

CheckPool::~CheckPool() {
    {
        std::lock_guard lk(m_);
        stopping_ = true;
    }
    cv_.notify_all();
    for (std::thread& t : threads_) t.join();
}

// Must be called with m_ held. If a spawn fails after some threads exist, the pool keeps the
// threads it has; it throws only when it has none.
void CheckPool::start_threads(std::size_t wanted) {
    wanted = std::min<std::size_t>(wanted, size_);
    while (threads_.size() < wanted) {
        try {
            threads_.emplace_back([this] {
                ::pthread_setname_np(::pthread_self(), "qf-check");
                work();
            });
        } catch (const std::system_error&) {
            if (threads_.empty()) throw std::runtime_error("failed to spawn thread");
            return;  // the threads there are will do
        }
    }
}

// Asks for a thread for every job running, queued or new: 2 running, 1 queued and 4 new ask for 7,
// capped at size_. The jobs capture this call's locals by reference, which stay valid because run
// returns only after every job has brought left to 0.
void CheckPool::run(unsigned count, const std::function<void(unsigned)>& job) {
    if (count == 0) return;
    std::mutex done_m;
    std::condition_variable done_cv;
    unsigned left = count;
    {
        std::lock_guard lk(m_);
        start_threads(running_ + jobs_.size() + count);
        for (unsigned i = 0; i < count; ++i) {
            jobs_.emplace_back([&, i] {
                job(i);
                std::lock_guard done_lk(done_m);
                if (--left == 0) done_cv.notify_all();
            });
        }
    }
    cv_.notify_all();
    std::unique_lock lk(done_m);
    done_cv.wait(lk, [&] { return left == 0; });
}

void CheckPool::work() {
    std::unique_lock lk(m_);
    for (;;) {
        cv_.wait(lk, [&] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        std::function<void()> job = std::move(jobs_.front());
        jobs_.pop_front();
        most_running_ = std::max(most_running_, ++running_);
        lk.unlock();
        job();
        // The callable is destroyed before m_ is taken again.
        job = nullptr;
        lk.lock();
        --running_;
    }
}

unsigned CheckPool::threads_started() {
    std::lock_guard lk(m_);
    return static_cast<unsigned>(threads_.size());
}

unsigned CheckPool::most_running() {
    std::lock_guard lk(m_);
    return most_running_;
}

CheckPool& shared_check_pool() {
    static CheckPool pool;
    return pool;
}

}  // namespace qf

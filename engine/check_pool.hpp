// The hashing threads of the initial checks: one pool for the whole process, so that however many
// torrents check at once (a restored session of a thousand), no more pieces are hashed at a time
// than there are processors, and no thread is started per torrent.
//
// A check posts a few jobs that all take runs of pieces from the check's own counter (see
// verify_pieces); the pool runs jobs in the order they came. Threads start when work first needs
// them and then wait for more; a job never waits for anything, so the pool cannot deadlock.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qf {

class CheckPool {
public:
    // threads = 0: one per processor.
    explicit CheckPool(unsigned threads = 0);
    ~CheckPool();  // lets queued jobs run, then ends the threads
    CheckPool(const CheckPool&) = delete;
    CheckPool& operator=(const CheckPool&) = delete;

    unsigned size() const { return size_; }

    // Runs `count` copies of `job` (each given its number) on the pool and returns when all have
    // ended. Throws std::runtime_error("failed to spawn thread") when the pool has no thread and
    // cannot start one; `job` must not throw.
    void run(unsigned count, const std::function<void(unsigned)>& job);

    // For tests: threads started so far, and the most jobs that ever ran at one time.
    unsigned threads_started();
    unsigned most_running();

private:
    void work();
    void start_threads(std::size_t wanted);  // with m_ held

    const unsigned size_;
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
    unsigned running_ = 0;
    unsigned most_running_ = 0;
    bool stopping_ = false;
};

// The pool every check of this process uses, one thread per processor.
CheckPool& shared_check_pool();

}  // namespace qf

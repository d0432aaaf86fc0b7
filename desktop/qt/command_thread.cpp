/*
 * Runs posted jobs one at a time, in posting order, on a thread named "qf-commands", using one
 * mutex and one condition variable.
 */
#include "desktop/qt/command_thread.hpp"

#include <utility>

#include <pthread.h>

namespace qf::desktop {

CommandThread::CommandThread()
    : thread_([this] {
          ::pthread_setname_np(::pthread_self(), "qf-commands");
          run();
      }) {}

CommandThread::~CommandThread() {
    {
        std::lock_guard lk(m_);
        stopping_ = true;
    }
    cv_.notify_one();
    thread_.join();
}

void CommandThread::post(std::function<void()> job) {
    {
        std::lock_guard lk(m_);
        jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
}

void CommandThread::run() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lk(m_);
            cv_.wait(lk, [&] { return stopping_ || !jobs_.empty(); });
            // The wait also returns on stopping, but the thread ends only once the queue is empty,
            // so the destructor's join runs every queued job first.
            if (jobs_.empty()) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        // The job runs with the lock released, so it can post further jobs without deadlock.
        job();
    }
}

}  // namespace qf::desktop

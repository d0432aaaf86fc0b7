#include "core/save_queue.hpp"

#include <exception>
#include <string>
#include <utility>

#include "common/files.hpp"

namespace qf {

// Shared with the posted jobs: one may start after the queue is gone (a pool that was busy), and
// then finds it closed.
struct SaveQueue::Shared {
    std::function<void()> save;
    mutable std::mutex m;
    std::condition_variable changed;
    Ticket asked = 0;      // the latest ask
    Ticket done = 0;       // every ask up to this one is held by a save that has ended
    bool running = false;  // a thread is in drain
    bool posted = false;   // a job is on its way to the pool
    bool closed = false;
};

SaveQueue::SaveQueue(std::function<void()> save, std::function<void(std::function<void()>)> post)
    : s_(std::make_shared<Shared>()), post_(std::move(post)) {
    s_->save = std::move(save);
}

SaveQueue::~SaveQueue() {
    std::unique_lock lk(s_->m);
    s_->changed.wait(lk, [&] { return !s_->running; });
    s_->closed = true;
}

void SaveQueue::drain(Shared& s, std::unique_lock<std::mutex>& lk, Ticket until) {
    s.running = true;
    while (s.done < s.asked && s.done < until) {
        // Every ask up to here was made before this save reads the state.
        const Ticket upto = s.asked;
        lk.unlock();
        try {
            s.save();
        } catch (const std::exception& e) {
            print_line(std::string("session save failed: ") + e.what());
        } catch (...) {
            // Whatever it was, the queue goes on: a later save may well succeed.
            print_line("session save failed: unknown error");
        }
        lk.lock();
        s.done = upto;
        s.changed.notify_all();
    }
    s.running = false;
    s.changed.notify_all();
}

SaveQueue::Ticket SaveQueue::request() {
    std::unique_lock lk(s_->m);
    const Ticket t = ++s_->asked;
    post_if_idle(lk);
    return t;
}

void SaveQueue::post_if_idle(std::unique_lock<std::mutex>& lk) {
    if (s_->running || s_->posted || s_->done >= s_->asked) return;
    s_->posted = true;
    // Posted without the lock: a pool may run the job on this very thread.
    lk.unlock();
    post_([s = s_] {
        std::unique_lock job_lk(s->m);
        s->posted = false;
        if (s->closed || s->running) return;  // gone, or the running drain takes the ask
        drain(*s, job_lk, NO_LIMIT);
    });
    lk.lock();
}

SaveQueue::Ticket SaveQueue::requested() const {
    std::lock_guard lk(s_->m);
    return s_->asked;
}

void SaveQueue::wait(Ticket t) {
    std::unique_lock lk(s_->m);
    for (;;) {
        if (s_->done >= t) return;
        if (!s_->running) {
            // Only as far as this caller's own ask: the asks made meanwhile are the pool's, so a
            // waiter on a slow disk is not held by saves that came after its own.
            drain(*s_, lk, t);
            post_if_idle(lk);
            continue;
        }
        s_->changed.wait(lk);
    }
}

bool SaveQueue::wait_until(Ticket t, Clock::time_point deadline) {
    std::unique_lock lk(s_->m);
    return s_->changed.wait_until(lk, deadline, [&] { return s_->done >= t; });
}

}  // namespace qf

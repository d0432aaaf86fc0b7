/*
 * Implements task handles, task sets and the basic waits. A task's handles share one State with
 * the runtime: finish() sets the finished flag and takes the join continuations under one mutex.
 * join() checks the flag and registers under that same mutex, so no wake-up is lost. abort()
 * signals cancellation on the task's strand, the only place the signal is touched.
 */
#include "async/task.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include "async/wakeup.hpp"

namespace qf {

void Task::State::finish() {
    std::vector<std::function<void()>> w;
    {
        std::lock_guard lk(waiters_m);
        // Set under the mutex join() holds while checking, so a joiner either sees the flag or has
        // its waiter swapped out here.
        finished.store(true, std::memory_order_release);
        w.swap(waiters);
    }
    // Continuations run outside the lock, on whatever thread the task finished on.
    for (auto& f : w) f();
}

void Task::abort() const {
    // The exchange lets only the first abort dispatch a signal; aborting a finished task does
    // nothing.
    if (!state_ || state_->finished.load() || state_->aborted.exchange(true)) return;
    asio::dispatch(state_->strand, [s = state_] {
        // Checked again on the strand: the task may have finished after abort() looked.
        if (!s->finished.load()) s->signal.emit(asio::cancellation_type::all);
    });
}

bool Task::is_finished() const { return !state_ || state_->finished.load(std::memory_order_acquire); }

Awaitable<void> Task::join() const {
    if (!state_) co_return;
    auto s = state_;
    // The task may finish on any thread, before this wait has begun: the wake-up keeps such an
    // early notification, whatever executor the joiner runs on (a strand or not).
    auto wake = std::make_shared<Wakeup>(co_await asio::this_coro::executor);
    {
        std::lock_guard lk(s->waiters_m);
        if (s->finished.load()) co_return;
        s->waiters.push_back([wake] { wake->notify(); });
    }
    // Our own cancellation ends the wait as such.
    while (!s->finished.load()) co_await wake->wait_until(Instant::max());
}

std::size_t TaskSet::collect_finished() {
    const auto before = tasks_.size();
    std::erase_if(tasks_, [](const Task& t) { return t.is_finished(); });
    return before - tasks_.size();
}

void TaskSet::abort_all() {
    for (auto& t : tasks_) t.abort();
    tasks_.clear();
}

bool is_cancellation(const std::exception_ptr& e) noexcept {
    if (!e) return false;
    try {
        std::rethrow_exception(e);
    } catch (const boost::system::system_error& se) {
        // Only operation_aborted counts as cancellation; any other error is a real failure.
        return se.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

Awaitable<void> sleep_until(Instant t) {
    Timer timer(co_await asio::this_coro::executor);
    timer.expires_at(t);
    co_await timer.async_wait(asio::use_awaitable);
}

Awaitable<void> sleep_for(Duration d) { co_await sleep_until(ScaledClock::now() + d); }

Awaitable<void> yield_now() {
    // Posting requeues the coroutine behind the work already queued on its executor.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

}  // namespace qf

#include "async/task.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>

namespace qf {

void Task::State::finish() {
    std::vector<std::function<void()>> w;
    {
        std::lock_guard lk(waiters_m);
        finished.store(true, std::memory_order_release);
        w.swap(waiters);
    }
    for (auto& f : w) f();
}

void Task::abort() const {
    if (!state_ || state_->finished.load() || state_->aborted.exchange(true)) return;
    asio::dispatch(state_->strand, [s = state_] {
        if (!s->finished.load()) s->signal.emit(asio::cancellation_type::all);
    });
}

bool Task::is_finished() const { return !state_ || state_->finished.load(std::memory_order_acquire); }

Awaitable<void> Task::join() const {
    if (!state_) co_return;
    auto s = state_;
    auto ex = co_await asio::this_coro::executor;
    auto wake = std::make_shared<Timer>(ex);
    wake->expires_at(Instant::max());
    {
        std::lock_guard lk(s->waiters_m);
        if (s->finished.load()) co_return;
        // Whichever thread finishes the task cancels the timer on the timer's own executor.
        s->waiters.push_back([wake] { asio::post(wake->get_executor(), [wake] { wake->cancel(); }); });
    }
    boost::system::error_code ec;
    co_await wake->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // Our own cancellation also lands here.
    if (!s->finished.load()) throw boost::system::system_error(asio::error::operation_aborted);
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
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

}  // namespace qf

// Tasks: the coroutines the runtime runs (Awaitable), the handle of a spawned task and sets of them,
// how cancellation ends a task, and the waits a task makes (sleeps, deadlines, yielding). The
// runtime that spawns them is in runtime.hpp.
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include "async/awaitable.hpp"
#include "async/clock.hpp"

namespace qf {

namespace asio = boost::asio;

class Runtime;

// Handle of a spawned task. Dropping it lets the task run on (detach); abort() cancels it at its
// next suspension point. Copies refer to the same task.
class Task {
public:
    Task() = default;
    void abort() const;
    bool is_finished() const;
    bool valid() const { return static_cast<bool>(state_); }
    // Waits (asynchronously) until the task has finished, without cancelling it.
    Awaitable<void> join() const;

    struct State;

private:
    friend class Runtime;
    explicit Task(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
};

// A set of tasks that aborts every member when it is dropped or cleared.
class TaskSet {
public:
    TaskSet() = default;
    TaskSet(const TaskSet&) = delete;
    TaskSet& operator=(const TaskSet&) = delete;
    TaskSet(TaskSet&&) = default;
    TaskSet& operator=(TaskSet&& other) noexcept {
        if (this != &other) {
            abort_all();
            tasks_ = std::move(other.tasks_);
        }
        return *this;
    }
    ~TaskSet() { abort_all(); }

    void add(Task t) { tasks_.push_back(std::move(t)); }
    // Forgets finished tasks; returns how many were removed.
    std::size_t collect_finished();
    void abort_all();
    std::size_t size() const { return tasks_.size(); }
    bool empty() const { return tasks_.empty(); }

private:
    std::vector<Task> tasks_;
};

// What a task's handles share with the runtime that runs it.
struct Task::State {
    explicit State(asio::strand<asio::io_context::executor_type> ex) : strand(std::move(ex)) {}
    asio::strand<asio::io_context::executor_type> strand;
    asio::cancellation_signal signal;  // touched only on the strand
    std::atomic<bool> finished{false};
    std::atomic<bool> aborted{false};
    std::mutex waiters_m;
    std::vector<std::function<void()>> waiters;  // join() continuations

    // Marks the task finished and wakes those who join it.
    void finish();
};

// Sleeping on the scaled clock; cancellable.
Awaitable<void> sleep_for(Duration d);
Awaitable<void> sleep_until(Instant t);

// Lets other work of the same executor run; a cancellation point.
Awaitable<void> yield_now();

// Raised inside a task by cancellation (asio reports it as operation_aborted).
bool is_cancellation(const std::exception_ptr& e) noexcept;

// Runs `op` until `deadline` on the scaled clock: its value, or nothing when the deadline came
// first (the operation is then cancelled, and its end awaited). An exception of `op` is rethrown;
// cancellation of the caller is rethrown as such, never taken for the deadline. This is the one
// way to race a timer against an operation.
template <class T>
Awaitable<std::optional<T>> with_deadline(Awaitable<T> op, Instant deadline) {
    auto ex = co_await asio::this_coro::executor;
    Timer timer(ex);
    timer.expires_at(deadline);
    // Wrapped in an optional: the group needs a default value for the case that `op` threw.
    auto wrapped = [](Awaitable<T> op) -> Awaitable<std::optional<T>> { co_return co_await std::move(op); };
    auto [order, op_error, value, timer_ec] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, wrapped(std::move(op)), asio::deferred), timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::deferred);
    // Our own cancellation cancels both; it must end the caller, not read as a timeout.
    co_await throw_if_cancelled();
    if (order[0] == 0) {
        if (op_error) std::rethrow_exception(op_error);
        co_return std::move(value);
    }
    if (timer_ec) throw boost::system::system_error(timer_ec);
    co_return std::nullopt;
}

// with_deadline `limit` from now.
template <class T>
Awaitable<std::optional<T>> with_timeout(Awaitable<T> op, Duration limit) {
    co_return co_await with_deadline(std::move(op), ScaledClock::now() + limit);
}

}  // namespace qf

// The asynchronous runtime: one io_context run by one thread per processor, a pool for blocking
// work, tasks that can be aborted, and a clock that tests can speed up.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

namespace qf {

namespace asio = boost::asio;

// g++ 12 and co_await temporaries: g++ 12 destroys twice a temporary made inside a co_await
// expression when it owns something: the captures of a lambda written there, a value made by brace
// initialisation (PeerMessage::Bitfield{...}) or by ?:, an initializer list. Such values are made
// in a named variable first and moved into the expression; the places that do so say "Named".
template <class T = void>
using Awaitable = asio::awaitable<T>;

// Monotonic clock whose rate tests can raise: with scale 100, a 60 s announce interval passes in
// 0.6 s of real time. Everything that waits or measures engine time uses this clock.
struct ScaledClock {
    using rep = std::int64_t;
    using period = std::nano;
    using duration = std::chrono::nanoseconds;
    using time_point = std::chrono::time_point<ScaledClock>;
    static constexpr bool is_steady = true;

    static time_point now() noexcept;
    // 1.0 is real time. Rebases so that now() never goes backwards across a change.
    static void set_scale(double factor);
    static double scale() noexcept;
    // Real time that `d` of scaled time takes.
    static std::chrono::nanoseconds to_real(duration d) noexcept;
};

// Converts the scaled time left until expiry into the real time the reactor sleeps.
struct ScaledWaitTraits {
    static ScaledClock::duration to_wait_duration(const ScaledClock::duration& d) {
        return ScaledClock::to_real(d);
    }
    static ScaledClock::duration to_wait_duration(const ScaledClock::time_point& t) {
        return ScaledClock::to_real(t - ScaledClock::now());
    }
};

using Timer = asio::basic_waitable_timer<ScaledClock, ScaledWaitTraits>;
using Instant = ScaledClock::time_point;
using Duration = ScaledClock::duration;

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

class Runtime {
public:
    // workers = 0: one per processor. blocking = 0: a pool sized for disk and hashing jobs.
    explicit Runtime(std::size_t workers = 0, std::size_t blocking = 0);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // On a worker thread, the runtime it works for; elsewhere the runtime most recently created and
    // still running. The free spawn() uses it.
    static Runtime& current();
    static Runtime* current_or_null() noexcept;

    asio::io_context& io() { return io_; }
    asio::any_io_executor executor() { return io_.get_executor(); }
    asio::thread_pool& blocking_pool() { return pool_; }
    std::size_t blocking_threads() const { return blocking_threads_; }
    std::size_t worker_count() const { return workers_.size(); }

    // Runs the coroutine as a task of its own, on a strand of its own. Exceptions that escape it
    // are caught and written to standard error (cancellation is not reported).
    Task spawn(Awaitable<void> body);
    // Number of tasks spawned and not yet finished (for tests that check nothing is left behind).
    std::size_t live_tasks() const noexcept { return live_tasks_.load(); }

    // Stops the workers after cancelling nothing; used by the destructor.
    void shutdown();

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    const std::size_t blocking_threads_;
    asio::thread_pool pool_;
    std::vector<std::thread> workers_;
    std::atomic<std::size_t> live_tasks_{0};
    std::mutex tasks_m_;
    std::vector<std::weak_ptr<Task::State>> tasks_;  // for cancelling what is left at shutdown
    Runtime* previous_ = nullptr;
    std::atomic<bool> stopped_{false};
};

inline Task spawn(Awaitable<void> body) { return Runtime::current().spawn(std::move(body)); }

// Sleeping on the scaled clock; cancellable.
Awaitable<void> sleep_for(Duration d);
Awaitable<void> sleep_until(Instant t);

// The first whole multiple of `step` (counted from the clock's epoch) after `t`. Periodic waits
// that end on these marks end together, so the process wakes once for all of them.
Instant next_mark(Instant t, Duration step);

// Lets any thread cut short the sleep of one task: notify() makes a wait under way, or else the
// next one, return at once. Several notifications before a wait count as one.
// This is the wake-up for tasks. The one other kind, a Timer whose cancel() ends a wait early, is
// kept where the wake-up always reaches the sleeper on its own strand and the sleeper keeps its own
// flag of what is wanted (a peer session's ticker and writer, Task::join): a plain timer does
// there, without a channel and two coroutines per wait on those busy paths.
class Wakeup {
public:
    explicit Wakeup(const asio::any_io_executor& ex);
    ~Wakeup();
    Wakeup(const Wakeup&) = delete;
    Wakeup& operator=(const Wakeup&) = delete;

    void notify() noexcept;
    // Until `until` or a notification, whichever comes first; one waiter at a time. Cancellable.
    Awaitable<void> wait_until(Instant until);

private:
    struct Channel;
    std::unique_ptr<Channel> ch_;
};
// Lets other work of the same executor run; a cancellation point.
Awaitable<void> yield_now();

// Raised inside a task by cancellation (asio reports it as operation_aborted).
bool is_cancellation(const std::exception_ptr& e) noexcept;

// The two abort checks. Cancellation ends a task as an operation_aborted exception, however it
// was noticed:
// - an operation awaited without exceptions reports it as an error code, which this turns back
//   into the exception;
inline void throw_if_aborted(const boost::system::error_code& ec) {
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
}
// - an operation that completed (or a wait that a timer's cancel() cut short) leaves it only in
//   the calling coroutine's cancellation state, which this looks at.
inline Awaitable<void> throw_if_cancelled() {
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
        throw boost::system::system_error(asio::error::operation_aborted);
    }
}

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

// Completions handed to an io_context by threads it does not run (a job of another pool ending).
// Such a thread is inside the context's queues and strands until its post has returned and its
// copies of the handler's executor are gone; tearing the context down meanwhile is a data race.
// The context's gate lets teardown wait for the hand-overs under way and turns away later ones.
class HandOverGate {
public:
    // The gate of the context that `ex` belongs to, made on first use. Call it while the context
    // is known to be alive (when the work starts): the gate outlives it.
    static std::shared_ptr<HandOverGate> of(const asio::any_io_executor& ex);

    // Whether the context still takes a hand-over; when it does, leave() must follow.
    bool enter();
    void leave();
    // No hand-over from now on; those under way have ended when it returns. For the context's
    // teardown, never from inside a hand-over.
    void close();

private:
    std::mutex m_;
    std::condition_variable left_;
    std::size_t inside_ = 0;
    bool closed_ = false;
};

// Runs `fn` on `pool` and waits for its result without blocking a worker. If the awaiting task is
// cancelled the wait ends at once (operation_aborted); the job itself runs to its end and its
// result is dropped. An exception thrown by `fn` is rethrown to the awaiter.
template <class F>
auto run_blocking_on(asio::thread_pool& pool, F fn)
    -> Awaitable<std::conditional_t<std::is_void_v<std::invoke_result_t<F>>, std::monostate, std::invoke_result_t<F>>> {
    using R = std::invoke_result_t<F>;
    using V = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
    using Handler = void(boost::system::error_code, std::optional<V>, std::exception_ptr);

    auto token = asio::as_tuple(asio::use_awaitable);
    // Named: see "g++ 12 and co_await temporaries" in async/runtime.hpp.
    auto initiation = [&pool, fn = std::move(fn)](auto handler) mutable {
        // The handler is completed exactly once: by the job, or by cancellation, whichever is first.
        using H = decltype(handler);
        struct Shared {
            std::mutex m;
            std::optional<H> handler;
        };
        auto shared = std::make_shared<Shared>();
        auto slot = asio::get_associated_cancellation_slot(shared->handler.emplace(std::move(handler)));
        // Taken now, while the awaiting context is surely alive: `pool` may be another one's.
        auto gate = HandOverGate::of(asio::get_associated_executor(*shared->handler));
        auto complete = [shared, gate](boost::system::error_code ec, std::optional<V> v, std::exception_ptr e) {
            std::optional<H> h;
            {
                std::lock_guard lk(shared->m);
                if (!shared->handler) return;
                h.emplace(std::move(*shared->handler));
                shared->handler.reset();
            }
            if (!gate->enter()) {
                // The context has shut down while this was still awaited (a task that did not
                // unwind in time): running or destroying the handler would touch freed state.
                [[maybe_unused]] auto* kept = new std::optional<H>(std::move(h));
                return;
            }
            {
                // Posted, never dispatched: the cancellation path runs inside the slot's own
                // handler, which must not be cleared while it runs.
                auto ex = asio::get_associated_executor(*h);
                asio::post(ex, [h = std::move(*h), ec, v = std::move(v), e]() mutable {
                    asio::get_associated_cancellation_slot(h).clear();
                    std::move(h)(ec, std::move(v), e);
                });
                h.reset();
            }  // the last copy of the executor, maybe of its strand, is gone
            gate->leave();
        };
        if (slot.is_connected()) {
            slot.assign([complete](asio::cancellation_type) mutable {
                complete(asio::error::operation_aborted, std::nullopt, nullptr);
            });
        }
        asio::post(pool, [fn = std::move(fn), complete]() mutable {
            try {
                if constexpr (std::is_void_v<R>) {
                    fn();
                    complete({}, V{}, nullptr);
                } else {
                    complete({}, std::optional<V>(fn()), nullptr);
                }
            } catch (...) {
                complete({}, std::nullopt, std::current_exception());
            }
        });
    };
    auto [ec, value, error] = co_await asio::async_initiate<decltype(token), Handler>(std::move(initiation), token);
    if (ec) throw boost::system::system_error(ec);
    if (error) std::rethrow_exception(error);
    co_return std::move(*value);
}

}  // namespace qf

// The asynchronous runtime: one io_context run by one thread per processor, and a pool for blocking
// work. Its parts come with it, so that one include gives the whole runtime: the scaled clock
// (clock.hpp), tasks and their waits (task.hpp), results handed over from other threads
// (hand_over.hpp) and the wake-up for sleeping tasks (wakeup.hpp).
//
// g++ 12 and co_await temporaries: g++ 12 destroys twice a temporary made inside a co_await
// expression when it owns something: the captures of a lambda written there, a value made by brace
// initialisation (PeerMessage::Bitfield{...}) or by ?:, an initializer list. Such values are made
// in a named variable first and moved into the expression; the places that do so say "Named".
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "async/clock.hpp"
#include "async/hand_over.hpp"
#include "async/task.hpp"
#include "async/wakeup.hpp"

namespace qf {

namespace asio = boost::asio;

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

}  // namespace qf

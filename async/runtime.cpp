#include "async/runtime.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>

#include <pthread.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>

namespace qf {

namespace {
std::atomic<Runtime*> g_current{nullptr};
// The runtime whose worker this thread is. A task that is still unwinding while its runtime shuts
// down (after the process-wide pointer has moved on) keeps finding its own runtime through it.
thread_local Runtime* t_worker_of = nullptr;

std::size_t processors() {
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}
}  // namespace

Runtime::Runtime(std::size_t workers, std::size_t blocking)
    : work_(io_.get_executor()),
      blocking_threads_(blocking ? blocking : std::max<std::size_t>(8, 2 * processors())),
      pool_(blocking_threads_) {
    if (workers == 0) workers = processors();
    workers_.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) workers_.emplace_back([this] {
        ::pthread_setname_np(::pthread_self(), "qf-worker");  // for top -H and the at-rest bench
        t_worker_of = this;
        io_.run();
    });
    previous_ = g_current.exchange(this);
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
    if (stopped_.exchange(true)) return;
    Runtime* self = this;
    g_current.compare_exchange_strong(self, previous_);
    // Cancel what still runs and give it a moment to unwind on the workers, so that no coroutine
    // frame is destroyed by the io_context's destructor while it still owns sockets or task sets.
    std::vector<std::shared_ptr<Task::State>> alive;
    {
        std::lock_guard lk(tasks_m_);
        for (auto& w : tasks_) {
            if (auto st = w.lock()) alive.push_back(std::move(st));
        }
        tasks_.clear();
    }
    for (auto& st : alive) Task(st).abort();
    alive.clear();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (live_tasks_.load() != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    work_.reset();
    io_.stop();
    for (auto& t : workers_) t.join();
    pool_.join();
    // A job of another pool (a host-name lookup) may still be handing its result over: the
    // context is torn down only once that thread is out of it.
    HandOverGate::of(io_.get_executor())->close();
}

Runtime& Runtime::current() {
    Runtime* r = current_or_null();
    if (!r) {
        std::fputs("fatal: no Runtime is running\n", stderr);
        std::abort();
    }
    return *r;
}

Runtime* Runtime::current_or_null() noexcept { return t_worker_of ? t_worker_of : g_current.load(); }

Task Runtime::spawn(Awaitable<void> body) {
    auto state = std::make_shared<Task::State>(asio::make_strand(io_));
    live_tasks_.fetch_add(1);
    {
        std::lock_guard lk(tasks_m_);
        // Drop expired entries now and then so the list stays proportional to the live tasks.
        if (tasks_.size() > 64 && tasks_.size() > 2 * live_tasks_.load()) {
            std::erase_if(tasks_, [](const std::weak_ptr<Task::State>& w) { return w.expired(); });
        }
        tasks_.push_back(state);
    }
    auto wrapped = [](Awaitable<void> body) -> Awaitable<void> { co_await std::move(body); };
    // The signal is bound before the coroutine starts, and the start is dispatched onto the
    // strand, so an abort() that races with the start still reaches it.
    asio::co_spawn(state->strand, wrapped(std::move(body)),
                   asio::bind_cancellation_slot(state->signal.slot(), [this, state](std::exception_ptr e) {
                       if (e && !is_cancellation(e)) {
                           try {
                               std::rethrow_exception(e);
                           } catch (const std::exception& ex) {
                               std::fprintf(stderr, "task failed: %s\n", ex.what());
                           } catch (...) {
                               std::fputs("task failed with an unknown exception\n", stderr);
                           }
                       }
                       state->finish();
                       live_tasks_.fetch_sub(1);
                   }));
    // Spawned while the runtime shuts down (a task being cancelled started another one): it is
    // cancelled as the ones already listed were.
    if (stopped_.load()) Task(state).abort();
    return Task(state);
}

}  // namespace qf

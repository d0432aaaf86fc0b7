#include "async/runtime.hpp"

#include <cstdio>
#include <thread>

#include <pthread.h>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/system/system_error.hpp>

namespace qf {

// ---- scaled clock -------------------------------------------------------------------------------

namespace {

// The clock's state: the real and scaled times of the last rebase and the scale since then, read
// together under a sequence count. set_scale makes the count odd while it rebases; now() reads the
// state and the real time between two equal, even counts, so the scaled time it returns is that of
// one consistent state at that real moment, and never goes backwards across a rebase.
struct ClockBase {
    std::mutex m;  // one set_scale at a time
    std::atomic<std::uint64_t> seq{0};
    std::atomic<std::int64_t> real_origin{0};    // steady_clock ns at the last rebase
    std::atomic<std::int64_t> scaled_origin{0};  // scaled ns at the last rebase
    std::atomic<double> scale{1.0};
};

ClockBase& clock_base() {
    static ClockBase base;
    return base;
}

std::int64_t real_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Scaled ns at steady_clock ns `real`, from the state's fields.
std::int64_t scaled_at(std::int64_t real_origin, std::int64_t scaled_origin, double scale, std::int64_t real) {
    if (scale == 1.0 && real_origin == 0) return real;
    return scaled_origin + static_cast<std::int64_t>(static_cast<double>(real - real_origin) * scale);
}

}  // namespace

ScaledClock::time_point ScaledClock::now() noexcept {
    auto& b = clock_base();
    for (;;) {
        const std::uint64_t before = b.seq.load(std::memory_order_acquire);
        if (before % 2 != 0) {
            std::this_thread::yield();  // a rebase is being written
            continue;
        }
        const std::int64_t ro = b.real_origin.load(std::memory_order_relaxed);
        const std::int64_t so = b.scaled_origin.load(std::memory_order_relaxed);
        const double sc = b.scale.load(std::memory_order_relaxed);
        const std::int64_t real = real_ns();
        std::atomic_thread_fence(std::memory_order_acquire);
        if (b.seq.load(std::memory_order_relaxed) == before) return time_point(duration(scaled_at(ro, so, sc, real)));
    }
}

void ScaledClock::set_scale(double factor) {
    if (!(factor > 0.0)) factor = 1.0;
    auto& b = clock_base();
    std::lock_guard lk(b.m);
    const std::uint64_t seq = b.seq.load(std::memory_order_relaxed);
    b.seq.store(seq + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    // Read after the count went odd: a reader that saw the old state at a later real time retries.
    const std::int64_t real = real_ns();
    const std::int64_t scaled_now = scaled_at(b.real_origin.load(std::memory_order_relaxed),
                                              b.scaled_origin.load(std::memory_order_relaxed),
                                              b.scale.load(std::memory_order_relaxed), real);
    b.real_origin.store(real, std::memory_order_relaxed);
    b.scaled_origin.store(scaled_now, std::memory_order_relaxed);
    b.scale.store(factor, std::memory_order_relaxed);
    b.seq.store(seq + 2, std::memory_order_release);
}

double ScaledClock::scale() noexcept { return clock_base().scale.load(std::memory_order_acquire); }

std::chrono::nanoseconds ScaledClock::to_real(duration d) noexcept {
    const double sc = scale();
    if (sc == 1.0) return d;
    return std::chrono::nanoseconds(static_cast<std::int64_t>(static_cast<double>(d.count()) / sc));
}

// ---- tasks --------------------------------------------------------------------------------------

struct Task::State {
    explicit State(asio::strand<asio::io_context::executor_type> ex) : strand(std::move(ex)) {}
    asio::strand<asio::io_context::executor_type> strand;
    asio::cancellation_signal signal;  // touched only on the strand
    std::atomic<bool> finished{false};
    std::atomic<bool> aborted{false};
    std::mutex waiters_m;
    std::vector<std::function<void()>> waiters;  // join() continuations

    void finish() {
        std::vector<std::function<void()>> w;
        {
            std::lock_guard lk(waiters_m);
            finished.store(true, std::memory_order_release);
            w.swap(waiters);
        }
        for (auto& f : w) f();
    }
};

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

// ---- hand-overs from other threads --------------------------------------------------------------

namespace {

// Holds a context's gate; the context's own shutdown closes it too, for contexts that no Runtime
// runs (tests).
class HandOverService : public asio::execution_context::service {
public:
    static asio::execution_context::id id;
    explicit HandOverService(asio::execution_context& ctx)
        : service(ctx), gate(std::make_shared<HandOverGate>()) {}
    void shutdown() override { gate->close(); }
    const std::shared_ptr<HandOverGate> gate;
};
asio::execution_context::id HandOverService::id;

}  // namespace

std::shared_ptr<HandOverGate> HandOverGate::of(const asio::any_io_executor& ex) {
    return asio::use_service<HandOverService>(asio::query(ex, asio::execution::context)).gate;
}

bool HandOverGate::enter() {
    std::lock_guard lk(m_);
    if (closed_) return false;
    ++inside_;
    return true;
}

void HandOverGate::leave() {
    std::lock_guard lk(m_);
    if (--inside_ == 0) left_.notify_all();
}

void HandOverGate::close() {
    std::unique_lock lk(m_);
    closed_ = true;
    left_.wait(lk, [this] { return inside_ == 0; });
}

// ---- runtime ------------------------------------------------------------------------------------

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

// ---- waiting ------------------------------------------------------------------------------------

Awaitable<void> sleep_until(Instant t) {
    Timer timer(co_await asio::this_coro::executor);
    timer.expires_at(t);
    co_await timer.async_wait(asio::use_awaitable);
}

Awaitable<void> sleep_for(Duration d) { co_await sleep_until(ScaledClock::now() + d); }

Instant next_mark(Instant t, Duration step) {
    const auto since = t.time_since_epoch();
    return Instant((since / step + 1) * step);
}

struct Wakeup::Channel {
    explicit Channel(const asio::any_io_executor& ex) : ch(ex, 1) {}
    asio::experimental::concurrent_channel<void(boost::system::error_code)> ch;
};

Wakeup::Wakeup(const asio::any_io_executor& ex) : ch_(std::make_unique<Channel>(ex)) {}
Wakeup::~Wakeup() = default;

void Wakeup::notify() noexcept { (void)ch_->ch.try_send(boost::system::error_code{}); }

Awaitable<void> Wakeup::wait_until(Instant until) {
    using namespace asio::experimental::awaitable_operators;
    auto woken = ch_->ch.async_receive(asio::as_tuple(asio::use_awaitable));
    auto slept = sleep_until(until);
    (void)co_await (std::move(woken) || std::move(slept));
}

Awaitable<void> yield_now() {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

}  // namespace qf

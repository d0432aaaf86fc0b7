#include "core/passes.hpp"

#include <exception>
#include <utility>

#include <boost/system/system_error.hpp>

namespace qf {

struct DriverPasses::Waiters {
    enum class Resume { Dispatch, Post };

    // A waiting task's handler, whatever its type.
    struct Resumable {
        virtual ~Resumable() = default;
        // Runs the handler on its strand, where a cancellation of the task is also delivered: the
        // slot is cleared there first, so that no cancellation reaches a handler that has gone.
        // Dispatched, the handler runs on this thread at once when the strand is free; posted when
        // this runs inside the slot's own handler, which must not be cleared while it runs.
        virtual void resume(std::exception_ptr error, Resume how) = 0;
    };

    template <class Handler>
    struct ResumableHandler final : Resumable {
        explicit ResumableHandler(Handler h) : handler(std::move(h)) {}
        void resume(std::exception_ptr error, Resume how) override {
            auto executor = asio::get_associated_executor(handler);
            auto run = [h = std::move(handler), error]() mutable {
                asio::get_associated_cancellation_slot(h).clear();
                std::move(h)(error);
            };
            if (how == Resume::Dispatch) {
                asio::dispatch(executor, std::move(run));
            } else {
                asio::post(executor, std::move(run));
            }
        }
        Handler handler;
    };

    struct Waiter {
        std::uint64_t id = 0;
        std::function<bool()> done;
        std::unique_ptr<Resumable> handler;
    };

    mutable std::mutex m;  // held while the `done` of the waiters run
    std::uint64_t last_id = 0;
    std::vector<Waiter> list;
};

DriverPasses::DriverPasses() : waiters_(std::make_shared<Waiters>()) {}

// A task still waiting keeps the list alive through its slot's handler and goes on when it is
// cancelled (the runtime cancels every task when it shuts down).
DriverPasses::~DriverPasses() = default;

Awaitable<void> DriverPasses::until(std::function<bool()> done) {
    auto initiation = [waiters = waiters_](auto handler, std::function<bool()> done) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        std::lock_guard lk(waiters->m);
        const std::uint64_t id = ++waiters->last_id;
        if (slot.is_connected()) {
            slot.assign([waiters, id](asio::cancellation_type) {
                std::unique_ptr<Waiters::Resumable> cancelled;
                {
                    std::lock_guard lk(waiters->m);
                    for (auto it = waiters->list.begin(); it != waiters->list.end(); ++it) {
                        if (it->id != id) continue;
                        cancelled = std::move(it->handler);
                        waiters->list.erase(it);
                        break;
                    }
                }
                // Not listed: a pass has found it done and resumes it.
                if (!cancelled) return;
                const boost::system::system_error aborted(asio::error::operation_aborted);
                cancelled->resume(std::make_exception_ptr(aborted), Waiters::Resume::Post);
            });
        }
        using Handler = decltype(handler);
        waiters->list.push_back(
            Waiters::Waiter{id, std::move(done), std::make_unique<Waiters::ResumableHandler<Handler>>(std::move(handler))});
    };
    co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
        std::move(initiation), asio::use_awaitable, std::move(done));
}

void DriverPasses::passed() {
    std::vector<std::pair<std::unique_ptr<Waiters::Resumable>, std::exception_ptr>> due;
    {
        std::lock_guard lk(waiters_->m);
        auto& list = waiters_->list;
        for (auto it = list.begin(); it != list.end();) {
            std::exception_ptr error;
            bool done = true;
            try {
                done = it->done();
            } catch (...) {
                error = std::current_exception();
            }
            if (!done) {
                ++it;
                continue;
            }
            due.emplace_back(std::move(it->handler), error);
            it = list.erase(it);
        }
    }
    // Outside the lock: a task that goes on here may wait again at once.
    for (auto& [handler, error] : due) handler->resume(error, Waiters::Resume::Dispatch);
}

std::size_t DriverPasses::waiting() const {
    std::lock_guard lk(waiters_->m);
    return waiters_->list.size();
}

}  // namespace qf

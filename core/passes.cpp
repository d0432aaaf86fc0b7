#include "core/passes.hpp"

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
        virtual void resume(boost::system::error_code ec, Resume how) = 0;
    };

    template <class Handler>
    struct ResumableHandler final : Resumable {
        explicit ResumableHandler(Handler h) : handler(std::move(h)) {}
        void resume(boost::system::error_code ec, Resume how) override {
            auto executor = asio::get_associated_executor(handler);
            auto run = [h = std::move(handler), ec]() mutable {
                asio::get_associated_cancellation_slot(h).clear();
                std::move(h)(ec);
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
        std::unique_ptr<Resumable> handler;
    };

    mutable std::mutex m;
    std::uint64_t last_id = 0;
    std::vector<Waiter> list;
};

DriverPasses::DriverPasses() : waiters_(std::make_shared<Waiters>()) {}

// A task still waiting keeps the list alive through its slot's handler and goes on when it is
// cancelled (the runtime cancels every task when it shuts down).
DriverPasses::~DriverPasses() = default;

Awaitable<void> DriverPasses::next() {
    auto initiation = [waiters = waiters_](auto handler) {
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
                // Not listed: a pass has taken it and resumes it.
                if (cancelled) cancelled->resume(asio::error::operation_aborted, Waiters::Resume::Post);
            });
        }
        using Handler = decltype(handler);
        waiters->list.push_back(Waiters::Waiter{id, std::make_unique<Waiters::ResumableHandler<Handler>>(std::move(handler))});
    };
    co_await asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code)>(std::move(initiation),
                                                                                asio::use_awaitable);
}

void DriverPasses::passed() {
    std::vector<Waiters::Waiter> due;
    {
        std::lock_guard lk(waiters_->m);
        due.swap(waiters_->list);
    }
    for (Waiters::Waiter& w : due) w.handler->resume({}, Waiters::Resume::Dispatch);
}

std::size_t DriverPasses::waiting() const {
    std::lock_guard lk(waiters_->m);
    return waiters_->list.size();
}

}  // namespace qf

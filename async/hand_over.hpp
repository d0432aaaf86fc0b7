// Results handed to an io_context by threads it does not run: the gate that lets the context's
// teardown wait for them, and run_blocking_on, which runs a job on a pool and hands its result over.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include "async/task.hpp"

namespace qf {

namespace asio = boost::asio;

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

#include "async/wakeup.hpp"

#include <mutex>
#include <stdexcept>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>

namespace qf {

// A timer that the waiter arms and a notifier cancels. Every touch of the timer's own state (arming,
// waiting, cancelling) is made under `m`, from whichever thread, so a notification either cuts the
// wait under way short or, when there is none or its timer has already fired, is kept for the next
// one. Nothing is lost when a wait ends by its deadline or is cancelled. A wait under way keeps the
// state alive: dropping the Wakeup ends that wait, as a notification would.
struct Wakeup::State {
    explicit State(const asio::any_io_executor& ex) : timer(ex) {}
    std::mutex m;
    Timer timer;
    bool taken = false;     // a wait is under way, from its first look here to its end
    bool armed = false;     // and its timer wait has begun
    bool notified = false;  // for the next wait
};

Wakeup::Wakeup(const asio::any_io_executor& ex) : state_(std::make_shared<State>(ex)) {}
Wakeup::~Wakeup() { notify(); }

void Wakeup::notify() noexcept {
    State& s = *state_;
    std::lock_guard lk(s.m);
    try {
        // The wait is over already when its timer fired and its end is on its way.
        if (s.armed && s.timer.cancel() != 0) return;
    } catch (...) {
    }
    s.notified = true;
}

Awaitable<void> Wakeup::wait_until(Instant until) {
    const std::shared_ptr<State> held = state_;
    State& s = *held;
    {
        // Refused here, in the waiting task, before the wait begins: an exception thrown inside
        // the initiation below would end the process instead.
        std::lock_guard lk(s.m);
        if (s.taken) throw std::logic_error("Wakeup: a second task waits while another's wait is under way");
        s.taken = true;
    }
    struct Release {
        State& s;
        ~Release() {
            std::lock_guard lk(s.m);
            s.taken = false;
            s.armed = false;
        }
    } release{s};
    // Armed inside the initiation, under the lock: a notification can never fall between the look
    // at `notified` and the start of the wait.
    auto arm = [&s](auto handler, Instant until) {
        std::lock_guard lk(s.m);
        if (s.notified) {
            s.timer.expires_after(Duration::zero());
        } else {
            s.timer.expires_at(until);
        }
        s.notified = false;
        s.armed = true;
        s.timer.async_wait(std::move(handler));
    };
    auto token = asio::as_tuple(asio::use_awaitable);
    (void)co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(arm, token, until);
    // Cut short by notify() or by the deadline; cancellation of the waiter is raised as such.
    co_await throw_if_cancelled();
}

}  // namespace qf

// Wakeup, the wake-up for sleeping tasks: any thread may cut short the sleep of one task.
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "async/awaitable.hpp"
#include "async/clock.hpp"

namespace qf {

namespace asio = boost::asio;

// Lets any thread cut short the sleep of one task: notify() makes a wait under way, or else the
// next one, return at once. Several notifications before a wait count as one; a notification that
// comes while a wait is ending by its deadline, or after a wait was cancelled, is kept for the next
// wait. A wait may also return early without one: its caller looks again at what it waits for.
//
// One waiter at a time. A wait that begins while another task's wait is under way is refused: it
// raises std::logic_error in the task that began it, before anything of its own is armed, and the
// wait under way goes on as if it had not been tried (a later notification still ends it). Two
// tasks that need the same news each keep a Wakeup of their own.
//
// A notification given while the wait under way is being cancelled from outside (its task aborted,
// or the wait losing a race in `||` or with_deadline) may be taken by that cancelled wait and so
// not be kept for the next. That is harmless for callers who look at their condition again before
// each wait, as every caller must: what the notification was for is still there to be seen.
//
// This is the wake-up for tasks. The one other kind, a Timer whose cancel() ends a wait early, is
// kept where the wake-up always reaches the sleeper on its own strand and the sleeper keeps its own
// flag of what is wanted (a peer session's ticker and writer): a plain timer does there, without a
// lock on those busy paths.
class Wakeup {
public:
    explicit Wakeup(const asio::any_io_executor& ex);
    ~Wakeup();
    Wakeup(const Wakeup&) = delete;
    Wakeup& operator=(const Wakeup&) = delete;

    void notify() noexcept;
    // Until `until` or a notification, whichever comes first. Cancellable. Throws std::logic_error
    // when another wait is under way (see above).
    Awaitable<void> wait_until(Instant until);

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace qf

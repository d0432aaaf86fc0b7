// The driver's passes as something tasks can wait for. The held state requests look at the state
// after each pass; the driver makes their looks on its own thread, right after its pass, and a
// request's task goes on only once it has its answer. At rest, when nothing changes, the looks
// then cost no thread of the runtime a wake-up.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "async/runtime.hpp"

namespace qf {

class DriverPasses {
  public:
    DriverPasses();
    ~DriverPasses();
    DriverPasses(const DriverPasses&) = delete;
    DriverPasses& operator=(const DriverPasses&) = delete;

    // Until the end of a pass after which `done` answers true. `done` runs on the passing thread,
    // once after each pass, under this object's lock: it must not wait for a pass itself. What it
    // throws ends the wait with that exception. Cancellable: cancellation ends the wait at once
    // (operation_aborted), and `done` runs no more.
    Awaitable<void> until(std::function<bool()> done);

    // The pass has run: runs the `done` of every waiting task, and those that are done go on, on
    // the calling thread when their strand is free there, else as soon as it is.
    void passed();

    // How many tasks wait (for tests).
    std::size_t waiting() const;

    struct Waiters;

  private:
    std::shared_ptr<Waiters> waiters_;  // shared with the cancellation handlers of the waiting tasks
};

}  // namespace qf

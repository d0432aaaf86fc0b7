// The driver's passes as something tasks can wait for. The held state requests look at the state
// once a pass; the driver, when its pass has run, resumes them on its own thread. A timer of their
// own on the same whole second would wake a second worker thread each second for them.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "async/runtime.hpp"

namespace qf {

class DriverPasses {
  public:
    DriverPasses();
    ~DriverPasses();
    DriverPasses(const DriverPasses&) = delete;
    DriverPasses& operator=(const DriverPasses&) = delete;

    // Until the end of the next pass. Cancellable: cancellation ends the wait at once
    // (operation_aborted), whether or not a pass comes.
    Awaitable<void> next();

    // The pass has run: every task waiting in next() goes on, on the calling thread when its strand
    // is free there, else as soon as the strand is. A task that waits again from there waits for the
    // pass after this one.
    void passed();

    // How many tasks wait (for tests).
    std::size_t waiting() const;

    struct Waiters;

  private:
    std::shared_ptr<Waiters> waiters_;  // shared with the cancellation handlers of the waiting tasks
};

}  // namespace qf

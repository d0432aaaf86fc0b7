// Turns: at most a few holders at a time of something scarce, handed out in the order they were
// asked for. A task that waits for its turn holds no thread; a turn may be handed to a job of
// another pool and ends there, with the job.
#pragma once

#include <cstddef>
#include <memory>

#include "async/runtime.hpp"

namespace qf {

class Turns {
    struct State;
    struct Waiter;

public:
    // at_once: how many turns are held at most (at least 1).
    explicit Turns(std::size_t at_once);
    Turns(const Turns&) = delete;
    Turns& operator=(const Turns&) = delete;

    // A turn, held or still in line. Ending it (destroying it) gives a held turn to the first in
    // line, and takes one still in line out of it. Holds its line, so it may outlive the Turns.
    class Turn {
    public:
        Turn() = default;
        Turn(Turn&& other) noexcept = default;
        Turn& operator=(Turn&& other) noexcept;
        ~Turn() { end(); }
        void end() noexcept;

    private:
        friend class Turns;
        Turn(std::shared_ptr<State> state, std::shared_ptr<Waiter> waiter)
            : state_(std::move(state)), waiter_(std::move(waiter)) {}
        std::shared_ptr<State> state_;
        std::shared_ptr<Waiter> waiter_;
    };

    // Returns once a turn is held: when fewer than at_once are held and everyone who asked earlier
    // has had theirs. Cancellable; a wait given up leaves the line.
    Awaitable<Turn> take();

    std::size_t at_once() const noexcept;
    // For tests: turns held now, and the most ever held at one time.
    std::size_t held() const;
    std::size_t most_held() const;

private:
    std::shared_ptr<State> state_;
};

}  // namespace qf

/*
 * Hands out at most `at_once` turns at a time, in the order they were asked for. A shared State,
 * guarded by its one mutex, keeps the line of waiters, the count held and the peak. take() either
 * grants a turn at once or queues a Waiter and sleeps on its Wakeup. hand_on() grants freed turns
 * to the front of the line and rings each one's Wakeup.
 */
#include "async/turns.hpp"

#include <algorithm>
#include <deque>
#include <mutex>

namespace qf {

struct Turns::Waiter {
    std::shared_ptr<Wakeup> wake;  // rung when the turn comes
    // Set under `m` when the turn is granted; end() reads it to choose between freeing a slot and
    // leaving the line.
    bool holds = false;
};

struct Turns::State {
    // Clamped to at least 1, so Turns(0) acts as Turns(1) and a queued waiter can still be served.
    explicit State(std::size_t n) : at_once(std::max<std::size_t>(1, n)) {}

    // With `m` held: gives free turns to the first in line.
    void hand_on() {
        while (held < at_once && !line.empty()) {
            const std::shared_ptr<Waiter> next = std::move(line.front());
            line.pop_front();
            next->holds = true;
            most_held = std::max(most_held, ++held);
            next->wake->notify();
        }
    }

    const std::size_t at_once;
    mutable std::mutex m;
    std::deque<std::shared_ptr<Waiter>> line;
    std::size_t held = 0;
    std::size_t most_held = 0;
};

Turns::Turns(std::size_t at_once) : state_(std::make_shared<State>(at_once)) {}

// Ends the old turn first, so a held one is handed on before this Turn takes the other's place.
Turns::Turn& Turns::Turn::operator=(Turn&& other) noexcept {
    if (this != &other) {
        end();
        state_ = std::move(other.state_);
        waiter_ = std::move(other.waiter_);
    }
    return *this;
}

void Turns::Turn::end() noexcept {
    if (!state_) return;
    {
        std::lock_guard lk(state_->m);
        if (waiter_->holds) {
            --state_->held;
            state_->hand_on();
        } else {
            std::erase(state_->line, waiter_);
        }
    }
    state_.reset();
    waiter_.reset();
}

Awaitable<Turns::Turn> Turns::take() {
    auto waiter = std::make_shared<Waiter>();
    waiter->wake = std::make_shared<Wakeup>(co_await asio::this_coro::executor);
    {
        std::lock_guard lk(state_->m);
        // Also requires an empty line, so a newcomer never passes earlier waiters.
        if (state_->line.empty() && state_->held < state_->at_once) {
            waiter->holds = true;
            state_->most_held = std::max(state_->most_held, ++state_->held);
        } else {
            state_->line.push_back(waiter);
        }
    }
    // Made before the wait, so that a wait given up leaves the line.
    Turn turn(state_, waiter);
    // Looks again under the lock, since a wait may return early without a notification.
    for (;;) {
        {
            std::lock_guard lk(state_->m);
            if (waiter->holds) break;
        }
        co_await waiter->wake->wait_until(Instant::max());
    }
    co_return turn;
}

std::size_t Turns::at_once() const noexcept { return state_->at_once; }

std::size_t Turns::held() const {
    std::lock_guard lk(state_->m);
    return state_->held;
}

std::size_t Turns::most_held() const {
    std::lock_guard lk(state_->m);
    return state_->most_held;
}

}  // namespace qf

// First-in-first-out queue between two tasks: a mutex, a deque and a closed flag. Taking never
// waits (`try_pop`); whoever waits for an item waits on a wake-up signal that the queue notifies,
// then takes. This keeps an item from being lost when a take loses a race against another wait.
//
// Unlike an asio channel, a closed queue still hands out the items already in it, and its
// capacity is ours to choose: `bytes()` lets a producer hold back until the consumer catches up.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace qf::remote {

template <class T>
class Fifo {
public:
    using Notify = std::function<void()>;

    // `on_push` runs after every push and after close; `on_pop` after every take. Both run
    // outside the queue's lock and may be called from any thread.
    explicit Fifo(Notify on_push = {}, Notify on_pop = {}) : on_push_(std::move(on_push)), on_pop_(std::move(on_pop)) {}

    // False (and the item dropped) once the queue is closed.
    bool push(T item, std::size_t bytes = 0) {
        {
            std::lock_guard lk(m_);
            if (closed_) return false;
            items_.emplace_back(std::move(item), bytes);
            bytes_ += bytes;
        }
        if (on_push_) on_push_();
        return true;
    }

    std::optional<T> try_pop() {
        std::optional<T> out;
        {
            std::lock_guard lk(m_);
            if (items_.empty()) return out;
            out.emplace(std::move(items_.front().first));
            bytes_ -= items_.front().second;
            items_.pop_front();
        }
        if (on_pop_) on_pop_();
        return out;
    }

    // No further pushes; the items already queued stay to be taken.
    void close() {
        {
            std::lock_guard lk(m_);
            closed_ = true;
        }
        if (on_push_) on_push_();
    }

    // Closes and drops what is queued.
    void close_and_clear() {
        std::deque<std::pair<T, std::size_t>> dropped;
        {
            std::lock_guard lk(m_);
            closed_ = true;
            dropped.swap(items_);
            bytes_ = 0;
        }
        if (on_push_) on_push_();
        if (on_pop_) on_pop_();
    }

    bool closed() const {
        std::lock_guard lk(m_);
        return closed_;
    }
    // Closed with nothing left to take: the consumer has seen the end.
    bool ended() const {
        std::lock_guard lk(m_);
        return closed_ && items_.empty();
    }
    bool empty() const {
        std::lock_guard lk(m_);
        return items_.empty();
    }
    // The sizes given to push, summed over the queued items.
    std::size_t bytes() const {
        std::lock_guard lk(m_);
        return bytes_;
    }

private:
    mutable std::mutex m_;
    std::deque<std::pair<T, std::size_t>> items_;
    std::size_t bytes_ = 0;
    bool closed_ = false;
    Notify on_push_;
    Notify on_pop_;
};

}  // namespace qf::remote

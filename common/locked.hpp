// A value with a mutex of its own: the only way to reach the value is through a guard that holds
// the lock, so no field of the shared state can be touched unlocked by mistake.
#pragma once

#include <mutex>
#include <utility>

namespace qf {

template <class T>
class Locked {
public:
    class Guard {
    public:
        T& operator*() const { return *value_; }
        T* operator->() const { return value_; }
        void unlock() { lk_.unlock(); }

    private:
        friend class Locked;
        Guard(std::mutex& m, T& v) : lk_(m), value_(&v) {}
        std::unique_lock<std::mutex> lk_;
        T* value_;
    };

    Locked() = default;
    template <class... Args>
    explicit Locked(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}

    Guard lock() { return Guard(m_, value_); }
    // A copy taken under the lock.
    T get() {
        std::lock_guard lk(m_);
        return value_;
    }
    void set(T v) {
        std::lock_guard lk(m_);
        value_ = std::move(v);
    }

private:
    std::mutex m_;
    T value_{};
};

}  // namespace qf

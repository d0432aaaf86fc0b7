// Helpers for tests of anything that runs on the runtime: driving coroutines from a test thread, the
// clock's speed for the build, and polling for a condition.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <type_traits>
#include <utility>

#include "async/runtime.hpp"

namespace qf::test {

// Runs the coroutine that `make()` returns as a task on the runtime and blocks the test thread
// until it is done; returns its value and rethrows what escaped it.
template <class F>
auto block_on(Runtime& rt, F make) {
    using T = typename decltype(make())::value_type;
    // Shared, so that the promise outlives a set_value that is still returning when get() wakes.
    auto done = std::make_shared<std::promise<T>>();
    auto fut = done->get_future();
    rt.spawn([](F make, std::shared_ptr<std::promise<T>> done) -> Awaitable<void> {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await make();
                done->set_value();
            } else {
                done->set_value(co_await make());
            }
        } catch (...) {
            done->set_exception(std::current_exception());
        }
    }(std::move(make), done));
    return fut.get();
}

// The test clock's speed for a test written for `fast`: sanitizer builds run several times slower,
// so there the same scaled margins get more real time (four times under ThreadSanitizer, twice
// under AddressSanitizer).
inline double clock_scale(double fast) {
#if defined(__SANITIZE_THREAD__)
    return fast / 4;
#elif defined(__SANITIZE_ADDRESS__)
    return fast / 2;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
    return fast / 4;
#elif __has_feature(address_sanitizer)
    return fast / 2;
#else
    return fast;
#endif
#else
    return fast;
#endif
}

// Polls `pred` every `every` until it holds or `limit` of real time has passed. The limit only
// bounds a test that fails; it is generous so that a busy machine never makes one fail.
inline bool wait_until(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(60000),
                       std::chrono::milliseconds every = std::chrono::milliseconds(1)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(every);
    }
    return pred();
}

}  // namespace qf::test

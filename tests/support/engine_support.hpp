// Helpers shared by the engine tests: driving coroutines from a test thread, polling for a
// condition, connected socket pairs on the loopback interface, and the fixture of an engine on its
// own runtime with a temporary folder.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "async/runtime.hpp"
#include "engine/engine.hpp"
#include "engine/torrent.hpp"
#include "tests/engine/torrent_fixture.hpp"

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

// Two connected TCP sockets on 127.0.0.1, on the calling coroutine's executor.
inline Awaitable<std::pair<asio::ip::tcp::socket, asio::ip::tcp::socket>> loopback_pair() {
    using namespace asio::experimental::awaitable_operators;
    using asio::ip::tcp;
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket client(ex);
    auto accepted = co_await (acceptor.async_accept(asio::use_awaitable) &&
                              client.async_connect(acceptor.local_endpoint(), asio::use_awaitable));
    co_return std::pair(std::move(client), std::move(accepted));
}

// An engine on a small runtime of its own, for tests that need an engine but no particular
// runtime. The engine goes first, while its runtime still runs.
struct EngineOnRuntime {
    explicit EngineOnRuntime(std::size_t workers = 1, std::size_t blocking = 1) : runtime(workers, blocking) {}
    Runtime runtime;
    Engine engine{runtime};
};

// The fixture of the engine's connection tests: an engine on a runtime of two workers and one
// blocking thread, a temporary folder for its torrents, and the scaled clock sped up by `speed`
// (as clock_scale gives it for the build) during each test. The folder goes first, then the engine
// while its runtime still runs.
class EngineTest : public testing::Test {
protected:
    explicit EngineTest(double speed) : speed_(speed) {}
    void SetUp() override { ScaledClock::set_scale(clock_scale(speed_)); }
    void TearDown() override { ScaledClock::set_scale(1.0); }

    // A torrent of this engine known only by its info hash, as a magnet link makes it.
    SharedTorrent magnet(const InfoHash& hash, const std::vector<std::string>& trackers = {}) {
        SharedTorrent t(new_torrent("magnet", hash, trackers, dir.path()));
        t->engine = &engine;
        return t;
    }
    template <class F>
    auto run(F body) {
        return block_on(rt, std::move(body));
    }

    Runtime rt{2, 1};
    Engine engine{rt};
    TempDir dir;

private:
    double speed_;
};

}  // namespace qf::test

// Helpers shared by the engine tests: connected socket pairs on the loopback interface, and the
// fixture of an engine on its own runtime with a temporary folder; with them the runtime's helpers
// (async_support.hpp).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "async/runtime.hpp"
#include "engine/engine.hpp"
#include "engine/torrent.hpp"
#include "tests/engine/torrent_fixture.hpp"
#include "tests/support/async_support.hpp"

namespace qf::test {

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

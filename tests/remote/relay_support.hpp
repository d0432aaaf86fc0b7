// What the relay client tests share: a runtime on a fast clock, a device key made with libsodium,
// and logins driven from the test thread.
#pragma once

#include <sodium.h>

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>

#include "remote/relay.hpp"
#include "tests/support/async_support.hpp"
#include "tests/support/test_certs.hpp"
#include "tests/support/test_relay.hpp"

namespace qf::remote::test {

using qf::test::TestRelay;

// Made before main, while the process has one thread: it sets SSL_CERT_FILE.
inline const bool CERTS_READY = (qf::test::test_certs(), true);

struct TestKey {
    std::array<std::uint8_t, 32> pk{};
    std::array<std::uint8_t, 64> sk{};
    TestKey() {
        if (sodium_init() < 0) std::abort();
        crypto_sign_keypair(pk.data(), sk.data());
    }
    std::string hex() const { return hex_lower(pk); }
    LoginKey login() const {
        LoginKey k;
        k.public_key = pk;
        k.sign = [sk = sk](std::span<const std::uint8_t> data) {
            std::array<std::uint8_t, 64> sig{};
            crypto_sign_detached(sig.data(), nullptr, data.data(), data.size(), sk.data());
            return sig;
        };
        return k;
    }
};

class RelayTest : public ::testing::Test {
protected:
    // 15 s of set-up limit pass in 1.5 s of real time, which a busy machine still meets; pings
    // every 2.5 s.
    static constexpr double FAST = 10;
    void SetUp() override { ScaledClock::set_scale(qf::test::clock_scale(FAST)); }
    void TearDown() override { ScaledClock::set_scale(1.0); }

    Result<RelayConnection> login(const std::string& url, const TestKey& key, std::function<void()> on_incoming = [] {}) {
        return qf::test::block_on(rt, [&]() -> Awaitable<Result<RelayConnection>> {
            LoginKey k = key.login();  // named: see relay_login's callers
            co_return co_await relay_login(url, std::move(k), on_incoming);
        });
    }

    Runtime rt{2};
    TestKey key;
};

// Waits (real time) for the next message of the incoming queue; nothing when it ends or time runs out.
inline std::optional<Wire> next_incoming(WireQueue& q, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::optional<Wire> got;
    qf::test::wait_until([&] {
        got = q.try_pop();
        return got.has_value() || q.ended();
    }, limit);
    return got;
}

}  // namespace qf::remote::test

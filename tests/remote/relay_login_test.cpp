// Relay login against the test relay: TLS trust and names, the set-up deadline, the challenge and
// the verdict, and that a failed login leaves nothing behind.
#include <gtest/gtest.h>

#include "tests/remote/relay_support.hpp"

namespace qf::remote::test {
namespace {

using Opt = TestRelay::Options;

TEST_F(RelayTest, LogsInOverTlsWithAnExactSignedAuth) {
    TestRelay relay;
    auto c = login(relay.url(), key);
    ASSERT_TRUE(c) << c.error();
    // This is the relay's own record of the connection that logged in under this key.
    auto conn = relay.wait_login(key.hex());
    ASSERT_TRUE(conn);  // the relay verified the signature over prefix + nonce
    const auto texts = conn->texts();
    ASSERT_FALSE(texts.empty());
    const std::string& auth = texts[0];
    // The auth message must be this exact JSON: the tag, the key hex, then the signature.
    const std::string head = R"({"t":"auth","key":")" + key.hex() + R"(","sig":")";
    ASSERT_EQ(auth.rfind(head, 0), 0u) << auth;
    // 128 hex characters make a 64-byte signature. The equality below proves that only the closing
    // quote and brace follow it.
    const std::string sig = auth.substr(head.size(), 128);
    EXPECT_EQ(auth, head + sig + "\"}");
    // The signature is lowercase hex only.
    EXPECT_EQ(sig.find_first_not_of("0123456789abcdef"), std::string::npos);
    drop_relay_connection(*c);
}

TEST_F(RelayTest, PlainWebsocketSendsOnlyTheUpgradeHeaders) {
    TestRelay relay(Opt{.tls = TestRelay::Tls::none});
    auto c = login("ws://127.0.0.1:" + std::to_string(relay.port()) + "/r/x?a=1&b=%20", key);
    ASSERT_TRUE(c) << c.error();
    const std::string req = relay.last_upgrade_request();
    // The path and query are sent unchanged, and %20 stays encoded.
    EXPECT_EQ(req.rfind("GET /r/x?a=1&b=%20 HTTP/1.1\r\n", 0), 0u) << req;
    EXPECT_NE(req.find("Host: 127.0.0.1:" + std::to_string(relay.port()) + "\r\n"), std::string::npos) << req;
    EXPECT_EQ(req.find("User-Agent"), std::string::npos) << req;
    EXPECT_EQ(req.find("Origin"), std::string::npos) << req;
    // No User-Agent, no Origin and no compression extension are sent.
    EXPECT_EQ(req.find("permessage-deflate"), std::string::npos) << req;
    drop_relay_connection(*c);
}

TEST_F(RelayTest, EveryFailureHasItsOwnText) {
    // The expected texts come from deserialize_wire itself, so these cases follow its wording.
    const std::string garbage_text = deserialize_wire("garbage").error();
    const std::string unknown_tag = deserialize_wire(R"({"t":"hello"})").error();
    struct Case {
        const char* name;
        Opt opt;
        std::string host;  // of the URL
        std::string want;  // exact, or a prefix when it ends with ": "
    };
    // Stalls run into the set-up deadline. TLS failures and a refused upgrade get a prefix plus
    // detail. An error message before the challenge counts as no challenge, an odd-length or
    // non-hex nonce is a bad challenge, and an error verdict's text is passed through even when it
    // is empty.
    const Case cases[] = {
        {"stall before TLS", {.setup = TestRelay::Setup::stall_before_tls}, "localhost", "relay did not answer"},
        {"stall before upgrade", {.setup = TestRelay::Setup::stall_before_upgrade}, "localhost", "relay did not answer"},
        {"refused upgrade", {.setup = TestRelay::Setup::refuse_upgrade}, "localhost", "cannot reach the relay: "},
        {"wrong host", {.tls = TestRelay::Tls::wrong_host}, "localhost", "cannot reach the relay: "},
        {"wrong host by address", {.tls = TestRelay::Tls::wrong_host}, "127.0.0.1", "cannot reach the relay: "},
        {"unknown CA", {.tls = TestRelay::Tls::unknown_ca}, "localhost", "cannot reach the relay: "},
        {"no challenge", {.login = TestRelay::Login::no_challenge}, "localhost", "relay sent no challenge"},
        {"error first", {.raw_first = R"({"t":"error","msg":"busy"})"}, "localhost", "relay sent no challenge"},
        {"odd nonce", {.login = TestRelay::Login::nonce_text, .nonce = "abc"}, "localhost", "bad challenge"},
        {"bad nonce", {.login = TestRelay::Login::nonce_text, .nonce = "zz"}, "localhost", "bad challenge"},
        {"error verdict", {.login = TestRelay::Login::error_verdict, .error_text = "key not allowed"}, "localhost", "key not allowed"},
        {"empty error verdict", {.login = TestRelay::Login::error_verdict}, "localhost", ""},
        {"second challenge", {.login = TestRelay::Login::second_challenge}, "localhost", "relay refused the login"},
        {"close after auth", {.login = TestRelay::Login::close_after_auth}, "localhost", "relay closed the connection"},
        {"garbage", {.raw_first = "garbage"}, "localhost", garbage_text},
        {"unknown tag", {.raw_first = R"({"t":"hello"})"}, "localhost", unknown_tag},
    };
    for (const auto& c : cases) {
        TestRelay relay(c.opt);
        // The task count is taken before the login, so the check below can show that a failed
        // login leaves no task running.
        const std::size_t tasks = rt.live_tasks();
        auto r = login(relay.url(c.host), key);
        ASSERT_FALSE(r) << c.name;
        if (c.want.ends_with(": ")) {
            EXPECT_EQ(r.error().rfind(c.want, 0), 0u) << c.name << ": " << r.error();
            EXPECT_GT(r.error().size(), c.want.size()) << c.name;
        } else {
            EXPECT_EQ(r.error(), c.want) << c.name;
        }
        EXPECT_TRUE(qf::test::wait_until([&] { return rt.live_tasks() == tasks; })) << c.name;
        // The relay sees the connection closed.
        EXPECT_TRUE(relay.wait_until([&] {
            auto all = relay.conns();
            // Only the newest connection is checked, and it must be closed from the relay's side.
            return !all.empty() && all.back()->closed();
        })) << c.name;
    }
}

TEST_F(RelayTest, EmptyNonceSignsThePrefixAlone) {
    TestRelay relay(Opt{.login = TestRelay::Login::nonce_text, .nonce = ""});
    auto c = login(relay.url(), key);
    ASSERT_TRUE(c) << c.error();
    drop_relay_connection(*c);
    // An uppercase hex nonce is accepted as well.
    TestRelay upper(Opt{.login = TestRelay::Login::nonce_text, .nonce = "ABcd09"});
    auto d = login(upper.url(), key);
    ASSERT_TRUE(d) << d.error();
    drop_relay_connection(*d);
}

TEST_F(RelayTest, BadUrlsFailWithoutConnecting) {
    // An empty URL, the wrong scheme, a missing host, text that is not a URL, or a port above
    // 65535 all fail with the same prefix.
    for (std::string url : {"", "http://127.0.0.1/", "wss://", "not a url", "wss://127.0.0.1:99999/"}) {
        auto r = login(url, key);
        ASSERT_FALSE(r) << url;
        EXPECT_EQ(r.error().rfind("cannot reach the relay: ", 0), 0u) << url << ": " << r.error();
    }
    // Nobody listens: refused.
    std::uint16_t port;
    {
        // The relay lives only inside this scope, so after it nothing is listening on its port.
        TestRelay gone;
        port = gone.port();
    }
    auto r = login("ws://127.0.0.1:" + std::to_string(port) + "/", key);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("cannot reach the relay: ", 0), 0u) << r.error();
}

TEST_F(RelayTest, AbortDuringTheLoginClosesTheConnection) {
    TestRelay relay(Opt{.setup = TestRelay::Setup::stall_before_upgrade});
    // At scale 1.0 the set-up deadline runs at real speed, so only the abort can end this login.
    ScaledClock::set_scale(1.0);  // the set-up deadline must not be what ends it
    // The url and key are parameters of the coroutine lambda, not captures, so they are copied
    // into the coroutine frame and outlive the temporary lambda.
    Task t = rt.spawn([](std::string url, LoginKey k) -> Awaitable<void> {
        std::function<void()> none = [] {};
        (void)co_await relay_login(url, std::move(k), std::move(none));
    }(relay.url(), key.login()));
    // Waiting until the relay has accepted the connection makes sure the abort lands in the middle
    // of the login.
    ASSERT_TRUE(relay.wait_until([&] { return relay.accepted() == 1; }));
    t.abort();
    EXPECT_TRUE(qf::test::wait_until([&] { return t.is_finished(); }, std::chrono::seconds(10)));
    // Aborting the task must close the connection it opened.
    EXPECT_TRUE(relay.wait_until([&] { return relay.conns().size() == 1 && relay.conns()[0]->closed(); }));
}

}  // namespace
}  // namespace qf::remote::test

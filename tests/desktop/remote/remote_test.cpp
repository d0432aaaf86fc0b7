// The remote manager over an in-memory key store and a test relay: when a session is kept,
// replaced or stopped, what a failed start leaves, and the page's four remote commands through
// the dispatcher.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/device_name.hpp"
#include "common/os_error.hpp"
#include "desktop/remote/qr.hpp"
#include "desktop/remote/remote.hpp"
#include "remote/peers.hpp"
#include "tests/core/commands_support.hpp"
#include "tests/support/engine_support.hpp"
#include "tests/support/test_phone.hpp"
#include "tests/support/test_relay.hpp"

namespace qf::test {
namespace {

using remote::ClientState;

class RemoteTest : public CoreTest {
protected:
    RemoteTest() {
        // Logins that fail come back within a fraction of a second.
        ScaledClock::set_scale(clock_scale(50));
    }
    ~RemoteTest() override {
        // The session goes before the application it acts on.
        std::weak_ptr<ClientState> last = remote.session_state();
        state().settings.lock()->remote_enabled = false;
        remote.apply_remote(app);
        EXPECT_TRUE(wait_until([&] { return last.expired(); }));
        ScaledClock::set_scale(1.0);
    }

    // Turns remote control on (or off) with the relay, as a settings save does.
    void apply(bool enabled, const std::string& relay) {
        {
            auto s = state().settings.lock();
            s->remote_enabled = enabled;
            s->remote_relay = relay;
        }
        remote.apply_remote(app);
    }
    // A command through the dispatcher: its JSON answer, or its error text.
    qf::Reply call(std::string_view name, std::string_view args = "{}") {
        auto answers = std::make_shared<Answers>();
        EXPECT_TRUE(invoke_handler(app, name, args, answers->channel(answers))) << name;
        EXPECT_TRUE(answers->wait()) << name;
        std::lock_guard lk(answers->m);
        return answers->replies.empty() ? qf::Reply{false, "no answer"} : answers->replies.front();
    }
    std::string status_json() { return call("remote_status").json; }
    std::string phones_text() { return read_text(config() / "remote-phones.json"); }
    void write_phones(const std::vector<remote::Peer>& peers) {
        write_text(config() / "remote-phones.json", remote::peers_to_json(peers));
    }

    MemoryCredentialStore* store = new MemoryCredentialStore;
    RecordingDesktop desktop;
    ScriptedListener listener;
    Remote remote{runtime_, std::unique_ptr<CredentialStore>(store)};
    App app{state(), desktop, remote, listener};
};

TEST_F(RemoteTest, TheSameRelayKeepsSessionConnectionAndOffer) {
    TestRelay relay({.tls = TestRelay::Tls::none});
    apply(true, relay.url());
    auto first = remote.session_state();
    ASSERT_TRUE(first);
    ASSERT_TRUE(relay.wait_login());
    ASSERT_TRUE(call("remote_pair_start").ok);
    const auto offer = first->pairing.get();
    ASSERT_TRUE(offer);

    apply(true, relay.url());
    EXPECT_EQ(remote.session_state(), first);
    EXPECT_EQ(first->pairing.get()->code, offer->code);
    EXPECT_FALSE(first->stopped);
    EXPECT_EQ(relay.accepted(), 1u);
    EXPECT_EQ(store->creates, 1);  // the key was made once and then read
}

TEST_F(RemoteTest, AnyOtherRelayTextReplacesTheSession) {
    TestRelay relay({.tls = TestRelay::Tls::none});
    const std::string url = relay.url();
    const std::string variants[] = {url + " ", " " + url, "WS" + url.substr(2), url + "/", url};
    apply(true, url);
    for (const std::string& next : variants) {
        auto old = remote.session_state();
        ASSERT_TRUE(old);
        ASSERT_TRUE(call("remote_pair_start").ok);
        remote::queue_outgoing(*old, remote::PublicKey{}, "queued");
        apply(true, next);
        auto now = remote.session_state();
        ASSERT_TRUE(now);
        EXPECT_NE(now, old) << next;
        EXPECT_TRUE(old->stopped) << next;
        EXPECT_EQ(now->relay, next);
        EXPECT_FALSE(now->pairing.get()) << next;  // the offer stayed behind
        EXPECT_TRUE(now->outbox.get().empty()) << next;
    }
    // Each replaced session let go of its relay connection; only the last is logged in.
    EXPECT_TRUE(relay.wait_until([&] {
        std::size_t open = 0;
        for (const auto& c : relay.conns()) open += !c->closed() && !c->key.empty();
        return open == 1;
    }));
}

TEST_F(RemoteTest, FailedStartsAreKeptRetriedAndClearedByOff) {
    // Off stays off; nothing touches the key store.
    apply(false, "ws://127.0.0.1:1/");
    EXPECT_FALSE(remote.session_state());
    EXPECT_EQ(store->creates, 0);

    store->create_error = "the collection is read-only";
    apply(true, "ws://127.0.0.1:1/");
    EXPECT_FALSE(remote.session_state());
    EXPECT_THAT(status_json(), testing::HasSubstr(R"("error":"keychain: the collection is read-only")"));
    EXPECT_EQ(call("remote_pair_start").json, R"("Turn on remote downloads and save first.")");

    // The same settings again: a new attempt, which now succeeds (the relay's own failures are
    // the session's to report).
    store->create_error.reset();
    apply(true, "ws://127.0.0.1:1/");
    ASSERT_TRUE(remote.session_state());
    EXPECT_THAT(status_json(), testing::HasSubstr(R"("enabled":true,"connected":false,)"));
    EXPECT_THAT(status_json(), testing::Not(testing::HasSubstr("keychain")));

    // Another relay whose key no longer loads: the running session is stopped and the error kept.
    auto running = remote.session_state();
    store->secret = std::string(62, 'a');
    apply(true, "ws://127.0.0.1:2/");
    EXPECT_FALSE(remote.session_state());
    EXPECT_TRUE(running->stopped);
    EXPECT_THAT(status_json(), testing::HasSubstr(R"("error":"bad key length")"));

    apply(false, "ws://127.0.0.1:2/");
    EXPECT_THAT(status_json(), testing::HasSubstr(R"("enabled":false,"connected":false,)"));
    EXPECT_THAT(status_json(), testing::HasSubstr(R"("error":null)"));
}

// A relay that cannot be reached, or refuses the login, shows as the status's error while the
// session keeps trying; a session logged in has none.
TEST_F(RemoteTest, StatusShowsWhyTheRelayIsNotReached) {
    TestRelay refusing({.tls = TestRelay::Tls::none, .login = TestRelay::Login::error_verdict, .error_text = "not you"});
    const struct {
        std::string relay;
        std::string error;
    } rows[] = {
        {"ws://127.0.0.1:1/", "cannot reach the relay: " + os_error_text(ECONNREFUSED)},
        {"not a url at all", R"(cannot reach the relay: "not a url at all" is not a URL)"},
        {refusing.url("127.0.0.1"), "not you"},
    };
    testing::internal::CaptureStderr();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.relay);
        apply(true, row.relay);
        std::optional<std::string> error;
        ASSERT_TRUE(wait_until([&] {
            error = remote.remote_status(app).error;
            return error.has_value();
        }));
        EXPECT_EQ(*error, row.error);
        EXPECT_THAT(status_json(), testing::HasSubstr(R"("enabled":true,"connected":false,)"));
        // Still trying: the next failure comes, and the text stays.
        const std::size_t before = refusing.accepted();
        if (row.error == "not you") {
            ASSERT_TRUE(refusing.wait_until([&] { return refusing.accepted() > before; }));
        }
        EXPECT_EQ(remote.remote_status(app).error, error);
    }
    const std::string lines = testing::internal::GetCapturedStderr();
    EXPECT_THAT(lines, testing::HasSubstr("remote: cannot reach the relay: " + os_error_text(ECONNREFUSED) + "\n"));
    EXPECT_THAT(lines, testing::HasSubstr("remote: not you\n"));

    TestRelay relay({.tls = TestRelay::Tls::none});
    apply(true, relay.url());
    ASSERT_TRUE(wait_until([&] { return remote.session_state()->connected.load(); }));
    EXPECT_THAT(status_json(), testing::HasSubstr(R"("enabled":true,"connected":true,)"));
    EXPECT_THAT(status_json(), testing::HasSubstr(R"("error":null)"));
}

TEST_F(RemoteTest, StatusWithAndWithoutASession) {
    TestPhone phone;
    write_phones({{phone.key_hex(), "Pixel <7>", "", 5}});
    const std::string phones = R"("phones":[{"key":")" + phone.key_hex() + R"(","name":"Pixel <7>"}])";
    EXPECT_EQ(status_json(), R"({"enabled":false,"connected":false,"pc_name":)" + json::to_json(device_name()) + "," +
                                 phones + R"(,"error":null})");

    TestRelay relay({.tls = TestRelay::Tls::none});
    apply(true, relay.url());
    ASSERT_TRUE(relay.wait_login());
    ASSERT_TRUE(wait_until([&] { return remote.session_state()->connected.load(); }));
    EXPECT_EQ(status_json(), R"({"enabled":true,"connected":true,"pc_name":)" + json::to_json(device_name()) + "," +
                                 phones + R"(,"error":null})");
    // Its phones are the session's, which may differ from the file now.
    (void)remote::remove_peer(remote.session_state()->peers, phone.key_hex());
    EXPECT_THAT(status_json(), testing::HasSubstr(R"("phones":[])"));
}

TEST_F(RemoteTest, PairingOffers) {
    EXPECT_EQ(call("remote_pair_stop").json, "null");
    apply(true, "ws://127.0.0.1:1/x?y=1");
    auto state = remote.session_state();
    const auto offer = [&] {
        const qf::Reply r = call("remote_pair_start");
        EXPECT_TRUE(r.ok) << r.json;
        auto v = json::parse(r.json).value();
        return std::make_pair(*v.find("link")->get_if<std::string>(), *v.find("svg")->get_if<std::string>());
    };
    const auto [first, first_svg] = offer();
    const auto key = remote::DeviceKey::from_seed(remote::parse_key_hex(*store->secret).value());
    const std::string code1 = first.substr(first.size() - 8);
    EXPECT_EQ(first, remote::pairing_link("ws://127.0.0.1:1/x?y=1", key.public_key(), code1));
    EXPECT_TRUE(first_svg.starts_with("<?xml"));
    EXPECT_EQ(qr_svg(encode_qr(first).value()), first_svg);

    const auto [second, second_svg] = offer();
    const std::string code2 = second.substr(second.size() - 8);
    ASSERT_NE(code1, code2);
    EXPECT_EQ(remote::check_pair_request(state->pairing, code1), remote::PairCheck::refused);
    EXPECT_EQ(remote::check_pair_request(state->pairing, code2), remote::PairCheck::accepted);

    (void)offer();
    EXPECT_EQ(call("remote_pair_stop").json, "null");
    EXPECT_FALSE(state->pairing.get());

    // A key that no longer loads: its text, and no offer.
    store->secret = "zz";
    EXPECT_EQ(call("remote_pair_start").json, R"("bad key")");
    EXPECT_FALSE(state->pairing.get());
}

TEST_F(RemoteTest, UnpairWithoutASessionRewritesTheFileAndSendsNothing) {
    TestPhone a(0x20), b(0x40);
    write_phones({{a.key_hex(), "a", "", 1}, {b.key_hex(), "b", "", 2}});
    // A key with blanks around it is no phone's key.
    EXPECT_EQ(call("remote_unpair", R"({"key":" )" + a.key_hex() + R"( "})").json, "null");
    EXPECT_EQ(remote::load_peers(config() / "remote-phones.json").peers.size(), 2u);
    EXPECT_EQ(call("remote_unpair", R"({"key":")" + a.key_hex() + R"("})").json, "null");
    const auto left = remote::load_peers(config() / "remote-phones.json").peers;
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].key, b.key_hex());
    EXPECT_EQ(store->creates, 0);  // nobody to tell: the key was not even looked at
}

TEST_F(RemoteTest, UnpairWithoutASessionMovesACorruptFileAside) {
    const std::string corrupt = R"([{"key":"ab","name":)";
    write_text(config() / "remote-phones.json", corrupt);
    testing::internal::CaptureStderr();
    EXPECT_EQ(call("remote_unpair", R"({"key":"ab"})").json, "null");
    (void)testing::internal::GetCapturedStderr();
    EXPECT_EQ(read_text(config() / "remote-phones.json.bad"), corrupt);
    EXPECT_EQ(phones_text(), "[]");
}

TEST_F(RemoteTest, UnpairWithASessionQueuesASealedNoticeForThatPhoneOnly) {
    TestPhone a(0x20), b(0x40);
    write_phones({{a.key_hex(), "a", "", 1}, {b.key_hex(), "b", "", 2}});
    apply(true, "ws://127.0.0.1:1/");  // never connects: the notice waits in the outbox
    auto state = remote.session_state();
    const auto device = remote::DeviceKey::from_seed(remote::parse_key_hex(*store->secret).value());

    EXPECT_EQ(call("remote_unpair", R"({"key":"not a key"})").json, "null");
    EXPECT_EQ(call("remote_unpair", R"({"key":")" + a.key_hex() + R"("})").json, "null");
    const auto queued = state->outbox.get();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].to, a.public_key());
    const auto plain = a.open(device.public_key(), queued[0].sealed);
    ASSERT_TRUE(plain);
    EXPECT_THAT(*plain, testing::EndsWith(R"(,"body":{"t":"unpair"}})"));
    ASSERT_EQ(state->peers.lock()->peers.size(), 1u);
    EXPECT_EQ(remote::load_peers(config() / "remote-phones.json").peers.size(), 1u);

    // Removed all the same when the phone cannot be told.
    store->secret = "zz";
    EXPECT_EQ(call("remote_unpair", R"({"key":")" + b.key_hex() + R"("})").json, "null");
    EXPECT_TRUE(state->peers.lock()->peers.empty());
    EXPECT_EQ(state->outbox.get().size(), 1u);
}

}  // namespace
}  // namespace qf::test

// The remote session end to end: the desktop's session task and a test phone, both logged in to
// the test relay. Pairing, commands, replays and the outbox; and the back-off between logins.
#include <gtest/gtest.h>

#include "remote/src/client.hpp"
#include "tests/remote/recording_handler.hpp"
#include "tests/remote/relay_support.hpp"
#include "tests/support/temp_tree.hpp"
#include "tests/support/test_phone.hpp"

namespace qf::remote::test {
namespace {

using qf::test::TempTree;
using qf::test::TestPhone;

TEST(Backoff, DoublesToSixtyWithJitterAndResetsOnlyAfterALastingConnection) {
    Backoff b;
    const std::uint32_t want[] = {1, 2, 4, 8, 16, 32, 60, 60};
    for (auto w : want) {
        EXPECT_EQ(b.wait(0.0), std::chrono::seconds(w));
        EXPECT_LE(b.wait(0.999), std::chrono::milliseconds(w * 1250));
        EXPECT_GT(b.wait(0.999), std::chrono::milliseconds(w * 1240));
        b.after_connection(std::chrono::seconds(59));  // short: keeps doubling
        b.after_wait();
    }
    b.after_connection(std::chrono::seconds(60));
    EXPECT_EQ(b.wait(0.0), std::chrono::seconds(1));
}

// The phone's side: a relay connection of its own, sealing with libsodium.
class PhoneLink {
public:
    PhoneLink(Runtime& rt, const std::string& url, const TestPhone& phone, const PublicKey& desktop)
        : phone_(phone), desktop_(desktop) {
        LoginKey k;
        k.public_key = phone.public_key();
        k.sign = [&phone](std::span<const std::uint8_t> d) {
            const std::string s = phone.sign(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
            std::array<std::uint8_t, 64> out{};
            std::memcpy(out.data(), s.data(), 64);
            return out;
        };
        auto c = qf::test::block_on(rt, [&]() -> Awaitable<Result<RelayConnection>> {
            std::function<void()> none = [] {};
            co_return co_await relay_login(url, std::move(k), std::move(none));
        });
        EXPECT_TRUE(c);
        conn_ = std::move(*c);
    }
    ~PhoneLink() { drop_relay_connection(conn_); }

    void send(const std::string& message_json) {
        ASSERT_TRUE(relay_send(*conn_.outgoing, desktop_, phone_.seal(desktop_, message_json)));
    }
    // The next message's plaintext from the desktop, or nothing.
    std::optional<std::string> next(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        auto w = next_incoming(*conn_.incoming, limit);
        if (!w) return std::nullopt;
        const auto* m = std::get_if<wire::Msg>(&*w);
        if (!m) return std::nullopt;
        auto blob = decode_base64(m->blob);
        if (!blob) return std::nullopt;
        return phone_.open(desktop_, *blob);
    }

private:
    const TestPhone& phone_;
    PublicKey desktop_;
    RelayConnection conn_;
};

class SessionTest : public RelayTest {
public:
    Runtime& runtime() { return rt; }
};

std::string strip_ts(const std::string& text) {  // {"ts":N,"body":...} -> the body
    const auto p = text.find(",\"body\":");
    return p == std::string::npos ? text : text.substr(p + 8, text.size() - p - 9);
}

TEST_F(SessionTest, PairsAnswersAndDropsReplays) {
    TempTree t;
    TestRelay relay;
    std::array<std::uint8_t, 32> seed{};
    seed[0] = 9;
    DeviceKey device = DeviceKey::from_seed(seed);
    const PublicKey desktop = device.public_key();
    auto handler = std::make_shared<RecordingHandler>();
    handler->torrents = {RemoteTorrent{3, "x", "paused", 50, 100, 0, 0, {}, "/p"}};
    auto state = std::make_shared<ClientState>("Desk", relay.url(), load_peers(t / "remote-phones.json"), rt.executor());

    TestPhone phone;
    PhoneLink link(rt, relay.url(), phone, desktop);
    // Queued before the session logs in: goes out right after the login.
    queue_outgoing(*state, phone.public_key(), *seal_unpair(device, phone.public_key()));
    const std::string offer = start_pairing(state->pairing, state->relay, device);
    const std::string code = offer.substr(offer.size() - 8);

    Task session = rt.spawn(remote_session_task(state, device.clone(), handler));
    auto first = link.next();
    ASSERT_TRUE(first);
    EXPECT_EQ(strip_ts(*first), R"({"t":"unpair"})");
    EXPECT_TRUE(state->connected);

    std::string lower = code;
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(ch));
    const std::string name(100, 'n');
    const auto ts = unix_now_ms();
    link.send(R"({"ts":)" + std::to_string(ts) + R"(,"body":{"t":"pair","code":"  )" + lower + R"( ","name":")" + name + "\"}}");
    auto paired = link.next();
    ASSERT_TRUE(paired);
    EXPECT_EQ(strip_ts(*paired), R"({"t":"paired","name":"Desk"})");
    {
        auto peers = state->peers.lock();
        ASSERT_EQ(peers->peers.size(), 1u);
        EXPECT_EQ(peers->peers[0], (Peer{phone.key_hex(), std::string(64, 'n'), "", ts}));
    }
    EXPECT_EQ(load_peers(t / "remote-phones.json").peers.size(), 1u);
    EXPECT_EQ(handler->changed, 1);

    link.send(R"({"ts":)" + std::to_string(ts + 1) + R"(,"body":{"t":"request","id":1,"cmd":{"cmd":"pause","id":9}}})");
    auto answer = link.next();
    ASSERT_TRUE(answer);
    EXPECT_EQ(strip_ts(*answer), R"({"t":"response","id":1,"result":{"Err":"no such torrent"}})");

    // The relay delivers the request again: dropped; the next request is the next answer.
    relay.wait_login(key_hex(desktop))->replay_last_msg();
    link.send(R"({"ts":)" + std::to_string(ts + 2) + R"(,"body":{"t":"request","id":2,"cmd":{"cmd":"list"}}})");
    answer = link.next();
    ASSERT_TRUE(answer);
    EXPECT_EQ(strip_ts(*answer),
              R"({"t":"response","id":2,"result":{"Ok":{"reply":"list","torrents":[{"id":3,"name":"x","status":"paused","progress":50.0,"size":100,"dl_speed":0.0,"ul_speed":0.0,"eta":null,"save_path":"/p"}]}}})");
    EXPECT_EQ(handler->calls, std::vector<std::string>{"pause 9"});
    EXPECT_EQ(load_peers(t / "remote-phones.json").peers[0].last_ts, ts + 2);

    stop_session(*state);
    session.abort();
    EXPECT_TRUE(qf::test::wait_until([&] { return session.is_finished(); }, std::chrono::seconds(20)));
    EXPECT_FALSE(state->connected);
}

TEST_F(SessionTest, AStoppedSessionFinishesItsMessageWithoutSaving) {
    TempTree t;
    TestRelay relay;
    std::array<std::uint8_t, 32> seed{};
    seed[0] = 10;
    DeviceKey device = DeviceKey::from_seed(seed);
    TestPhone phone;
    const auto path = t / "remote-phones.json";
    PeerStore store = load_peers(path);
    ASSERT_TRUE(upsert_peer(store, Peer{phone.key_hex(), "p", "", 1}));
    auto handler = std::make_shared<RecordingHandler>();
    std::promise<void> entered, release;
    auto released = release.get_future().share();
    handler->on_call = [&] {
        entered.set_value();
        released.wait();
    };
    auto state = std::make_shared<ClientState>("Desk", relay.url(), load_peers(path), rt.executor());
    PhoneLink link(rt, relay.url(), phone, device.public_key());
    Task session = rt.spawn(remote_session_task(state, device.clone(), handler));
    ASSERT_TRUE(relay.wait_login(key_hex(device.public_key())));
    const auto ts = unix_now_ms();
    link.send(R"({"ts":)" + std::to_string(ts) + R"(,"body":{"t":"request","id":1,"cmd":{"cmd":"list"}}})");
    entered.get_future().wait();  // the handler blocks the old session mid-command
    stop_session(*state);
    session.abort();
    // The successor reads the file and changes it.
    PeerStore successor = load_peers(path);
    ASSERT_EQ(successor.peers.size(), 1u);
    EXPECT_EQ(successor.peers[0].last_ts, ts);
    successor.peers[0].name = "renamed";
    ASSERT_TRUE(save_peers(successor));
    // A message that reaches the old session now is dropped unsaved.
    link.send(R"({"ts":)" + std::to_string(ts + 1) + R"(,"body":{"t":"unpair"}})");
    release.set_value();
    EXPECT_TRUE(qf::test::wait_until([&] { return session.is_finished(); }, std::chrono::seconds(20)));
    const PeerStore after = load_peers(path);
    ASSERT_EQ(after.peers.size(), 1u);
    EXPECT_EQ(after.peers[0].name, "renamed");
    EXPECT_EQ(after.peers[0].last_ts, ts);
}

}  // namespace
}  // namespace qf::remote::test

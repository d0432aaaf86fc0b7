// Remote control end to end: the real application core with the remote manager, the TLS test relay
// and a test phone that reads relay, key and code from the pairing link. Turning remote control on
// through the settings, pairing, the phone's commands, unpairing from either side, and a new relay.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/url/parse.hpp>

#include "common/device_name.hpp"
#include "desktop/remote/remote.hpp"
#include "tests/core/commands_support.hpp"
#include "tests/support/engine_support.hpp"
#include "tests/support/phone_relay.hpp"
#include "tests/support/test_certs.hpp"
#include "tests/support/test_relay.hpp"

namespace qf::test {
namespace {

// Made before main, while the process has one thread: it sets SSL_CERT_FILE for the relay's
// certificate, which both the desktop and the phone check.
[[maybe_unused]] const bool CERTS_READY = (test_certs(), true);

// The phone: the test phone's own relay connection (its login signed with libsodium, sealed
// messages to the desktop), so that nothing of the program runs on the phone's side.
class Phone {
public:
    Phone(const std::string& url, const TestPhone::Key& desktop) : desktop_(desktop), relay_(url, phone_) {}

    std::string key_hex() const { return phone_.key_hex(); }
    void send_body(const std::string& body_json) {
        relay_.send(desktop_, R"({"ts":)" + std::to_string(++ts_) + R"(,"body":)" + body_json + "}");
    }
    // The body of the desktop's next message, or "" when none comes.
    std::string next_body() {
        const auto plain = relay_.next(desktop_);
        if (!plain) return "";
        const auto p = plain->find(",\"body\":");
        return p == std::string::npos ? "" : plain->substr(p + 8, plain->size() - p - 9);
    }
    // A request and its result ({"Ok":...} or {"Err":...}).
    std::string request(const std::string& cmd_json) {
        send_body(R"({"t":"request","id":)" + std::to_string(++id_) + R"(,"cmd":)" + cmd_json + "}");
        const std::string body = next_body();
        const std::string head = R"({"t":"response","id":)" + std::to_string(id_) + R"(,"result":)";
        EXPECT_TRUE(body.starts_with(head)) << body;
        return body.starts_with(head) ? body.substr(head.size(), body.size() - head.size() - 1) : body;
    }

    // The desktop's key as the pairing link writes it (64 hex digits).
    static TestPhone::Key key_from_hex(const std::string& hex) {
        TestPhone::Key k{};
        std::size_t len = 0;
        EXPECT_EQ(sodium_hex2bin(k.data(), k.size(), hex.data(), hex.size(), nullptr, &len, nullptr), 0) << hex;
        EXPECT_EQ(len, k.size()) << hex;
        return k;
    }

private:
    TestPhone phone_;
    TestPhone::Key desktop_;
    PhoneRelay relay_;
    std::uint64_t ts_ = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                       std::chrono::system_clock::now().time_since_epoch())
                                                       .count());
    std::uint64_t id_ = 0;
};

class EndToEndTest : public CommandsTest {
protected:
    EndToEndTest() { ScaledClock::set_scale(clock_scale(50)); }
    ~EndToEndTest() override {
        std::weak_ptr<remote::ClientState> last = manager.session_state();
        state().settings.lock()->remote_enabled = false;
        manager.apply_remote(app_with_remote);
        EXPECT_TRUE(wait_until([&] { return last.expired(); }));
        ScaledClock::set_scale(1.0);
    }

    std::string command(std::string_view name, std::string_view args = "{}") {
        auto answers = std::make_shared<Answers>();
        EXPECT_TRUE(invoke_handler(app_with_remote, name, args, answers->channel(answers))) << name;
        EXPECT_TRUE(answers->wait()) << name;
        std::lock_guard lk(answers->m);
        EXPECT_TRUE(answers->replies.at(0).ok) << name << " -> " << answers->replies.at(0).json;
        return answers->replies.at(0).json;
    }
    // Saves the settings with remote control on and the relay, as the settings dialog does.
    void save_remote(const std::string& relay) {
        json::Value settings = json::parse(command("get_settings")).value();
        auto& members = *settings.get_if<json::Object>();
        for (auto& [k, v] : members) {
            if (k == "remote_enabled") v = true;
            if (k == "remote_relay") v = relay;
        }
        command("save_settings", R"({"settings":)" + json::to_json(settings) + "}");
    }
    struct Link {
        std::string relay, key, code;
    };
    Link pair_start() {
        const json::Value offer = json::parse(command("remote_pair_start")).value();
        const std::string text = *offer.find("link")->get_if<std::string>();
        auto url = boost::urls::parse_uri(text).value();
        Link l;
        for (auto p : url.params()) {
            if (p.key == "relay") l.relay = p.value;
            if (p.key == "key") l.key = p.value;
            if (p.key == "code") l.code = p.value;
        }
        return l;
    }
    std::size_t remote_changed() {
        return desktop.locked([&] {
            return static_cast<std::size_t>(std::count_if(desktop.events.begin(), desktop.events.end(),
                                                           [](const auto& e) { return e.a == "remote-changed"; }));
        });
    }

    MemoryCredentialStore* store = new MemoryCredentialStore;
    Remote manager{runtime_, std::unique_ptr<CredentialStore>(store)};
    App app_with_remote{state(), desktop, manager, listener};
};

TEST_F(EndToEndTest, PairCommandUnpairAndMoveToAnotherRelay) {
    TestRelay relay;
    save_remote(relay.url());
    const Link link = pair_start();
    EXPECT_EQ(link.relay, relay.url());
    ASSERT_TRUE(relay.wait_login(link.key));

    Phone phone(link.relay, Phone::key_from_hex(link.key));
    phone.send_body(R"({"t":"pair","code":")" + link.code + R"(","name":"Pixel"})");
    EXPECT_EQ(phone.next_body(), R"({"t":"paired","name":)" + json::to_json(device_name()) + "}");
    EXPECT_TRUE(wait_until([&] { return remote_changed() == 1; }));
    EXPECT_THAT(command("remote_status"), testing::HasSubstr(R"("enabled":true,"connected":true,)"));
    EXPECT_THAT(command("remote_status"), testing::HasSubstr(R"({"key":")" + phone.key_hex() + R"(","name":"Pixel"})"));

    EXPECT_EQ(phone.request(R"({"cmd":"list"})"), R"({"Ok":{"reply":"list","torrents":[]}})");
    const std::string dl = json::to_json(downloads().string());
    state().settings.lock()->download_dir = downloads().string();
    std::filesystem::create_directories(downloads() / "inside");
    std::filesystem::create_directory_symlink(folder_.path(), downloads() / "out");
    const std::string up = downloads().string() + "/inside/../..";
    for (const auto& [bad, why] : {std::pair{downloads().string() + "/out", std::string("that folder is outside the allowed download folders")},
                                   std::pair{up, "not an absolute path of plain folder names: " + up}}) {
        EXPECT_EQ(phone.request(R"({"cmd":"add_torrent","magnet":)" + json::to_json(magnet_for("x")) +
                                R"(,"torrent":null,"folder":)" + json::to_json(bad) + R"(,"skip":[]})"),
                  R"({"Err":)" + json::to_json(why) + "}");
    }
    EXPECT_EQ(phone.request(R"({"cmd":"add_torrent","magnet":)" + json::to_json(magnet_for("show")) +
                            R"(,"torrent":null,"folder":)" + dl + R"(,"skip":[]})"),
              R"({"Ok":{"reply":"added","id":1,"name":"show","started":true}})");
    EXPECT_THAT(phone.request(R"({"cmd":"browse_folders","path":null})"), testing::HasSubstr(R"("dirs":[)" + dl + "]"));
    EXPECT_THAT(phone.request(R"({"cmd":"browse_folders","path":)" + dl + "}"), testing::HasSubstr("inside"));
    EXPECT_EQ(phone.request(R"({"cmd":"pause","id":1})"), R"({"Ok":{"reply":"done"}})");
    EXPECT_THAT(phone.request(R"({"cmd":"list"})"), testing::HasSubstr(R"("name":"show","status":"paused")"));
    EXPECT_EQ(phone.request(R"({"cmd":"resume","id":1})"), R"({"Ok":{"reply":"done"}})");
    EXPECT_NE(status(1), TorrentStatus::Paused);
    EXPECT_EQ(phone.request(R"({"cmd":"remove","id":1,"delete_files":true})"), R"({"Ok":{"reply":"done"}})");
    EXPECT_TRUE(ids().empty());

    // The phone unpairs itself.
    phone.send_body(R"({"t":"unpair"})");
    EXPECT_TRUE(wait_until([&] { return remote_changed() == 3; }));  // pairing, add, unpair
    EXPECT_THAT(command("remote_status"), testing::HasSubstr(R"("phones":[])"));

    // Paired again, then unpaired from the desktop: the phone hears of it.
    phone.send_body(R"({"t":"pair","code":")" + pair_start().code + R"(","name":"Pixel"})");
    EXPECT_THAT(phone.next_body(), testing::StartsWith(R"({"t":"paired")"));
    command("remote_unpair", R"({"key":")" + phone.key_hex() + R"("})");
    EXPECT_EQ(phone.next_body(), R"({"t":"unpair"})");

    // Another relay: the offer made for the old one is gone, and `connected` follows the new relay.
    (void)pair_start();
    auto old_state = manager.session_state();
    TestRelay other;
    save_remote(other.url());
    EXPECT_TRUE(old_state->stopped);
    EXPECT_FALSE(manager.session_state()->pairing.get());
    EXPECT_TRUE(relay.wait_until([&] {
        for (const auto& c : relay.conns()) {
            if (c->key == link.key && !c->closed()) return false;
        }
        return true;
    }));
    ASSERT_TRUE(other.wait_login(link.key));
    EXPECT_TRUE(wait_until([&] { return manager.session_state()->connected.load(); }));
}

}  // namespace
}  // namespace qf::test

// A paired phone's `list` round trip through a relay on loopback (N torrents in the list, the first
// argument, 100 when not given): the phone seals the request, the relay routes it, the desktop's
// session opens it, saves the phone's stamp to remote-phones.json, builds the rows, seals the answer,
// and the relay routes it back. The baseline, measured in the same run, is the same-size echo through
// the same relay (a client that sends back a blob as large as the desktop's answer) plus one save of
// the same remote-phones.json: what any answer to a phone costs at least. Target: at most 2 x.
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "desktop/remote/remote.hpp"
#include "remote/relay.hpp"
#include "engine/engine.hpp"
#include "engine/magnet.hpp"
#include "tests/support/engine_support.hpp"
#include "tests/support/phone_relay.hpp"
#include "tests/support/test_relay.hpp"

namespace {

using namespace qf;
using Clock = std::chrono::steady_clock;
constexpr int ROUNDS = 300;

class QuietDesktop final : public Desktop {
public:
    Result<void> emit(std::string_view, std::string_view) override { return {}; }
    Result<void> notify(std::string_view, std::string_view) override { return {}; }
    void set_tray_tooltip(std::string_view) override {}
    void reveal(const std::filesystem::path&, std::function<void(Result<void>)> done) override { done({}); }
};

class NoListener final : public PeerListener {
public:
    Awaitable<Result<std::uint16_t>> listen_peers(std::uint16_t) override { co_return std::uint16_t{0}; }
};

// A phone on the relay: the test phone's own relay connection, signed by its key.
class Client {
public:
    Client(const std::string& url, std::uint8_t seed) : phone_(seed), relay_(url, phone_) {}

    const test::TestPhone& phone() const { return phone_; }
    // Sends `blob` (raw bytes) to the key `to`.
    void send(const test::TestPhone::Key& to, const std::string& blob) {
        relay_.send_wire({{"t", "send"}, {"to", test::PhoneRelay::hex(to.data(), to.size())}, {"blob", test::TestPhone::base64(blob)}});
    }
    struct Msg {
        std::string from, blob;  // blob in base64, as the relay delivers it
    };
    // The next message routed to this client.
    Msg next() {
        for (;;) {
            auto w = relay_.next_wire(std::chrono::seconds(60));
            if (!w) throw std::runtime_error("relay connection ended");
            if (w->is_object() && w->value("t", "") == "msg") return {w->value("from", ""), w->value("blob", "")};
        }
    }

private:
    test::TestPhone phone_;
    test::PhoneRelay relay_;
};

test::TestPhone::Key key_from_hex(const std::string& hex) {
    test::TestPhone::Key k{};
    std::size_t len = 0;
    if (sodium_hex2bin(k.data(), k.size(), hex.data(), hex.size(), nullptr, &len, nullptr) != 0 || len != k.size()) {
        throw std::runtime_error("not a key: " + hex);
    }
    return k;
}

struct Figures {
    double median_us, p95_us;
};

Figures figures(std::vector<double> us) {
    std::sort(us.begin(), us.end());
    return {us[us.size() / 2], us[us.size() * 95 / 100]};
}

double since_us(Clock::time_point t) { return std::chrono::duration<double, std::micro>(Clock::now() - t).count(); }

}  // namespace

int main(int argc, char** argv) {
    const int torrents = argc > 1 ? std::atoi(argv[1]) : 100;
    if (torrents < 0) {
        std::fprintf(stderr, "usage: bench_phone [torrents (100)]\n");
        return 2;
    }
    std::string tmpl = (std::filesystem::temp_directory_path() / "qf-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return 1;
    const std::filesystem::path dir = tmpl;
    {
        Runtime rt(2);
        test::TestRelay relay({.tls = test::TestRelay::Tls::none});
        Settings settings;
        settings.download_dir = (dir / "downloads").string();
        settings.remote_enabled = true;
        settings.remote_relay = relay.url("127.0.0.1");
        Engine engine(rt);
        AppState state(engine, dir / "config", settings);
        for (int n = 0; n < torrents; ++n) {
            const std::string link = "magnet:?xt=urn:btih:" + info_hash_hex(sha1("t" + std::to_string(n))) + "&dn=Torrent%20" + std::to_string(n);
            (void)insert_torrent(state, add_torrent_from_magnet(engine, parse_magnet(link).value(), dir / "downloads"), link, "", 0, false);
        }
        auto* store = new MemoryCredentialStore;
        Remote manager(rt, std::unique_ptr<CredentialStore>(store));
        QuietDesktop desktop;
        NoListener listener;
        App app{state, desktop, manager, listener};

        Client phone(relay.url("127.0.0.1"), 0x20);
        Client echo(relay.url("127.0.0.1"), 0x60);
        {
            remote::PeerStore peers = remote::load_peers(phones_file(state));
            (void)remote::upsert_peer(peers, remote::Peer{phone.phone().key_hex(), "bench", "", 1});
        }
        manager.apply_remote(app);
        const auto desktop_key = remote::DeviceKey::from_seed(remote::parse_key_hex(*store->secret).value()).public_key();
        if (!relay.wait_login(remote::key_hex(desktop_key))) return 1;

        std::uint64_t ts = remote::unix_now_ms();
        std::size_t request_size = 0, answer_size = 0;
        std::vector<double> list_us;
        for (int i = 0; i < ROUNDS + 10; ++i) {
            const std::string msg = R"({"ts":)" + std::to_string(++ts) + R"(,"body":{"t":"request","id":)" +
                                    std::to_string(i) + R"(,"cmd":{"cmd":"list"}}})";
            const std::string sealed = phone.phone().seal(desktop_key, msg);
            const auto start = Clock::now();
            phone.send(desktop_key, sealed);
            const auto answer = phone.next();
            const double us = since_us(start);
            request_size = sealed.size();
            answer_size = answer.blob.size();
            if (i >= 10) list_us.push_back(us);
        }

        // The echo: the same request size out, the same answer size back.
        const std::string out(request_size, 'r');
        const std::string back_b64_size(answer_size * 3 / 4, 'a');
        std::thread echoer([&] {
            for (int i = 0; i < ROUNDS + 10; ++i) {
                auto m = echo.next();
                echo.send(key_from_hex(m.from), back_b64_size);
            }
        });
        std::vector<double> echo_us;
        for (int i = 0; i < ROUNDS + 10; ++i) {
            const auto start = Clock::now();
            phone.send(echo.phone().public_key(), out);
            (void)phone.next();
            const double us = since_us(start);
            if (i >= 10) echo_us.push_back(us);
        }
        echoer.join();
        remote::PeerStore peers = remote::load_peers(phones_file(state));
        std::vector<double> save_us;
        for (int i = 0; i < ROUNDS; ++i) {
            peers.peers[0].last_ts = ++ts;
            const auto start = Clock::now();
            (void)remote::save_peers(peers);
            save_us.push_back(since_us(start));
        }

        const Figures list = figures(list_us), echo_f = figures(echo_us), save = figures(save_us);
        std::printf("phone list round trip, %d torrents, answer %zu bytes of base64, loopback relay (ws://)\n", torrents,
                    answer_size);
        std::printf("baseline: same-size echo %9.1f us median, %9.1f us p95; remote-phones.json save %7.1f us median, %7.1f us p95\n",
                    echo_f.median_us, echo_f.p95_us, save.median_us, save.p95_us);
        std::printf("list:                    %9.1f us median, %9.1f us p95 (%.2f x and %.2f x baseline; target <= 2)\n",
                    list.median_us, list.p95_us, list.median_us / (echo_f.median_us + save.median_us),
                    list.p95_us / (echo_f.p95_us + save.p95_us));
        state.settings.lock()->remote_enabled = false;
        manager.apply_remote(app);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}

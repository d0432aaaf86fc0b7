// A relay server for tests, on 127.0.0.1 and a port of the system's choosing, written straight on
// Beast and libsodium: it challenges every login with a random nonce, checks the signature,
// routes `send` messages to the logged-in client with that key as `msg`, and can misbehave in the
// ways a real relay or network might. Runs on a thread of its own.
//
// Only the interface lives here; the server is compiled once, in the test support library
// (test_relay.cpp), so that the test files do not each compile the websocket and TLS templates.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qf::test {

class TestRelay {
public:
    enum class Tls { none, good, wrong_host, unknown_ca };
    enum class Setup { normal, stall_before_tls, stall_before_upgrade, refuse_upgrade };
    enum class Login {
        normal,
        no_challenge,       // sends ready first
        nonce_text,         // sends `nonce` as the challenge's text
        error_verdict,      // answers auth with error{error_text}
        second_challenge,   // answers auth with another challenge
        close_after_auth,   // reads auth, then closes the connection
        ready_then_close,   // says ready, then closes at once
    };
    struct Options {
        Tls tls = Tls::good;
        Setup setup = Setup::normal;
        Login login = Login::normal;
        std::string nonce{};       // for Login::nonce_text
        std::string error_text{};  // for Login::error_verdict
        std::string raw_first{};   // sent as the first frame instead of a challenge, when set
        std::chrono::milliseconds delay{0};  // before each routed msg
        // Never reads after the login: no pongs, no Close answers, and the TCP window fills.
        // Writes still go out.
        bool deaf = false;
    };

    // One client connection, as the relay sees it. Methods may be called from any thread.
    class Conn {
    public:
        std::string key;  // set once logged in

        Conn();
        ~Conn();
        Conn(const Conn&) = delete;
        Conn& operator=(const Conn&) = delete;

        void send_text(std::string text);
        void send_binary(std::string bytes);
        void send_close();
        void send_ping();
        // Drops the TCP connection without any websocket closing.
        void drop();
        // Sends again the last msg that was delivered to this client.
        void replay_last_msg();

        std::vector<std::string> texts() const;
        std::size_t pings() const;
        // Pongs received: the client has read every frame sent before the ping they answer.
        std::size_t pongs() const;
        std::vector<std::chrono::steady_clock::time_point> ping_times() const;
        std::vector<std::size_t> ping_payload_sizes() const;
        bool closed() const { return closed_.load(); }
        // Whether the client answered our Close frame with its own (the closing handshake ended).
        bool close_answered() const { return close_answered_.load(); }

    private:
        friend class TestRelay;
        struct Link;  // the relay thread's side: executor, socket, write queue
        std::unique_ptr<Link> link_;
        std::atomic<bool> closed_{false};
        std::atomic<bool> close_answered_{false};
        mutable std::mutex m_;
        std::vector<std::string> texts_;
        std::size_t pings_ = 0;
        std::size_t pongs_ = 0;
        std::vector<std::chrono::steady_clock::time_point> ping_times_;
        std::vector<std::size_t> ping_payloads_;
        std::string last_msg_;
    };

    TestRelay();
    explicit TestRelay(Options opt);
    ~TestRelay();
    TestRelay(const TestRelay&) = delete;
    TestRelay& operator=(const TestRelay&) = delete;

    std::uint16_t port() const;
    // wss://localhost:<port>/quillfern-relay (ws:// without TLS); `host` may be "127.0.0.1".
    std::string url(const std::string& host = "localhost") const;

    std::size_t accepted() const;
    std::size_t logins() const;
    // Every connection, in the order accepted.
    std::vector<std::shared_ptr<Conn>> conns() const;
    // The most recent logged-in connection with this key (any key when empty), waiting up to
    // `limit` of real time for it.
    std::shared_ptr<Conn> wait_login(const std::string& key = {}, std::chrono::milliseconds limit = std::chrono::seconds(20));
    // Waits until `pred` holds, checking whenever the relay sees something; false on time-out.
    bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(20));
    // Latest HTTP request line and headers of an upgrade, as received.
    std::string last_upgrade_request() const;

private:
    struct Server;
    std::unique_ptr<Server> server_;
};

}  // namespace qf::test

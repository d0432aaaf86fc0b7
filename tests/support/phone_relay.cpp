/*
 * Connects the test phone to a relay over a WebSocket, plain or TLS, logs in, and passes text
 * messages between the test thread and an io thread. The PhoneRelay constructor builds a Link,
 * whose start spawns run on the Link's own io_context, starts a thread running it, and waits on a
 * promise that the login fulfils with an empty string or a reason. send_wire posts outgoing text
 * to the io thread's outq_ and wakes the writer by cancelling timer_. Incoming text frames go into
 * inq_ under m_ and wake next_wire through cv_. When run's coroutine ends, a guard marks the link
 * ended; the destructor posts a close and joins the thread.
 */
#include "tests/support/phone_relay.hpp"

#include <sodium.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace qf::test {

namespace {
namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using asio::as_tuple;
using asio::use_awaitable;
template <class T>
using Aw = asio::awaitable<T>;
using Plain = beast::websocket::stream<beast::tcp_stream>;
using Secure = beast::websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// The port stays text because the resolver takes it as a service string.
struct Url {
    bool tls = false;
    std::string host, port, target;
};

Url parse(const std::string& url) {
    Url u;
    std::string rest;
    if (url.starts_with("wss://")) {
        u.tls = true;
        rest = url.substr(6);
    } else if (url.starts_with("ws://")) {
        rest = url.substr(5);
    } else {
        throw std::runtime_error("test phone: not a ws or wss URL: " + url);
    }
    const auto slash = rest.find('/');
    const std::string authority = rest.substr(0, slash);
    u.target = slash == std::string::npos ? "/" : rest.substr(slash);
    // The last colon splits host from port; with no colon, substr(0, npos) keeps the whole
    // authority as the host.
    const auto colon = authority.rfind(':');
    u.host = authority.substr(0, colon);
    u.port = colon == std::string::npos ? (u.tls ? "443" : "80") : authority.substr(colon + 1);
    return u;
}
}  // namespace

struct PhoneRelay::Link {
    // The TLS context verifies the peer against the system's default trust paths; host name checks
    // are added per connection in run.
    explicit Link(const TestPhone& phone) : phone_(phone), tls_(asio::ssl::context::tls_client), timer_(io_) {
        tls_.set_verify_mode(asio::ssl::verify_peer);
        tls_.set_default_verify_paths();
    }

    // Connects and logs in; throws with the reason when that fails.
    void start(const std::string& url) {
        // The promise moves into the coroutine while the future stays here to be waited on.
        std::promise<std::string> logged_in;
        auto result = logged_in.get_future();
        asio::co_spawn(io_, run(parse(url), std::move(logged_in)), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
        // On timeout, io_.stop makes io_.run return, so the join in stop() can finish before the
        // throw.
        if (result.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            io_.stop();
            stop();
            throw std::runtime_error("test phone: no login within 60 s");
        }
        // An empty string means the login succeeded.
        const std::string failure = result.get();
        if (!failure.empty()) {
            stop();
            throw std::runtime_error("test phone: " + failure);
        }
    }

    // Runs the close on the io thread, because stopping_, close_ and timer_ belong to it; the
    // close fails pending reads, the cancel wakes the writer, and the join waits until io_.run
    // returns.
    void stop() {
        asio::post(io_, [this] {
            stopping_ = true;
            if (close_) close_();
            timer_.cancel();
        });
        if (thread_.joinable()) thread_.join();
    }

    // Called on the io thread; the notify comes after the lock is released.
    void push(std::string text) {
        {
            std::lock_guard lk(m_);
            inq_.push_back(std::move(text));
        }
        cv_.notify_all();
    }
    // Lets next_wire stop waiting early once nothing more can arrive.
    void end() {
        {
            std::lock_guard lk(m_);
            ended_ = true;
        }
        cv_.notify_all();
    }

    // Any co_return or exception leaves through the Ended guard, so waiters in next_wire learn
    // that the connection is over.
    Aw<void> run(Url url, std::promise<std::string> logged_in) {
        struct Ended {
            Link* self;
            ~Ended() { self->end(); }
        } ended{this};
        // A promise accepts one value; a second set_value would throw, so only the first outcome
        // is reported.
        bool told = false;
        // Tells the constructor how the login went: empty when it succeeded.
        std::function<void(std::string)> tell = [&](std::string why) {
            if (!told) logged_in.set_value(std::move(why));
            told = true;
        };
        auto& fail = tell;

        tcp::resolver resolver(io_);
        auto [rec, found] = co_await resolver.async_resolve(url.host, url.port, as_tuple(use_awaitable));
        if (rec) co_return fail("resolve: " + rec.message());
        beast::tcp_stream tcp_stream(io_);
        auto [cec, ep] = co_await tcp_stream.async_connect(found, as_tuple(use_awaitable));
        if (cec) co_return fail("connect: " + cec.message());

        // The streams live on the heap so close_ can hold a pointer to them that stays valid while
        // the session runs.
        std::unique_ptr<Plain> plain;
        std::unique_ptr<Secure> secure;
        if (url.tls) {
            secure = std::make_unique<Secure>(std::move(tcp_stream), tls_);
            auto& ssl = secure->next_layer();
            boost::system::error_code ip_ec;
            // SNI is set only for host names; an IP literal parses here and is sent without one.
            asio::ip::make_address(url.host, ip_ec);
            if (ip_ec && !SSL_set_tlsext_host_name(ssl.native_handle(), url.host.c_str())) co_return fail("SNI");
            // Checks the certificate's names against the URL's host during the handshake.
            ssl.set_verify_callback(asio::ssl::host_name_verification(url.host));
            auto [hec] = co_await ssl.async_handshake(asio::ssl::stream_base::client, as_tuple(use_awaitable));
            if (hec) co_return fail("TLS: " + hec.message());
            close_ = [s = secure.get()] {
                boost::system::error_code ec;
                beast::get_lowest_layer(*s).socket().close(ec);
            };
            co_await session(*secure, url, tell);
        } else {
            plain = std::make_unique<Plain>(std::move(tcp_stream));
            close_ = [s = plain.get()] {
                boost::system::error_code ec;
                beast::get_lowest_layer(*s).socket().close(ec);
            };
            co_await session(*plain, url, tell);
        }
        // Cleared before the stream objects are destroyed at the end of this frame, so a later
        // stop() closes nothing stale.
        close_ = nullptr;
    }

    template <class WS>
    Aw<void> session(WS& ws, const Url& url, const std::function<void(std::string)>& fail) {
        {
            // The Host header is host:port; the target is the URL's path.
            auto [ec] = co_await ws.async_handshake(url.host + ":" + url.port, url.target, as_tuple(use_awaitable));
            if (ec) co_return fail("upgrade: " + ec.message());
        }
        // Caps incoming messages at 64 MiB.
        ws.read_message_max(64 * 1024 * 1024);
        beast::flat_buffer buf;
        // Binary frames are read and dropped; any read error gives nullopt.
        auto read_text = [&]() -> Aw<std::optional<std::string>> {
            for (;;) {
                auto [ec, n] = co_await ws.async_read(buf, as_tuple(use_awaitable));
                if (ec) co_return std::nullopt;
                std::string text = beast::buffers_to_string(buf.data());
                buf.consume(buf.size());
                if (ws.got_text()) co_return text;
            }
        };

        // Login: challenge, auth, verdict.
        auto challenge = co_await read_text();
        if (!challenge) co_return fail("relay closed before the challenge");
        const Json c = Json::parse(*challenge, nullptr, false);
        if (!c.is_object() || c.value("t", "") != "challenge") co_return fail("no challenge: " + *challenge);
        const std::string nonce_hex = c.value("nonce", "");
        std::string signed_data = "quillfern-relay-v1:";
        // Half the hex length in bytes: "abcd" gives 2. An odd length such as "abc" fails the len
        // check below.
        std::string nonce(nonce_hex.size() / 2, '\0');
        std::size_t len = 0;
        if (sodium_hex2bin(reinterpret_cast<unsigned char*>(nonce.data()), nonce.size(), nonce_hex.data(),
                           nonce_hex.size(), nullptr, &len, nullptr) != 0 ||
            len * 2 != nonce_hex.size()) {
            co_return fail("bad challenge: " + *challenge);
        }
        // Only the decoded len bytes follow the prefix.
        signed_data.append(nonce, 0, len);
        const std::string sig = phone_.sign(signed_data);
        // The public key goes out as 64 hex characters and the signature as hex of its whole
        // length.
        const std::string auth =
            Json{{"t", "auth"},
                 {"key", hex(phone_.public_key().data(), 32)},
                 {"sig", hex(reinterpret_cast<const std::uint8_t*>(sig.data()), sig.size())}}
                .dump();
        {
            auto [ec, n] = co_await ws.async_write(asio::buffer(auth), as_tuple(use_awaitable));
            if (ec) co_return fail("auth: " + ec.message());
        }
        auto verdict = co_await read_text();
        if (!verdict) co_return fail("relay closed before its verdict");
        const Json v = Json::parse(*verdict, nullptr, false);
        if (!v.is_object() || v.value("t", "") != "ready") co_return fail("login refused: " + *verdict);
        // An empty reason reports a successful login to start(); later failures go nowhere, as
        // told is set.
        fail("");
        co_await serve(ws, buf);
    }

    // Reader and writer of a logged-in connection, until it ends or the phone stops.
    template <class WS>
    Aw<void> serve(WS& ws, beast::flat_buffer& buf) {
        // The writer runs on the same io thread and shares ws with the reader; one read and one
        // write may be in flight at once.
        bool writer_done = false;
        auto writer = [&]() -> Aw<void> {
            while (!stopping_) {
                while (!outq_.empty()) {
                    const std::string text = std::move(outq_.front());
                    outq_.pop_front();
                    auto [ec, n] = co_await ws.async_write(asio::buffer(text), as_tuple(use_awaitable));
                    if (ec) {
                        writer_done = true;
                        co_return;
                    }
                }
                // Sleeps up to an hour; send_wire and stop wake it by cancelling the timer, and
                // the loop then drains outq_ or ends.
                timer_.expires_after(std::chrono::hours(1));
                (void)co_await timer_.async_wait(as_tuple(use_awaitable));
            }
            writer_done = true;
        };
        asio::co_spawn(io_, writer(), asio::detached);
        for (;;) {
            auto [ec, n] = co_await ws.async_read(buf, as_tuple(use_awaitable));
            if (ec) break;
            std::string text = beast::buffers_to_string(buf.data());
            buf.consume(buf.size());
            if (ws.got_text()) push(std::move(text));
        }
        // Let the writer see the end before the stream goes away.
        stopping_ = true;
        timer_.cancel();
        // Polls every millisecond, because the writer refers to ws, which lives in run's frame and
        // must outlast it.
        while (!writer_done) {
            asio::steady_timer t(io_, std::chrono::milliseconds(1));
            (void)co_await t.async_wait(as_tuple(use_awaitable));
        }
    }

    const TestPhone& phone_;
    asio::io_context io_;
    asio::ssl::context tls_;
    asio::steady_timer timer_;
    std::deque<std::string> outq_;  // io thread only
    bool stopping_ = false;         // io thread only
    std::function<void()> close_;   // io thread only
    // Guards inq_ and ended_, the state shared with the test thread.
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::string> inq_;
    bool ended_ = false;
    std::thread thread_;
};

PhoneRelay::PhoneRelay(const std::string& url, const TestPhone& phone) : link_(std::make_unique<Link>(phone)) {
    link_->start(url);
}
// stop() joins the io thread before link_ is freed, so nothing on that thread outlives the Link.
PhoneRelay::~PhoneRelay() { link_->stop(); }

void PhoneRelay::send_wire(const Json& wire) {
    Link& l = *link_;
    // The JSON is dumped on the calling thread; only the queueing runs on the io thread.
    asio::post(l.io_, [&l, text = wire.dump()]() mutable {
        l.outq_.push_back(std::move(text));
        l.timer_.cancel();
    });
}

std::optional<PhoneRelay::Json> PhoneRelay::next_wire(std::chrono::milliseconds limit) {
    Link& l = *link_;
    std::unique_lock lk(l.m_);
    // Returns on timeout, on a message, or on end; messages already queued are still handed out
    // after the end.
    l.cv_.wait_for(lk, limit, [&] { return !l.inq_.empty() || l.ended_; });
    if (l.inq_.empty()) return std::nullopt;
    std::string text = std::move(l.inq_.front());
    l.inq_.pop_front();
    // Text that is not JSON yields a discarded value instead of an exception.
    return Json::parse(text, nullptr, false);
}

bool PhoneRelay::ended() const {
    std::lock_guard lk(link_->m_);
    return link_->ended_;
}

void PhoneRelay::send(const TestPhone::Key& desktop, const std::string& message_json) {
    send_wire(Json{{"t", "send"}, {"to", hex(desktop.data(), desktop.size())},
                   {"blob", TestPhone::base64(link_->phone_.seal(desktop, message_json))}});
}

std::optional<std::string> PhoneRelay::next(const TestPhone::Key& desktop, std::chrono::milliseconds limit) {
    auto wire = next_wire(limit);
    // A message that is not a msg from this desktop is still consumed and lost.
    if (!wire || !wire->is_object() || wire->value("t", "") != "msg") return std::nullopt;
    if (wire->value("from", "") != hex(desktop.data(), desktop.size())) return std::nullopt;
    const std::string b64 = wire->value("blob", "");
    // Decoded base64 is never longer than its text, so this buffer is enough; it is trimmed to len
    // afterwards.
    std::string bytes(b64.size(), '\0');
    std::size_t len = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), b64.data(), b64.size(),
                          nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
        return std::nullopt;
    }
    bytes.resize(len);
    return link_->phone_.open(desktop, bytes);
}

std::string PhoneRelay::hex(const std::uint8_t* p, std::size_t n) {
    // sodium_bin2hex writes a terminating zero, hence 2n+1 bytes, which pop_back removes.
    std::string out(2 * n + 1, '\0');
    sodium_bin2hex(out.data(), out.size(), p, n);
    out.pop_back();
    return out;
}

}  // namespace qf::test

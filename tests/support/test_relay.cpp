#include "tests/support/test_relay.hpp"

#include <sodium.h>

#include <condition_variable>
#include <deque>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <type_traits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "tests/support/test_certs.hpp"

namespace qf::test {

namespace {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using asio::as_tuple;
using asio::use_awaitable;
template <class T>
using Aw = asio::awaitable<T>;

// The buffer holds 2n digits plus the NUL that sodium_bin2hex writes; the NUL is popped
// afterwards.
std::string to_hex(const unsigned char* p, std::size_t n) {
    std::string out(n * 2 + 1, '\0');
    sodium_bin2hex(out.data(), out.size(), p, n);
    out.pop_back();
    return out;
}
// Accepts only exactly 2n hex digits that decode to n bytes; for a 32-byte key that is 64
// characters.
bool from_hex(const std::string& text, unsigned char* out, std::size_t n) {
    std::size_t got = 0;
    return text.size() == 2 * n &&
           sodium_hex2bin(out, n, text.data(), text.size(), nullptr, &got, nullptr) == 0 && got == n;
}
}  // namespace

// --- One connection ---

struct TestRelay::Conn::Link {
    // One queued frame; data is unused for close and ping.
    struct Out {
        enum Kind { text, binary, close, ping } kind;
        std::string data;
    };
    asio::any_io_executor ex;
    std::weak_ptr<Conn> self;
    std::function<void()> close_socket;
    std::unique_ptr<asio::steady_timer> out_timer;
    std::deque<Out> outq;  // relay thread only

    // Posting keeps outq touched only on the relay thread. Cancelling the timer wakes the writer
    // from its wait. If the writer is mid-write instead, it still drains the queue before waiting
    // again. A connection already destroyed drops the frame.
    void queue_write(Out o) {
        asio::post(ex, [self = self.lock(), o = std::move(o)]() mutable {
            if (!self) return;
            self->link_->outq.push_back(std::move(o));
            self->link_->out_timer->cancel();
        });
    }
};

TestRelay::Conn::Conn() : link_(std::make_unique<Link>()) {}
TestRelay::Conn::~Conn() = default;

void TestRelay::Conn::send_text(std::string text) { link_->queue_write({Link::Out::text, std::move(text)}); }
void TestRelay::Conn::send_binary(std::string bytes) { link_->queue_write({Link::Out::binary, std::move(bytes)}); }
void TestRelay::Conn::send_close() { link_->queue_write({Link::Out::close, {}}); }
void TestRelay::Conn::send_ping() { link_->queue_write({Link::Out::ping, {}}); }
// The socket is closed on the relay thread, never directly from the test thread.
void TestRelay::Conn::drop() {
    asio::post(link_->ex, [self = link_->self.lock()] {
        if (self) self->link_->close_socket();
    });
}
// The message is copied under the lock and sent after it, because send_text only posts. An empty
// value means nothing was routed here yet, so the call does nothing.
void TestRelay::Conn::replay_last_msg() {
    std::string last;
    {
        std::lock_guard lk(m_);
        last = last_msg_;
    }
    if (!last.empty()) send_text(std::move(last));
}
std::vector<std::string> TestRelay::Conn::texts() const {
    std::lock_guard lk(m_);
    return texts_;
}
std::size_t TestRelay::Conn::pings() const {
    std::lock_guard lk(m_);
    return pings_;
}
std::size_t TestRelay::Conn::pongs() const {
    std::lock_guard lk(m_);
    return pongs_;
}
std::vector<std::chrono::steady_clock::time_point> TestRelay::Conn::ping_times() const {
    std::lock_guard lk(m_);
    return ping_times_;
}
std::vector<std::size_t> TestRelay::Conn::ping_payload_sizes() const {
    std::lock_guard lk(m_);
    return ping_payloads_;
}

// --- The server ---

struct TestRelay::Server {
    using Out = Conn::Link::Out;

    // Binding port 0 lets the system pick a free port, which is read back after listen. The accept
    // loop is spawned before the thread starts running io_.
    explicit Server(Options opt) : opt_(std::move(opt)), server_tls_(asio::ssl::context::tls_server), acceptor_(io_) {
        if (sodium_init() < 0) throw std::runtime_error("libsodium");
        const TestCerts& certs = test_certs();
        // The Tls option picks which certificate the server presents; both none and good present
        // the good one.
        const CertAndKey* ck = opt_.tls == Tls::wrong_host   ? &certs.wrong_host
                               : opt_.tls == Tls::unknown_ca ? &certs.unknown_ca
                                                             : &certs.good;
        server_tls_.use_certificate_chain(asio::buffer(ck->cert_pem));
        server_tls_.use_private_key(asio::buffer(ck->key_pem), asio::ssl::context::pem);
        tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
        acceptor_.open(ep.protocol());
        acceptor_.bind(ep);
        acceptor_.listen();
        port_ = acceptor_.local_endpoint().port();
        asio::co_spawn(io_, accept_loop(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    // Members are destroyed in reverse order, so io_ would go before all_. Swapping the list into
    // a local destroys the connections and their timers here, while io_ still exists.
    ~Server() {
        io_.stop();
        thread_.join();
        // Connections hold timers of io_: let them go while io_ still exists.
        std::vector<std::shared_ptr<Conn>> gone;
        {
            std::lock_guard lk(m_);
            gone.swap(all_);
        }
    }

    // Taking and releasing m_ before notifying means a waiter that has checked its predicate under
    // m_ is already waiting, so the wakeup is not lost.
    void changed() {
        { std::lock_guard lk(m_); }
        cv_.notify_all();
    }

    Aw<void> accept_loop() {
        for (;;) {
            // An error, for example after io_ stops, ends the loop.
            auto [ec, sock] = co_await acceptor_.async_accept(as_tuple(use_awaitable));
            if (ec) co_return;
            // Counted on TCP accept, before any handshake, so stalled connections count too.
            ++accepted_;
            changed();
            auto ex = sock.get_executor();
            if (opt_.tls == Tls::none) {
                auto ws = std::make_shared<websocket::stream<beast::tcp_stream>>(std::move(sock));
                asio::co_spawn(ex, serve(ws), asio::detached);
            } else {
                auto ws = std::make_shared<websocket::stream<beast::ssl_stream<beast::tcp_stream>>>(std::move(sock),
                                                                                                   server_tls_);
                asio::co_spawn(ex, serve(ws), asio::detached);
            }
        }
    }

    template <class WS>
    Aw<void> serve(std::shared_ptr<WS> ws) {
        auto conn = std::make_shared<Conn>();
        Conn::Link& link = *conn->link_;
        link.ex = co_await asio::this_coro::executor;
        link.self = conn;
        link.out_timer = std::make_unique<asio::steady_timer>(link.ex);
        // Weak: the stream must not outlive the io_context, which the connection list does.
        link.close_socket = [weak = std::weak_ptr<WS>(ws)] {
            boost::system::error_code ec;
            if (auto ws = weak.lock()) beast::get_lowest_layer(*ws).socket().close(ec);
        };
        {
            std::lock_guard lk(m_);
            all_.push_back(conn);
        }
        // Runs on every way out of serve. It marks the connection closed, closes the socket and
        // wakes the writer so it sees closed_ and ends, then notifies waiters.
        struct Done {
            Server* relay;
            std::shared_ptr<Conn> conn;
            ~Done() {
                conn->closed_ = true;
                conn->link_->close_socket();
                conn->link_->out_timer->cancel();
                relay->changed();
            }
        } done{this, conn};

        auto stall = [&]() -> Aw<void> {
            // Holds the connection open without answering until the client goes away.
            char bytes[4096];
            for (;;) {
                auto [ec, n] = co_await beast::get_lowest_layer(*ws).socket().async_read_some(asio::buffer(bytes),
                                                                                              as_tuple(use_awaitable));
                if (ec) co_return;
            }
        };
        if (opt_.setup == Setup::stall_before_tls) {
            co_await stall();
            co_return;
        }
        // Only the TLS stream type has a handshake; for plain TCP this block is not compiled.
        if constexpr (!std::is_same_v<typename WS::next_layer_type, beast::tcp_stream>) {
            auto [ec] = co_await ws->next_layer().async_handshake(asio::ssl::stream_base::server, as_tuple(use_awaitable));
            if (ec) co_return;
        }
        if (opt_.setup == Setup::stall_before_upgrade) {
            co_await stall();
            co_return;
        }
        beast::flat_buffer buf;
        beast::http::request<beast::http::string_body> req;
        {
            // The upgrade request is read by hand so that its headers can be kept for
            // last_upgrade_request() and refused if asked.
            auto [ec, n] = co_await beast::http::async_read(ws->next_layer(), buf, req, as_tuple(use_awaitable));
            if (ec) co_return;
            std::ostringstream s;
            s << req.base();
            std::lock_guard lk(m_);
            last_request_ = s.str();
        }
        if (opt_.setup == Setup::refuse_upgrade) {
            // Refuse_upgrade answers 403 with a body and then ends, and Done closes the socket.
            beast::http::response<beast::http::string_body> res{beast::http::status::forbidden, req.version()};
            res.body() = "no";
            res.prepare_payload();
            (void)co_await beast::http::async_write(ws->next_layer(), res, as_tuple(use_awaitable));
            co_return;
        }
        {
            auto [ec] = co_await ws->async_accept(req, as_tuple(use_awaitable));
            if (ec) co_return;
        }
        // Raised to 64 MiB so large blobs are not rejected.
        ws->read_message_max(64 * 1024 * 1024);
        // Called by the stream while a read is pending, on the relay thread. Pongs are counted,
        // and pings are counted with their time and payload size.
        ws->control_callback([this, conn](websocket::frame_type kind, beast::string_view payload) {
            if (kind == websocket::frame_type::pong) {
                {
                    std::lock_guard lk(conn->m_);
                    ++conn->pongs_;
                }
                changed();
                return;
            }
            if (kind != websocket::frame_type::ping) return;
            {
                std::lock_guard lk(conn->m_);
                ++conn->pings_;
                conn->ping_times_.push_back(std::chrono::steady_clock::now());
                conn->ping_payloads_.push_back(payload.size());
            }
            changed();
        });

        // Writer: everything the relay sends to this client goes through here, one at a time.
        auto writer = [](std::shared_ptr<WS> ws, std::shared_ptr<Conn> conn) -> Aw<void> {
            Conn::Link& link = *conn->link_;
            for (;;) {
                while (!link.outq.empty()) {
                    auto o = std::move(link.outq.front());
                    link.outq.pop_front();
                    boost::system::error_code ec;
                    // The stream's text or binary mode is set per frame before each write.
                    if (o.kind == Out::text || o.kind == Out::binary) {
                        ws->text(o.kind == Out::text);
                        std::tie(ec, std::ignore) = co_await ws->async_write(asio::buffer(o.data), as_tuple(use_awaitable));
                    } else if (o.kind == Out::ping) {
                        std::tie(ec) = co_await ws->async_ping({}, as_tuple(use_awaitable));
                    } else {
                        std::tie(ec) = co_await ws->async_close(websocket::close_code::normal, as_tuple(use_awaitable));
                        // close_answered_ records that the close handshake completed without an
                        // error.
                        if (!ec) conn->close_answered_ = true;
                    }
                    if (ec) co_return;
                }
                // No error means the hour ran out; a cancel from queue_write or Done gives an
                // error and the loop goes on.
                link.out_timer->expires_after(std::chrono::hours(1));
                auto [ec] = co_await link.out_timer->async_wait(as_tuple(use_awaitable));
                if (!ec) co_return;  // an hour with nothing: give up
                if (conn->closed_) co_return;
            }
        };
        asio::co_spawn(link.ex, writer(ws, conn), asio::detached);

        // Binary messages during login are skipped; an error gives nothing, and then serve ends.
        auto read_text = [&]() -> Aw<std::optional<std::string>> {
            for (;;) {
                auto [ec, n] = co_await ws->async_read(buf, as_tuple(use_awaitable));
                if (ec) co_return std::nullopt;
                std::string text = beast::buffers_to_string(buf.data());
                buf.consume(buf.size());
                if (ws->got_text()) co_return text;
            }
        };

        // Login.
        std::string nonce(32, '\0');
        randombytes_buf(nonce.data(), nonce.size());
        // Nonce_text replaces the random 32 bytes with the hex of opt_.nonce decoded; "abcd" gives
        // 2 bytes. When decoding fails the nonce becomes empty, so the expected signed data has no
        // nonce part.
        if (opt_.login == Login::nonce_text) {
            nonce.assign(opt_.nonce.size() / 2, '\0');
            std::size_t got = 0;
            if (sodium_hex2bin(reinterpret_cast<unsigned char*>(nonce.data()), nonce.size(), opt_.nonce.data(),
                               opt_.nonce.size(), nullptr, &got, nullptr) != 0) {
                nonce.clear();
            }
        }
        const std::string nonce_hex = to_hex(reinterpret_cast<const unsigned char*>(nonce.data()), nonce.size());
        // A raw_first text takes the place of the challenge entirely.
        if (!opt_.raw_first.empty()) conn->send_text(opt_.raw_first);
        else if (opt_.login == Login::no_challenge) conn->send_text(R"({"t":"ready"})");
        else if (opt_.login == Login::nonce_text) conn->send_text(R"({"t":"challenge","nonce":")" + opt_.nonce + "\"}");
        else conn->send_text(R"({"t":"challenge","nonce":")" + nonce_hex + "\"}");
        auto auth = co_await read_text();
        if (!auth) co_return;
        record(*conn, *auth);
        // Checked in every case, but its verdict counts only in the default branch.
        const std::string key = check_auth(*auth, nonce);
        switch (opt_.login) {
            // Error_verdict and second_challenge answer whatever the signature; close_after_auth
            // ends at once, and Done closes the socket.
            case Login::error_verdict: conn->send_text(R"({"t":"error","msg":")" + opt_.error_text + "\"}"); break;
            case Login::second_challenge: conn->send_text(R"({"t":"challenge","nonce":"00"})"); break;
            case Login::close_after_auth: co_return;
            default:
                if (key.empty()) {
                    conn->send_text(R"({"t":"error","msg":"bad signature"})");
                } else {
                    conn->send_text(R"({"t":"ready"})");
                    {
                        std::lock_guard lk(m_);
                        // Written under the server lock because wait_login and route read conn
                        // keys under that lock.
                        conn->key = key;
                    }
                    ++logins_;
                    changed();
                    if (opt_.login == Login::ready_then_close) {
                        // The pause lets the writer send the queued ready frame before Done closes
                        // the socket.
                        asio::steady_timer t(link.ex, std::chrono::milliseconds(50));
                        co_await t.async_wait(as_tuple(use_awaitable));
                        co_return;
                    }
                }
        }

        // Serving: routes sends, records everything.
        if (opt_.deaf) {
            // Deaf keeps the connection up for an hour without reading, so nothing after login is
            // recorded or routed.
            asio::steady_timer t(link.ex, std::chrono::hours(1));
            co_await t.async_wait(as_tuple(use_awaitable));
            co_return;
        }
        for (;;) {
            auto [ec, n] = co_await ws->async_read(buf, as_tuple(use_awaitable));
            if (ec) co_return;
            std::string text = beast::buffers_to_string(buf.data());
            buf.consume(buf.size());
            // Binary frames are read and dropped.
            if (!ws->got_text()) continue;
            record(*conn, text);
            route(*conn, text);
        }
    }

    void record(Conn& c, const std::string& text) {
        {
            std::lock_guard lk(c.m_);
            c.texts_.push_back(text);
        }
        changed();
    }

    // The key of a good auth, or empty.
    static std::string check_auth(const std::string& text, const std::string& nonce) {
        auto field = [&](const std::string& name) -> std::string {
            const std::string k = "\"" + name + "\":\"";
            auto p = text.find(k);
            if (p == std::string::npos) return {};
            p += k.size();
            auto e = text.find('"', p);
            return e == std::string::npos ? std::string() : text.substr(p, e - p);
        };
        unsigned char pk[32], sig[64];
        if (text.rfind(R"({"t":"auth",)", 0) != 0) return {};
        if (!from_hex(field("key"), pk, 32) || !from_hex(field("sig"), sig, 64)) return {};
        std::string data = "quillfern-relay-v1:";
        data += nonce;
        if (crypto_sign_verify_detached(sig, reinterpret_cast<const unsigned char*>(data.data()), data.size(), pk) != 0) {
            return {};
        }
        // The key is returned as the client wrote it, so routing compares the exact hex text.
        return field("key");
    }

    void route(Conn& from, const std::string& text) {
        // {"t":"send","to":"<key>","blob":"<b64>"} as the client writes it.
        const std::string head = R"({"t":"send","to":")";
        // Anything but a send in exactly this field order is recorded but not routed.
        if (text.rfind(head, 0) != 0) return;
        const auto to_end = text.find('"', head.size());
        const std::string to = text.substr(head.size(), to_end - head.size());
        const std::string blob_key = R"(","blob":")";
        if (text.compare(to_end, blob_key.size(), blob_key) != 0) return;
        // The blob runs from after its key to the end, less the two closing characters of the
        // expected layout ending in "}.
        const std::string blob = text.substr(to_end + blob_key.size(), text.size() - to_end - blob_key.size() - 2);
        std::shared_ptr<Conn> target;
        {
            std::lock_guard lk(m_);
            // Newest first, so a client that logged in again with the same key gets the message
            // rather than its older, still-open connection. An unknown key drops the message
            // silently.
            for (auto it = all_.rbegin(); it != all_.rend(); ++it) {
                if ((*it)->key == to && !(*it)->closed()) {
                    target = *it;
                    break;
                }
            }
        }
        if (!target) return;
        const std::string msg = R"({"t":"msg","from":")" + from.key + R"(","blob":")" + blob + "\"}";
        {
            std::lock_guard lk(target->m_);
            // Kept for replay_last_msg() even when delivery is delayed.
            target->last_msg_ = msg;
        }
        if (opt_.delay.count() > 0) {
            auto t = std::make_shared<asio::steady_timer>(target->link_->ex, opt_.delay);
            // The handler holds its own timer, which keeps it alive until it fires.
            t->async_wait([t, target, msg](boost::system::error_code) { target->send_text(msg); });
        } else {
            target->send_text(msg);
        }
    }

    // Declared before io_: coroutine frames that io_ destroys still touch them.
    Options opt_;
    asio::ssl::context server_tls_;
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::shared_ptr<Conn>> all_;
    std::string last_request_;
    std::atomic<std::size_t> accepted_{0};
    std::atomic<std::size_t> logins_{0};
    std::uint16_t port_ = 0;
    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::thread thread_;
};

// Default options give the plain, untouched relay that the Options defaults describe.
TestRelay::TestRelay() : TestRelay(Options{}) {}
TestRelay::TestRelay(Options opt) : server_(std::make_unique<Server>(std::move(opt))) {}
TestRelay::~TestRelay() = default;

std::uint16_t TestRelay::port() const { return server_->port_; }
// The scheme follows the TLS option; host is taken as given, so a test can choose a name that does
// not match the certificate.
std::string TestRelay::url(const std::string& host) const {
    return std::string(server_->opt_.tls == Tls::none ? "ws://" : "wss://") + host + ":" +
           std::to_string(server_->port_) + "/quillfern-relay";
}
std::size_t TestRelay::accepted() const { return server_->accepted_.load(); }
std::size_t TestRelay::logins() const { return server_->logins_.load(); }
std::vector<std::shared_ptr<TestRelay::Conn>> TestRelay::conns() const {
    std::lock_guard lk(server_->m_);
    return server_->all_;
}
// Newest-first search under the server lock. An empty key accepts any logged-in connection.
// Returns null when none turns up within the limit.
std::shared_ptr<TestRelay::Conn> TestRelay::wait_login(const std::string& key, std::chrono::milliseconds limit) {
    Server& s = *server_;
    std::unique_lock lk(s.m_);
    std::shared_ptr<Conn> found;
    s.cv_.wait_for(lk, limit, [&] {
        for (auto it = s.all_.rbegin(); it != s.all_.rend(); ++it) {
            if (!(*it)->key.empty() && (key.empty() || (*it)->key == key) && !(*it)->closed()) {
                found = *it;
                return true;
            }
        }
        return false;
    });
    return found;
}
bool TestRelay::wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
    Server& s = *server_;
    std::unique_lock lk(s.m_);
    // The lock is released around pred so that pred can call conns() or a Conn's getters.
    // std::mutex is not recursive, so taking m_ again inside would deadlock.
    return s.cv_.wait_for(lk, limit, [&] {
        lk.unlock();
        const bool ok = pred();
        lk.lock();
        return ok;
    });
}
std::string TestRelay::last_upgrade_request() const {
    std::lock_guard lk(server_->m_);
    return server_->last_request_;
}

}  // namespace qf::test

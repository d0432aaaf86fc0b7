// Inside the relay client: the websocket over plain TCP or TLS, a deadline that closes the socket
// when it passes, and the connection loop. Closing the socket is what ends every operation under
// way, TLS ones included; nothing here relies on cancelling a single TLS operation.
#pragma once

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "async/runtime.hpp"
#include "remote/relay.hpp"

namespace qf::remote::detail {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;

using PlainNext = beast::tcp_stream;
using TlsNext = beast::ssl_stream<beast::tcp_stream>;

template <class Next>
struct Link {
    std::shared_ptr<ssl::context> tls;  // set for TLS only; outlives the stream
    websocket::stream<Next> ws;

    explicit Link(const asio::any_io_executor& ex)
        requires std::same_as<Next, PlainNext>
        : ws(ex) {}
    Link(const asio::any_io_executor& ex, std::shared_ptr<ssl::context> ctx)
        requires std::same_as<Next, TlsNext>
        : tls(std::move(ctx)), ws(ex, *tls) {}

    beast::tcp_stream& tcp() { return beast::get_lowest_layer(ws); }
    void close() {
        boost::system::error_code ec;
        tcp().socket().close(ec);
    }
};

// A deadline on the scaled clock that can be moved while a branch watches it. Whoever moves it
// notifies the watcher, so that an earlier deadline is seen at once.
struct Deadline {
    explicit Deadline(const asio::any_io_executor& ex) : wake(ex) {}
    std::optional<Instant> at;
    Wakeup wake;
    void set(std::optional<Instant> when) {
        at = when;
        wake.notify();
    }
};

// Awaits branches joined with ||. When the caller is aborted every branch ends with its own
// cancellation, which the group reports as "multiple exceptions"; that is turned back into the
// one cancellation that ends a task quietly.
template <class T>
Awaitable<T> joined(Awaitable<T> group) {
    std::exception_ptr error;
    try {
        co_return co_await std::move(group);
    } catch (...) {
        error = std::current_exception();
    }
    co_await throw_if_cancelled();
    std::rethrow_exception(error);
}

// Returns once the deadline has passed (never while it is unset).
inline Awaitable<void> until_passed(Deadline& d) {
    for (;;) {
        const Instant now = ScaledClock::now();
        if (d.at && now >= *d.at) co_return;
        co_await d.wake.wait_until(d.at ? *d.at : now + std::chrono::hours(24));
    }
}

// Runs `op` against `d`: when the deadline passes first, or the caller is cancelled, the link is
// closed, which makes `op` finish with an error. Answers op's value, or nothing on a deadline.
template <class T, class Next>
Awaitable<std::optional<T>> closing_at(Awaitable<T> op, Deadline& d, Link<Next>& link) {
    using namespace asio::experimental::awaitable_operators;
    bool finished = false;
    auto run = [](Awaitable<T> op, bool& finished) -> Awaitable<T> {
        T v = co_await std::move(op);
        finished = true;
        co_return v;
    };
    auto watch = [](Deadline& d, Link<Next>& link, bool& finished) -> Awaitable<void> {
        struct Closer {
            Link<Next>& link;
            bool& finished;
            ~Closer() {
                if (!finished) link.close();
            }
        } closer{link, finished};
        co_await until_passed(d);
    };
    auto r = co_await joined(run(std::move(op), finished) || watch(d, link, finished));
    if (r.index() == 0) co_return std::move(std::get<0>(r));
    co_return std::nullopt;
}

// How long the relay has to end the connection after its Close frame was answered.
inline constexpr Duration CLOSE_HANDSHAKE = std::chrono::seconds(5);

// The connection loop: see relay.hpp. Owns `link` until it returns.
template <class Next>
Awaitable<void> relay_connection_loop(std::unique_ptr<Link<Next>> link, std::shared_ptr<WireQueue> outgoing,
                                      std::shared_ptr<Wakeup> out_wake, std::shared_ptr<WireQueue> incoming,
                                      std::shared_ptr<Wakeup> room) {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;

    struct Shared {
        explicit Shared(const asio::any_io_executor& ex) : watch(ex) {}
        Wakeup watch;                  // wakes the pinger for a new write or a Close frame
        Instant last_frame = ScaledClock::now();
        bool reader_paused = false;    // waiting for room in the incoming queue
        std::optional<Instant> write_due;
        bool close_seen = false;
        unsigned pings_due = 0;
    } sh(ex);

    // Whichever branch ends first closes the socket, so that the others' operations end too.
    struct Ender {
        Link<Next>& link;
        ~Ender() { link.close(); }
    };

    // A Close frame ends the loop. The loop itself sends nothing back, but the websocket layer
    // answers the Close with its own inside the read that received it (RFC 6455 asks for that
    // reply) and then waits for the relay to end the connection; the pinger gives that
    // CLOSE_HANDSHAKE before it closes the socket, so the reply is not cut off.
    link->ws.control_callback([&sh](websocket::frame_type kind, beast::string_view) {
        sh.last_frame = ScaledClock::now();
        if (kind == websocket::frame_type::close) {
            sh.close_seen = true;
            sh.watch.notify();
        }
    });

    auto reader = [&]() -> Awaitable<void> {
        Ender end{*link};
        beast::flat_buffer buf;
        for (;;) {
            auto [ec, n] = co_await link->ws.async_read(buf, asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            sh.last_frame = ScaledClock::now();
            if (!link->ws.got_text()) {
                buf.consume(buf.size());
                continue;
            }
            std::string text = beast::buffers_to_string(buf.data());
            buf.consume(buf.size());
            auto w = deserialize_wire(text);
            if (!w) continue;
            // Room in the incoming queue: time spent here is not silence of the relay.
            if (!incoming->empty() && incoming->bytes() + text.size() > INCOMING_BYTES) {
                sh.reader_paused = true;
                while (!incoming->empty() && incoming->bytes() + text.size() > INCOMING_BYTES) {
                    co_await room->wait_until(ScaledClock::now() + std::chrono::hours(24));
                }
                sh.reader_paused = false;
                sh.last_frame = ScaledClock::now();
                sh.watch.notify();
            }
            if (!incoming->push(std::move(*w), text.size())) co_return;
        }
    };

    auto writer = [&]() -> Awaitable<void> {
        Ender end{*link};
        for (;;) {
            if (sh.pings_due > 0) {
                --sh.pings_due;
                sh.write_due = ScaledClock::now() + write_limit(0);
                sh.watch.notify();
                auto [ec] = co_await link->ws.async_ping({}, asio::as_tuple(asio::use_awaitable));
                sh.write_due.reset();
                if (ec) co_return;
                continue;
            }
            if (auto w = outgoing->try_pop()) {
                const std::string text = serialize_wire(*w);
                link->ws.text(true);
                sh.write_due = ScaledClock::now() + write_limit(text.size());
                sh.watch.notify();
                auto [ec, n] = co_await link->ws.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
                sh.write_due.reset();
                if (ec) co_return;
                continue;
            }
            if (outgoing->ended()) co_return;
            co_await out_wake->wait_until(ScaledClock::now() + std::chrono::hours(24));
        }
    };

    // Pings every 25 s (the first at once, overdue ones one after another) and watches the read
    // and write deadlines.
    auto pinger = [&]() -> Awaitable<void> {
        Ender end{*link};
        Instant next_ping = ScaledClock::now();
        std::optional<Instant> close_due;
        for (;;) {
            const Instant now = ScaledClock::now();
            if (sh.close_seen) {
                if (!close_due) close_due = now + CLOSE_HANDSHAKE;
                if (now >= *close_due) co_return;
            }
            if (sh.write_due && now >= *sh.write_due) co_return;
            const Instant read_due = sh.last_frame + READ_SILENCE;
            if (!sh.reader_paused && now >= read_due) co_return;
            if (now >= next_ping && !sh.close_seen) {
                ++sh.pings_due;
                next_ping += PING_PERIOD;
                out_wake->notify();
                continue;
            }
            Instant wake_at = close_due ? *close_due : next_ping;  // no more pings once closing
            if (!sh.reader_paused) wake_at = std::min(wake_at, read_due);
            if (sh.write_due) wake_at = std::min(wake_at, *sh.write_due);
            co_await sh.watch.wait_until(wake_at);
        }
    };

    struct Release {
        Link<Next>& link;
        WireQueue& outgoing;
        WireQueue& incoming;
        ~Release() {
            outgoing.close_and_clear();
            link.close();
            incoming.close();
        }
    } release{*link, *outgoing, *incoming};

    (void)co_await joined(reader() || writer() || pinger());
}

}  // namespace qf::remote::detail

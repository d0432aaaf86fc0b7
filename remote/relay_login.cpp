// Logging in to the relay: URL, name lookup, TCP, TLS, websocket upgrade, challenge, auth and
// verdict, then the hand-over to the connection loop.
#include <openssl/ssl.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/url/parse.hpp>

#include "async/net.hpp"
#include "remote/relay.hpp"
#include "remote/relay_link.hpp"

namespace qf::remote {

namespace {

using namespace detail;
using tcp = asio::ip::tcp;

constexpr std::string_view LOGIN_PREFIX = "quillfern-relay-v1:";

struct Target {
    bool tls = false;
    std::string host;  // for lookups and certificate checks; IPv6 without brackets
    bool ip_literal = false;
    std::uint16_t port = 0;
    std::string host_header;  // as in the URL: brackets and an explicit port kept
    std::string path;         // path and query, or "/"
};

Result<Target> parse_target(const std::string& url) {
    auto u = boost::urls::parse_uri(url);
    // The parser's own words ("leftover", "mismatch") tell a user nothing; the text itself does.
    if (!u) return fail("\"" + url + "\" is not a URL");
    Target t;
    if (u->scheme_id() == boost::urls::scheme::wss) t.tls = true;
    else if (u->scheme_id() != boost::urls::scheme::ws) return fail("unsupported URL scheme");
    switch (u->host_type()) {
        case boost::urls::host_type::ipv4:
        case boost::urls::host_type::ipv6:
            t.host = u->host_address();
            t.ip_literal = true;
            break;
        case boost::urls::host_type::name: t.host = u->host(); break;
        default: return fail("URL has no usable host");
    }
    if (t.host.empty()) return fail("URL has no host");
    t.host_header = std::string(u->encoded_host());
    t.port = t.tls ? 443 : 80;
    if (u->has_port() && !u->port().empty()) {
        if (u->port_number() == 0) return fail("bad port in URL");
        t.port = u->port_number();
        t.host_header += ":" + std::string(u->port());
    }
    t.path = std::string(u->encoded_path());
    if (t.path.empty()) t.path = "/";
    if (u->has_query()) t.path += "?" + std::string(u->encoded_query());
    return t;
}

// Hex digits, either case, two to a byte; anything else is "bad challenge".
Result<std::vector<std::uint8_t>> decode_nonce(const std::string& text) {
    if (text.size() % 2 != 0) return fail("bad challenge");
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int hi = nibble(text[i]);
        const int lo = nibble(text[i + 1]);
        if (hi < 0 || lo < 0) return fail("bad challenge");
        out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    return out;
}

std::string reach_error(const std::string& text) { return "cannot reach the relay: " + text; }

// TCP to the first address that accepts, TLS when asked for, then the websocket upgrade.
template <class Next>
Awaitable<Result<void>> open_link(Link<Next>& link, const Target& t) {
    Result<HostResolver::Addresses> addrs = HostResolver::Addresses{};
    if (t.ip_literal) addrs = HostResolver::Addresses{asio::ip::make_address(t.host)};
    else addrs = co_await HostResolver::system().resolve(t.host);
    if (!addrs) co_return fail(reach_error(addrs.error()));
    if (addrs->empty()) co_return fail(reach_error("could not resolve to any address"));
    boost::system::error_code last;
    bool connected = false;
    for (const auto& a : *addrs) {
        link.tcp().socket().close(last);
        const auto ec = std::get<0>(
            co_await link.tcp().socket().async_connect(tcp::endpoint(a, t.port), asio::as_tuple(asio::use_awaitable)));
        throw_if_aborted(ec);
        if (!ec) {
            // Each request waits for its answer: small frames go out at once, not held back
            // until the previous one is acknowledged.
            boost::system::error_code ignored;
            link.tcp().socket().set_option(tcp::no_delay(true), ignored);
            connected = true;
            break;
        }
        last = ec;
    }
    if (!connected) co_return fail(reach_error(io_error_text(last)));

    if constexpr (std::same_as<Next, TlsNext>) {
        auto& tls = link.ws.next_layer();
        // SNI for names only; the name check is ours to ask for, OpenSSL does not do it alone.
        if (!t.ip_literal && SSL_set_tlsext_host_name(tls.native_handle(), t.host.c_str()) != 1) {
            co_return fail(reach_error("cannot set the TLS server name"));
        }
        tls.set_verify_mode(ssl::verify_peer);
        tls.set_verify_callback(ssl::host_name_verification(t.host));
        const auto ec =
            std::get<0>(co_await tls.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable)));
        throw_if_aborted(ec);
        if (ec) co_return fail(reach_error(io_error_text(ec)));
    }

    // One message, one frame; frames up to 4 MiB; no deflate; only the upgrade's own headers.
    link.ws.auto_fragment(false);
    link.ws.read_message_max(MAX_FRAME);
    link.ws.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.erase(boost::beast::http::field::user_agent); }));
    const auto ec =
        std::get<0>(co_await link.ws.async_handshake(t.host_header, t.path, asio::as_tuple(asio::use_awaitable)));
    throw_if_aborted(ec);
    if (ec) co_return fail(reach_error(io_error_text(ec)));
    co_return Result<void>{};
}

// The next relay message. Control and binary frames are skipped, each renewing the 15 s wait.
template <class Next>
Awaitable<Result<Wire>> recv_wire(Link<Next>& link, Deadline& d) {
    boost::beast::flat_buffer buf;
    for (;;) {
        d.set(ScaledClock::now() + RECV_LIMIT);
        auto r = co_await closing_at(
            [](Link<Next>& link, boost::beast::flat_buffer& buf) -> Awaitable<boost::system::error_code> {
                auto [ec, n] = co_await link.ws.async_read(buf, asio::as_tuple(asio::use_awaitable));
                co_return ec;
            }(link, buf),
            d, link);
        if (!r) co_return fail("relay timeout");
        if (*r) co_return fail("relay closed the connection");
        if (!link.ws.got_text()) {
            buf.consume(buf.size());
            continue;
        }
        co_return deserialize_wire(boost::beast::buffers_to_string(buf.data()));
    }
}

template <class Next>
Awaitable<Result<RelayConnection>> login_over(std::unique_ptr<Link<Next>> link, Target t, LoginKey key,
                                              std::function<void()> on_incoming) {
    auto ex = co_await asio::this_coro::executor;
    Deadline d(ex);

    d.set(ScaledClock::now() + SETUP_LIMIT);
    auto opened = co_await closing_at(open_link(*link, t), d, *link);
    if (!opened) co_return fail("relay did not answer");
    if (!*opened) co_return std::move(*opened).take_error();

    // Control frames (the relay's pings) renew the wait for the next message.
    link->ws.control_callback([&d](websocket::frame_type, boost::beast::string_view) {
        d.set(ScaledClock::now() + RECV_LIMIT);
    });

    auto first = co_await recv_wire(*link, d);
    if (!first) co_return std::move(first).take_error();
    auto* challenge = std::get_if<wire::Challenge>(&*first);
    if (!challenge) co_return fail("relay sent no challenge");
    auto decoded = decode_nonce(challenge->nonce);
    if (!decoded) co_return std::move(decoded).take_error();
    const std::vector<std::uint8_t>& nonce = *decoded;

    std::vector<std::uint8_t> signed_data(LOGIN_PREFIX.begin(), LOGIN_PREFIX.end());
    signed_data.insert(signed_data.end(), nonce.begin(), nonce.end());
    const auto sig = key.sign(signed_data);
    const std::string auth = serialize_wire(wire::Auth{hex_lower(key.public_key), hex_lower(sig)});
    link->ws.text(true);
    d.set(ScaledClock::now() + AUTH_WRITE_LIMIT);
    auto written = co_await closing_at(
        [](Link<Next>& link, const std::string& text) -> Awaitable<boost::system::error_code> {
            auto [ec, n] = co_await link.ws.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
            co_return ec;
        }(*link, auth),
        d, *link);
    if (!written) co_return fail(io_error_text(asio::error::timed_out));
    if (*written) co_return fail(io_error_text(*written));

    auto verdict = co_await recv_wire(*link, d);
    if (!verdict) co_return std::move(verdict).take_error();
    if (auto* e = std::get_if<wire::Error>(&*verdict)) co_return fail(e->msg);
    if (!std::holds_alternative<wire::Ready>(*verdict)) co_return fail("relay refused the login");

    link->ws.control_callback();
    auto out_wake = std::make_shared<Wakeup>(ex);
    auto room = std::make_shared<Wakeup>(ex);
    auto outgoing = std::make_shared<WireQueue>([out_wake] { out_wake->notify(); });
    auto incoming = std::make_shared<WireQueue>(std::move(on_incoming), [room] { room->notify(); });
    Task task = spawn(relay_connection_loop(std::move(link), outgoing, out_wake, incoming, room));
    co_return RelayConnection{std::move(outgoing), std::move(incoming), std::move(task)};
}

}  // namespace

Awaitable<Result<RelayConnection>> relay_login(std::string url, LoginKey key, std::function<void()> on_incoming) {
    auto target = parse_target(url);
    if (!target) co_return fail(reach_error(target.error()));
    auto ex = co_await asio::this_coro::executor;
    if (target->tls) {
        // The system's trust store (SSL_CERT_FILE and SSL_CERT_DIR apply), read afresh per login.
        auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
        boost::system::error_code ec;
        ctx->set_default_verify_paths(ec);
        if (ec) co_return fail(reach_error(io_error_text(ec)));
        ctx->set_verify_mode(ssl::verify_peer);
        co_return co_await login_over(std::make_unique<Link<TlsNext>>(ex, std::move(ctx)), std::move(*target),
                                      std::move(key), std::move(on_incoming));
    }
    co_return co_await login_over(std::make_unique<Link<PlainNext>>(ex), std::move(*target), std::move(key),
                                  std::move(on_incoming));
}

}  // namespace qf::remote

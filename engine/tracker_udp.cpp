/*
 * Announces to a UDP tracker with a connect-then-announce exchange over a socket connected to the
 * tracker's first IPv4 address. Up to three attempts are made. Each sends a connect request, waits
 * for a connection id, then sends the announce with that id and waits for its reply. await_reply
 * receives datagrams until a deadline and hands each to a classify function. Its Verdict means
 * keep waiting, end this attempt, carry the connection id, or finish with a result. Every request
 * carries a fresh random transaction id that its reply must echo.
 */
#include "engine/tracker_udp.hpp"

#include <array>
#include <cstring>
#include <variant>

#include <boost/asio/ip/udp.hpp>

#include "common/utf8.hpp"
#include "async/net.hpp"
#include "engine/tracker_url.hpp"
#include "engine/wire.hpp"

namespace qf {

namespace {

using boost::asio::ip::udp;

// The fixed value the protocol requires in the first eight bytes of a connect request.
constexpr std::uint64_t PROTOCOL_ID = 0x41727101980ull;
constexpr std::uint32_t ACTION_CONNECT = 0;
constexpr std::uint32_t ACTION_ANNOUNCE = 1;
constexpr std::uint32_t ACTION_ERROR = 3;

// Writes the low `bytes` bytes of v big-endian and drops higher bits: put_be(p, 0x1234, 2) writes
// 0x12 0x34.
void put_be(unsigned char* p, std::uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) {
        p[i] = static_cast<unsigned char>(v & 0xFF);
        v >>= 8;
    }
}

std::uint32_t be32(const unsigned char* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

std::uint32_t random_u32() { return static_cast<std::uint32_t>(random_u64()); }

// Protocol event codes; no event and any unrecognised string both send 0.
std::uint32_t event_code(const std::optional<std::string>& event) {
    if (!event) return 0;
    if (*event == "completed") return 1;
    if (*event == "started") return 2;
    if (*event == "stopped") return 3;
    return 0;
}

// What a received datagram means to the exchange that waits for it.
struct Ignore {};       // not an answer to our request: keep waiting
struct FailAttempt {};  // the attempt is over, the next one starts
using Verdict = std::variant<Ignore, FailAttempt, std::array<unsigned char, 8>, Result<AnnounceResponse>>;

Verdict classify_connect_reply(const unsigned char* d, std::size_t n, std::uint32_t txid) {
    // Every reply starts with the action and the transaction id, so anything shorter, or for
    // another transaction, is left to await_reply to skip.
    if (n < 8 || be32(d + 4) != txid) return Ignore{};
    const std::uint32_t action = be32(d);
    // An error reply needs only those 8 bytes and ends the attempt, while a connect reply shorter
    // than 16 bytes is merely skipped.
    if (action == ACTION_ERROR) return FailAttempt{};
    if (action != ACTION_CONNECT || n < 16) return Ignore{};
    std::array<unsigned char, 8> connection_id;
    std::memcpy(connection_id.data(), d + 8, 8);
    return connection_id;
}

Verdict classify_announce_reply(const unsigned char* d, std::size_t n, std::uint32_t txid) {
    if (n < 8 || be32(d + 4) != txid) return Ignore{};
    const std::uint32_t action = be32(d);
    if (action == ACTION_ANNOUNCE) {
        // Once action and transaction match, a short announce reply is a final failure of the
        // whole announce, not a reason to retry.
        if (n < 20) return Result<AnnounceResponse>(fail("malformed UDP announce reply"));
        AnnounceResponse r;
        r.interval = be32(d + 8);
        // The UDP reply orders leechers before seeders, the reverse of the field names' order in
        // the record.
        r.incomplete = be32(d + 12);
        r.complete = be32(d + 16);
        r.peers = parse_compact_peers(std::string_view(reinterpret_cast<const char*>(d) + 20, n - 20));
        return Result<AnnounceResponse>(std::move(r));
    }
    if (action == ACTION_ERROR) {
        // The error text is the whole rest of the datagram.
        const std::string_view message(reinterpret_cast<const char*>(d) + 8, n - 8);
        return Result<AnnounceResponse>(fail("tracker: " + utf8_lossy(message)));
    }
    return Ignore{};
}

// Waits until `deadline` for a datagram that `classify` does not ignore. Datagrams that are too
// short, too long, of another action or for another transaction do not end the wait: a reply to
// an earlier attempt that arrives late must not cost the current attempt its answer.
template <class Classify>
Awaitable<Verdict> await_reply(udp::socket& socket, std::vector<unsigned char>& buffer, Instant deadline,
                               Classify classify) {
    for (;;) {
        // Time left is recomputed on each pass, so skipped datagrams never extend the attempt's
        // deadline.
        const Duration left = deadline - ScaledClock::now();
        if (left <= Duration::zero()) co_return FailAttempt{};
        auto received = co_await with_timeout(
            socket.async_receive(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable)), left);
        if (!received) co_return FailAttempt{};
        auto [ec, n] = *received;
        throw_if_aborted(ec);
        if (ec) co_return FailAttempt{};
        // The buffer is one byte larger than UDP_TRACKER_BUFFER, so a datagram that fills it may
        // have been cut short and cannot be read.
        if (n > UDP_TRACKER_BUFFER) continue;  // does not fit the reply buffer
        Verdict v = classify(buffer.data(), n);
        if (!std::holds_alternative<Ignore>(v)) co_return v;
    }
}

Awaitable<Result<void>> send(udp::socket& socket, const unsigned char* data, std::size_t size) {
    auto [ec, sent] = co_await socket.async_send(asio::buffer(data, size), asio::as_tuple(asio::use_awaitable));
    throw_if_aborted(ec);
    if (ec) co_return fail(io_error_text(ec));
    co_return Result<void>();
}

}  // namespace

Awaitable<Result<AnnounceResponse>> udp_announce(std::string url, const AnnounceRequest& request) {
    auto parsed = parse_host_url(url);
    if (!parsed) co_return std::move(parsed).take_error();
    if (parsed->host.empty()) co_return fail("tracker URL has no host");
    if (!parsed->port) co_return fail("UDP tracker URL has no port");

    HostResolver::Addresses addresses;
    if (parsed->ip) {
        addresses.push_back(*parsed->ip);
    } else {
        auto resolved = co_await with_timeout(HostResolver::system().resolve(parsed->host), UDP_TRACKER_RESOLVE_TIMEOUT);
        if (!resolved) co_return fail("tracker timed out");
        if (!*resolved) co_return std::move(*resolved).take_error();
        addresses = std::move(**resolved);
    }
    std::optional<udp::endpoint> tracker;
    for (const auto& a : addresses) {
        if (a.is_v4()) {
            tracker.emplace(a, *parsed->port);
            break;
        }
    }
    // Only an IPv4 address is used, because the socket below is opened for IPv4.
    if (!tracker) co_return fail("tracker has no IPv4 address");

    // Connected, so that only the tracker's datagrams arrive.
    udp::socket socket(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    socket.open(udp::v4(), ec);
    // Port 0 lets the system pick a local port.
    if (!ec) socket.bind(udp::endpoint(boost::asio::ip::address_v4::any(), 0), ec);
    if (!ec) socket.connect(*tracker, ec);
    if (ec) co_return fail(io_error_text(ec));

    // One byte more than a reply may have, to see datagrams that do not fit.
    std::vector<unsigned char> buffer(UDP_TRACKER_BUFFER + 1, 0);
    for (int attempt = 0; attempt < 3; ++attempt) {
        // The wait doubles with each attempt (W, 2W, 4W) and applies separately to the connect and
        // the announce step of that attempt.
        const Duration wait = UDP_TRACKER_FIRST_WAIT * (1 << attempt);

        std::array<unsigned char, 16> connect{};
        const std::uint32_t connect_txid = random_u32();
        put_be(connect.data(), PROTOCOL_ID, 8);
        put_be(connect.data() + 8, ACTION_CONNECT, 4);
        put_be(connect.data() + 12, connect_txid, 4);
        // A failed send ends the whole announce at once rather than trying again.
        if (auto sent = co_await send(socket, connect.data(), connect.size()); !sent) co_return std::move(sent).take_error();
        // Named: see "g++ 12 and co_await temporaries" in async/runtime.hpp.
        const auto connect_reply = [connect_txid](const unsigned char* d, std::size_t n) {
            return classify_connect_reply(d, n, connect_txid);
        };
        Verdict v = co_await await_reply(socket, buffer, ScaledClock::now() + wait, connect_reply);
        const auto* connection_id = std::get_if<std::array<unsigned char, 8>>(&v);
        // A timeout or an error reply leaves no connection id, so the next attempt starts over
        // with a new connect.
        if (connection_id == nullptr) continue;

        // Layout: connection id, action, transaction, info hash, peer id, downloaded, left,
        // uploaded, event, IP, key, wanted count, port.
        std::array<unsigned char, 98> req{};
        const std::uint32_t announce_txid = random_u32();
        std::memcpy(req.data(), connection_id->data(), 8);
        put_be(req.data() + 8, ACTION_ANNOUNCE, 4);
        put_be(req.data() + 12, announce_txid, 4);
        std::memcpy(req.data() + 16, request.info_hash.data(), 20);
        std::memcpy(req.data() + 36, request.peer_id.data(), 20);
        put_be(req.data() + 56, request.downloaded, 8);
        put_be(req.data() + 64, request.left, 8);
        put_be(req.data() + 72, request.uploaded, 8);
        put_be(req.data() + 80, event_code(request.event), 4);
        // An IP field of zero lets the tracker take the sender's address.
        put_be(req.data() + 84, 0, 4);
        put_be(req.data() + 88, random_u32(), 4);
        // All ones (-1) leaves the number of peers returned up to the tracker.
        put_be(req.data() + 92, 0xFFFFFFFFu, 4);
        put_be(req.data() + 96, request.port, 2);
        if (auto sent = co_await send(socket, req.data(), req.size()); !sent) co_return std::move(sent).take_error();
        const auto announce_reply = [announce_txid](const unsigned char* d, std::size_t n) {
            return classify_announce_reply(d, n, announce_txid);
        };
        v = co_await await_reply(socket, buffer, ScaledClock::now() + wait, announce_reply);
        // Success and tracker-reported failures both end the announce; only a timeout or
        // unreadable exchange leads to another attempt.
        if (auto* result = std::get_if<Result<AnnounceResponse>>(&v)) co_return std::move(*result);
    }
    co_return fail("UDP tracker did not respond");
}

}  // namespace qf

/*
 * Runs an HTTP tracker announce and reads bencoded tracker replies. announce dispatches on the URL
 * scheme. http_announce builds the query URL with build_announce_url, sends an HTTP/1.0 GET
 * through http_exchange under one overall timeout, and hands the raw response to
 * read_http_tracker_reply. That function checks the status line and header, then passes the body
 * to parse_tracker_response. The parser fills an AnnounceResponse from either the dictionary or
 * the compact peer form, never keeping more than MAX_REPLY_PEERS addresses.
 */
#include "engine/tracker.hpp"

#include <arpa/inet.h>

#include <cstring>

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>

#include "common/utf8.hpp"
#include "async/net.hpp"
#include "engine/tracker_udp.hpp"
#include "engine/tracker_url.hpp"

namespace qf {

namespace {

using boost::asio::ip::tcp;

// Resolves (unless the host is an address literal), connects, sends the request and reads until the
// server closes the connection or the size limit is reached.
Awaitable<Result<std::string>> http_exchange(std::string host, std::optional<boost::asio::ip::address> ip,
                                             std::uint16_t port, std::string request) {
    auto ex = co_await asio::this_coro::executor;
    std::vector<tcp::endpoint> endpoints;
    // An address literal in the URL skips name resolution entirely.
    if (ip) {
        endpoints.emplace_back(*ip, port);
    } else {
        auto addresses = co_await HostResolver::system().resolve(host);
        if (!addresses) co_return std::move(addresses).take_error();
        for (const auto& a : *addresses) endpoints.emplace_back(a, port);
    }
    // Resolution can succeed yet yield no addresses, and there is then nothing to connect to.
    if (endpoints.empty()) co_return fail("could not resolve to any address");

    tcp::socket socket(ex);
    // async_connect tries the endpoints in order and stops at the first that accepts; an error
    // here means every endpoint failed.
    auto [connect_ec, endpoint] = co_await asio::async_connect(socket, endpoints, asio::as_tuple(asio::use_awaitable));
    throw_if_aborted(connect_ec);
    if (connect_ec) co_return fail(io_error_text(connect_ec));

    auto [write_ec, written] =
        co_await asio::async_write(socket, asio::buffer(request), asio::as_tuple(asio::use_awaitable));
    throw_if_aborted(write_ec);
    if (write_ec) co_return fail(io_error_text(write_ec));

    std::string data;
    // Each pass grows the string by up to 64 KiB, reads into that tail, then shrinks it back to
    // the bytes actually received. With 10 KiB left below the limit, chunk is 10 KiB. At the limit
    // the loop ends without waiting for the close, and only the first MAX_HTTP_RESPONSE bytes are
    // returned.
    while (data.size() < MAX_HTTP_RESPONSE) {
        const std::size_t chunk = std::min<std::size_t>(64 * 1024, MAX_HTTP_RESPONSE - data.size());
        const std::size_t old = data.size();
        data.resize(old + chunk);
        auto [read_ec, got] = co_await socket.async_read_some(asio::buffer(data.data() + old, chunk),
                                                              asio::as_tuple(asio::use_awaitable));
        data.resize(old + got);
        // The request asks the server to close, so EOF is the normal end of the response; bytes
        // that arrived with it were already kept by the resize above.
        if (read_ec == asio::error::eof) break;
        throw_if_aborted(read_ec);
        if (read_ec) co_return fail(io_error_text(read_ec));
    }
    co_return data;
}

// Splits on whitespace code points rather than ASCII spaces, returning views into text. Runs of
// whitespace give no empty pieces: " HTTP/1.0  200 OK" gives "HTTP/1.0", "200" and "OK".
std::vector<std::string_view> split_unicode_whitespace(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t pos = 0;
    std::size_t start = std::string_view::npos;
    while (pos < text.size()) {
        const std::size_t here = pos;
        const char32_t cp = utf8_next(text, pos);
        if (is_unicode_whitespace(cp)) {
            if (start != std::string_view::npos) pieces.push_back(text.substr(start, here - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = here;
        }
    }
    if (start != std::string_view::npos) pieces.push_back(text.substr(start));
    return pieces;
}

// A missing key, a non-integer value or a negative integer all read as absent, so a malformed
// field never overrides a default.
std::optional<std::uint64_t> non_negative(const BencodeValue* v) {
    if (v == nullptr || v->integer() == nullptr || *v->integer() < 0) return std::nullopt;
    return static_cast<std::uint64_t>(*v->integer());
}

}  // namespace

// Encodes every byte, unreserved ones included, so the output is always three times the input: a
// 20-byte hash becomes 60 characters.
std::string percent_encode_bytes(std::string_view bytes) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 3);
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        out.push_back('%');
        // High nibble first, then low: byte 0x3A becomes "%3A".
        out.push_back(HEX[b >> 4]);
        out.push_back(HEX[b & 0xF]);
    }
    return out;
}

std::optional<PeerAddr> peer_from_dict(const BencodeValue& value) {
    const BencodeValue* ip = dict_get(value, "ip");
    const BencodeValue* port = dict_get(value, "port");
    if (ip == nullptr || port == nullptr || ip->bytes() == nullptr || port->integer() == nullptr) return std::nullopt;
    const std::string& text = *ip->bytes();
    const std::int64_t port_value = *port->integer();
    // Port 0 passes this range check but is rejected later by is_dialable_peer.
    if (!utf8_valid(text) || port_value < 0 || port_value > 65535) return std::nullopt;
    // Literal addresses only: no host names, no zone identifiers, no leading zeros in IPv4 parts.
    if (text.find('\0') != std::string::npos) return std::nullopt;
    std::optional<PeerAddr> addr;
    in_addr v4{};
    in6_addr v6{};
    // ntohl turns the network-order value from inet_pton into the host-order integer that
    // address_v4 takes.
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        addr.emplace(boost::asio::ip::address_v4(ntohl(v4.s_addr)), static_cast<std::uint16_t>(port_value));
    } else if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        boost::asio::ip::address_v6::bytes_type b;
        std::memcpy(b.data(), &v6, 16);
        addr.emplace(boost::asio::ip::address_v6(b), static_cast<std::uint16_t>(port_value));
    }
    // A literal that parses but names an unusable address yields no peer, the same as an
    // unparsable one.
    if (addr && !is_dialable_peer(*addr)) addr.reset();
    return addr;
}

Result<AnnounceResponse> parse_tracker_response(std::string_view body) {
    QF_TRY(BencodeDecoded decoded, bencode_decode(body, 0));
    const BencodeValue& reply = decoded.value;
    // A reply that is not a dictionary tells nothing; reading it as a success with no peers would
    // hide a broken tracker behind "working".
    if (reply.dict() == nullptr) return fail("tracker reply is not a bencoded dictionary");
    AnnounceResponse out;
    // 1800 seconds stays the interval unless the reply carries a valid non-negative "interval".
    out.interval = 1800;
    // The failure check comes before any peers are read, so a reply with both fails; a non-string
    // reason shows as "?".
    if (const BencodeValue* reason = dict_get(reply, "failure reason")) {
        return fail("tracker: " + (reason->bytes() ? utf8_lossy(*reason->bytes()) : std::string("?")));
    }
    if (const BencodeValue* peers = dict_get(reply, "peers")) {
        // In the list form the cap counts kept peers, so rejected entries do not use up room.
        if (const BencodeList* list = peers->list()) {
            for (const auto& entry : *list) {
                if (out.peers.size() >= MAX_REPLY_PEERS) break;
                if (auto addr = peer_from_dict(entry)) out.peers.push_back(*addr);
            }
        } else if (const std::string* compact = peers->bytes()) {
            out.peers = parse_compact_peers(*compact);
        }
    }
    if (const BencodeValue* peers6 = dict_get(reply, "peers6"); peers6 != nullptr && peers6->bytes() != nullptr) {
        // IPv6 peers get only the room the IPv4 ones left: after 1990 IPv4 peers, at most 10 IPv6.
        // Both earlier paths stop at the cap, so the subtraction cannot wrap.
        for (const auto& addr : parse_compact_peers6(*peers6->bytes(), MAX_REPLY_PEERS - out.peers.size())) {
            out.peers.push_back(addr);
        }
    }
    if (const auto interval = non_negative(dict_get(reply, "interval"))) out.interval = *interval;
    out.min_interval = non_negative(dict_get(reply, "min interval"));
    out.complete = non_negative(dict_get(reply, "complete"));
    out.incomplete = non_negative(dict_get(reply, "incomplete"));
    return out;
}

Result<AnnounceResponse> read_http_tracker_reply(std::string_view data) {
    // The header ends at the first blank line; a response without one has no body to read.
    const std::size_t end = data.find("\r\n\r\n");
    if (end == std::string_view::npos) return fail("malformed HTTP response");
    const std::string header = utf8_lossy(data.substr(0, end));
    const std::string_view body = data.substr(end + 4);

    // The status line is the header up to its first LF, minus a trailing CR; a header with only
    // one line is used whole.
    std::string_view status_line = header;
    if (const std::size_t lf = status_line.find('\n'); lf != std::string_view::npos) {
        status_line = status_line.substr(0, lf);
        if (!status_line.empty() && status_line.back() == '\r') status_line.remove_suffix(1);
    }
    const auto pieces = split_unicode_whitespace(status_line);
    // Only an exact second token "200" is accepted; "HTTP/1.1 204 No Content" fails, and its
    // status line goes into the message.
    if (pieces.size() < 2 || pieces[1] != "200") return fail("tracker HTTP status: " + std::string(status_line));

    // ASCII lower-casing makes the header search case-insensitive, so "Transfer-Encoding: Chunked"
    // also matches.
    std::string lower = header;
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (lower.find("transfer-encoding: chunked") != std::string::npos) {
        return fail("tracker used chunked encoding (unsupported)");
    }
    return parse_tracker_response(body);
}

std::string build_announce_url(std::string_view tracker_url, const AnnounceRequest& request) {
    // The parameters belong to the query, so they go before a fragment, where a plain
    // concatenation would put them.
    std::string_view base = tracker_url;
    std::string_view fragment;
    if (const std::size_t hash = base.find('#'); hash != std::string_view::npos) {
        fragment = base.substr(hash);
        base = base.substr(0, hash);
    }
    std::string out(base);
    out += base.find('?') != std::string_view::npos ? "&" : "?";
    out += "info_hash=";
    out += percent_encode_bytes(as_chars(request.info_hash));
    out += "&peer_id=";
    out += percent_encode_bytes(as_chars(request.peer_id));
    out += "&port=" + std::to_string(request.port);
    out += "&uploaded=" + std::to_string(request.uploaded);
    out += "&downloaded=" + std::to_string(request.downloaded);
    out += "&left=" + std::to_string(request.left);
    out += "&compact=1";
    if (request.event) out += "&event=" + *request.event;
    out += fragment;
    return out;
}

Awaitable<Result<AnnounceResponse>> http_announce(std::string url, const AnnounceRequest& request) {
    const std::string announce_url = build_announce_url(url, request);
    auto parsed = parse_host_url(announce_url);
    if (!parsed) co_return std::move(parsed).take_error();
    if (parsed->host.empty()) co_return fail("tracker URL has no host");
    // Without an explicit port the request goes to 80.
    const std::uint16_t port = parsed->port.value_or(80);
    // The request target is rebuilt from the parsed path and query only.
    std::string target = parsed->path;
    if (parsed->query) target += "?" + *parsed->query;
    // HTTP/1.0 with Connection: close makes the server end the body by closing, which is what
    // http_exchange reads until.
    std::string text = "GET " + target + " HTTP/1.0\r\n";
    text += "Host: " + parsed->host + "\r\n";
    text += "User-Agent: " + std::string(USER_AGENT) + "\r\n";
    text += "Connection: close\r\n\r\n";

    // The timeout covers resolution, connect, write and the whole read together, not each step
    // separately.
    auto data = co_await with_timeout(http_exchange(parsed->host, parsed->ip, port, std::move(text)),
                                      HTTP_TRACKER_TIMEOUT);
    if (!data) co_return fail("tracker timed out");
    if (!*data) co_return std::move(*data).take_error();
    co_return read_http_tracker_reply(**data);
}

Awaitable<Result<AnnounceResponse>> announce(std::string url, const AnnounceRequest& request) {
    if (url.starts_with("http://")) co_return co_await http_announce(std::move(url), request);
    if (url.starts_with("udp://")) co_return co_await udp_announce(std::move(url), request);
    // The message shows the text before the first colon; with no colon, substr(0, npos) shows the
    // whole URL.
    const std::size_t colon = url.find(':');
    co_return fail("unsupported tracker scheme (" + url.substr(0, colon) + ")");
}

}  // namespace qf

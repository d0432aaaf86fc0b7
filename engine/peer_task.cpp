/*
 * Runs one peer connection from its first byte to its clean-up. An outgoing peer is dialled and
 * handshaken here, while an incoming one arrives with its stream and handshake already taken.
 * Either way the peer is checked against the torrent's info hash and our peer id, recorded in the
 * swarm, and sent our extension handshake when it supports one. Without metainfo, the same
 * connection fetches the metadata and keeps what the peer says while the torrent checks its files,
 * then runs the session. peer_task turns unexpected exceptions into errors, waits for the piece
 * jobs, and undoes the session's marks only while its run is current.
 */
#include "engine/peer_task.hpp"

#include <algorithm>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include "common/os_error.hpp"
#include "engine/client_name.hpp"
#include "engine/extension_handshake.hpp"
#include "engine/metadata.hpp"
#include "engine/peer_io.hpp"
#include "engine/peer_session.hpp"

namespace qf {

namespace {

// The length byte 19 and the 19-character name make 20 bytes, which is why parse_handshake finds
// the reserved bytes at offset 20.
constexpr std::string_view PROTOCOL = "\x13"
                                      "BitTorrent protocol";
// Byte 5 set to 0x10 is the bit supports_extension_protocol tests, so our handshake announces the
// extension protocol.
constexpr std::array<std::uint8_t, 8> OUR_RESERVED = {0, 0, 0, 0, 0, 0x10, 0, 0};

// Opens the connection and exchanges handshakes; the peer's handshake, or the failure's text.
Awaitable<Result<Handshake>> dial(TcpSocket& socket, const SocketAddr& addr, const InfoHash& info_hash,
                                  const PeerId& our_peer_id) {
    // Failures arrive as error codes rather than exceptions, so each step turns them into failure
    // text and rethrows only aborts, through throw_if_aborted.
    auto token = asio::as_tuple(asio::use_awaitable);

    auto connected = co_await with_timeout(socket.async_connect(addr, token), CONNECT_TIMEOUT);
    if (!connected) co_return fail("connect timed out");
    if (auto [ec] = *connected; ec) {
        throw_if_aborted(ec);
        co_return fail(error_code_text(ec));
    }

    const std::string ours = encode_handshake(info_hash, our_peer_id);
    if (auto [ec, n] = co_await asio::async_write(socket, asio::buffer(ours), token); ec) {
        throw_if_aborted(ec);
        co_return fail(error_code_text(ec));
    }

    // Exactly 68 bytes, so that nothing the peer sends after its handshake is taken here.
    std::array<char, HANDSHAKE_LENGTH> theirs{};
    // A read that ends before all 68 bytes arrive is an error, reported as "early eof" when the
    // peer closed.
    auto read = co_await with_timeout(asio::async_read(socket, asio::buffer(theirs), token), HANDSHAKE_TIMEOUT);
    if (!read) co_return fail("handshake timed out");
    if (auto [ec, n] = *read; ec) {
        throw_if_aborted(ec);
        co_return fail(ec == asio::error::eof ? std::string("early eof") : error_code_text(ec));
    }
    co_return parse_handshake(std::string_view(theirs.data(), theirs.size()));
}

// After a metadata fetch: until the torrent has checked its files, the torrent's metadata then, or
// nothing when the torrent failed. What the peer says meanwhile is kept for the session.
Awaitable<Result<std::shared_ptr<const Metainfo>>> wait_for_check(PeerReader& reader, const SharedTorrent& torrent,
                                                                  PeerSession& session) {
    using namespace asio::experimental::awaitable_operators;
    // The listener wakes this loop whenever the torrent reports news, so a finished check or a
    // failure is seen without waiting for the peer to send something.
    Wakeup news(co_await asio::this_coro::executor);
    PieceListener listener(torrent, [&news] { news.notify(); });
    for (;;) {
        {
            std::lock_guard lk(torrent->mutex);
            // A failed torrent yields a null pointer, which connect_peer turns into a false
            // result, an end without error.
            if (torrent->status.kind == TorrentStatus::Error) co_return std::shared_ptr<const Metainfo>();
            if (torrent->checked && torrent->metainfo) co_return torrent->metainfo;
        }
        // Reading races the wakeup and METADATA_READ_WAIT; index 1 means the wait won, and the
        // loop goes back to look at the torrent again.
        auto got = co_await (read_message(reader, MAX_MESSAGE_LENGTH) ||
                             news.wait_until(ScaledClock::now() + METADATA_READ_WAIT));
        if (got.index() == 1) continue;
        auto& msg = std::get<0>(got);
        if (!msg) co_return std::move(msg).take_error();
        if (const auto* ext = msg->get_if<PeerMessage::Extended>()) {
            // Only a later extension handshake matters here; it may change the peer's ut_metadata
            // id and reqq, and one that does not parse leaves both as they were.
            if (ext->id != EXTENDED_HANDSHAKE_ID) continue;
            if (auto h = parse_extension_handshake(ext->payload)) {
                session.peer_ut_metadata = h->ut_metadata;
                session.peer_reqq = h->reqq;
            }
            continue;
        }
        keep_early_message(session, *msg);
    }
}

}  // namespace

std::string encode_handshake(const InfoHash& info_hash, const PeerId& our_peer_id) {
    std::string out;
    out.reserve(HANDSHAKE_LENGTH);
    out.append(PROTOCOL);
    out.append(reinterpret_cast<const char*>(OUR_RESERVED.data()), OUR_RESERVED.size());
    out.append(reinterpret_cast<const char*>(info_hash.data()), info_hash.size());
    out.append(reinterpret_cast<const char*>(our_peer_id.data()), our_peer_id.size());
    return out;
}

Result<Handshake> parse_handshake(std::string_view bytes) {
    // Any other length, or a start other than the 20-byte protocol string, is rejected before any
    // field is copied.
    if (bytes.size() != HANDSHAKE_LENGTH || bytes.substr(0, PROTOCOL.size()) != PROTOCOL) {
        return fail("Invalid handshake protocol identifier");
    }
    Handshake h;
    // The fields follow without gaps: 20 + 8 reserved + 20 info hash + 20 peer id = 68 bytes.
    std::memcpy(h.reserved.data(), bytes.data() + 20, 8);
    std::memcpy(h.info_hash.data(), bytes.data() + 28, 20);
    std::memcpy(h.peer_id.data(), bytes.data() + 48, 20);
    return h;
}

bool supports_extension_protocol(const Handshake& h) { return (h.reserved[5] & 0x10) != 0; }

bool dialable_peer_address(const SocketAddr& addr) {
    if (addr.port() == 0) return false;
    auto ip = addr.address();
    if (ip.is_v6() && ip.to_v6().is_v4_mapped()) ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
    if (ip.is_unspecified() || ip.is_multicast()) return false;
    return !(ip.is_v4() && ip.to_v4() == asio::ip::address_v4::broadcast());
}

bool own_listen_address(const SocketAddr& addr, std::uint16_t listen_port) {
    if (addr.port() != listen_port) return false;
    auto ip = addr.address();
    if (ip.is_v6() && ip.to_v6().is_v4_mapped()) ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
    // Loopback or unspecified on our port is taken as ours without looking at the interfaces.
    if (ip.is_loopback() || ip.is_unspecified()) return true;
    ifaddrs* all = nullptr;
    // When the interfaces cannot be listed, the address counts as not ours.
    if (::getifaddrs(&all) != 0) return false;
    bool ours = false;
    for (const ifaddrs* i = all; i != nullptr && !ours; i = i->ifa_next) {
        if (i->ifa_addr == nullptr) continue;
        if (i->ifa_addr->sa_family == AF_INET && ip.is_v4()) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
            // The interface address is in network order, while to_uint gives host order, hence
            // ntohl.
            ours = ip.to_v4().to_uint() == ntohl(in->sin_addr.s_addr);
        } else if (i->ifa_addr->sa_family == AF_INET6 && ip.is_v6()) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
            const auto bytes = ip.to_v6().to_bytes();
            ours = std::memcmp(bytes.data(), &in6->sin6_addr, bytes.size()) == 0;
        }
    }
    ::freeifaddrs(all);
    return ours;
}

std::string socket_addr_text(const SocketAddr& addr) {
    const std::string port = std::to_string(addr.port());
    // IPv6 text gets brackets so the colon before the port cannot be read as part of the address.
    if (addr.address().is_v6()) return "[" + addr.address().to_string() + "]:" + port;
    return addr.address().to_string() + ":" + port;
}

SocketAddr peer_source_addr(const PeerSource& source) {
    if (const auto* incoming = std::get_if<IncomingPeer>(&source)) return incoming->addr;
    return std::get<SocketAddr>(source);
}

Awaitable<Result<bool>> connect_peer(PeerSource source, PeerSession& session, SharedTorrent torrent,
                                     PeerId our_peer_id) {
    const SocketAddr addr = peer_source_addr(source);
    InfoHash info_hash{};
    std::shared_ptr<const Metainfo> metainfo;
    {
        // Copied under the lock; a null metainfo means only the info hash is known, and the
        // metadata must come from peers.
        std::lock_guard lk(torrent->mutex);
        info_hash = torrent->info_hash;
        metainfo = torrent->metainfo;
    }

    std::optional<TcpSocket> socket;
    Handshake peer;
    if (auto* incoming = std::get_if<IncomingPeer>(&source)) {
        socket.emplace(std::move(incoming->stream));
        peer = incoming->handshake;
    } else {
        // Only outgoing addresses are screened; an incoming connection is already open.
        if (!dialable_peer_address(addr)) co_return fail("not a peer address (port 0, unspecified, broadcast or multicast)");
        socket.emplace(co_await asio::this_coro::executor);
        auto got = co_await dial(*socket, addr, info_hash, our_peer_id);
        if (!got) co_return std::move(got).take_error();
        peer = *got;
    }

    // Incoming handshakes are checked here too, since they arrive already parsed.
    if (peer.info_hash != info_hash) co_return fail("peer answered for a different torrent");
    if (peer.peer_id == our_peer_id) co_return fail("connected to ourselves");
    {
        std::lock_guard lk(torrent->mutex);
        torrent->peers.update(addr, [&](PeerEntry& e) {
            e.client = client_name_from_peer_id(peer.peer_id);
            e.listed = true;
        });
    }

    boost::system::error_code ec;
    // Nagle's algorithm is turned off, so small control messages are not held back waiting for
    // more data.
    socket->set_option(asio::ip::tcp::no_delay(true), ec);
    if (ec) co_return fail(error_code_text(ec));
    auto [reader, writer] = split_connection(std::move(*socket));

    if (supports_extension_protocol(peer)) {
        // Our metadata size is advertised only when we have the metadata to serve.
        const auto size = metainfo ? std::optional<std::uint64_t>(metainfo->info_bytes.size()) : std::nullopt;
        PeerMessage ours = PeerMessage::Extended{EXTENDED_HANDSHAKE_ID, extension_handshake_payload(size)};
        auto sent = co_await send_message(writer, std::move(ours));
        if (!sent) co_return std::move(sent).take_error();
    } else if (!metainfo) {
        co_return fail("peer lacks the extension protocol needed for magnet metadata");
    }

    if (!metainfo) {
        auto fetched = co_await fetch_metadata(reader, writer, torrent, info_hash, session);
        // An error, or a false result meaning the fetch ended without needing this connection, is
        // passed on unchanged.
        if (!fetched || !*fetched) co_return fetched;
        // The same connection goes on into the session once the torrent has checked its files.
        auto checked = co_await wait_for_check(reader, torrent, session);
        if (!checked) co_return std::move(checked).take_error();
        if (!*checked) co_return false;
        metainfo = std::move(*checked);
    }
    co_return co_await peer_session(addr, session, torrent, std::move(metainfo), reader, writer);
}

Awaitable<void> peer_task(PeerSource source, SharedTorrent torrent, PeerId our_peer_id, std::uint64_t run) {
    const SocketAddr addr = peer_source_addr(source);
    {
        std::lock_guard lk(torrent->mutex);
        // A task that starts after its run leaves everything to whoever ended that run.
        if (torrent->run != run) co_return;
    }
    PeerSession session;
    // Stays false on success; only a failure fills in last_peer_error below.
    Result<bool> result = false;
    try {
        result = co_await connect_peer(std::move(source), session, torrent, our_peer_id);
    } catch (...) {
        // An abort unwinds; anything else ends this connection like any failure, so that its
        // entry does not stay behind.
        if (is_cancellation(std::current_exception())) throw;
        // The exception is rethrown only to read its message.
        try {
            throw;
        } catch (const std::exception& e) {
            result = fail(e.what());
        } catch (...) {
            result = fail("connection task failed");
        }
    }

    // Pieces handed to jobs are verified and written (or rejected) before the marks go.
    co_await session.completion_jobs.wait_all();

    {
        std::lock_guard lk(torrent->mutex);
        Torrent& t = *torrent;
        // After a pause or a resume, the swarm and the marks belong to a newer run, and this entry
        // may have been entered again by another task.
        if (t.run != run) co_return;
        undo_session_marks(t, session);
        t.peers.erase(addr);
        if (!result) t.last_peer_error = socket_addr_text(addr) + ": " + result.error();
    }
}

}  // namespace qf

// Scripted peers for engine tests: the far end of one connection, played by a test coroutine over
// a real loopback socket, with helpers for the handshakes and a metadata seeder.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "engine/bencode.hpp"
#include "engine/extension_handshake.hpp"
#include "engine/metadata.hpp"
#include "engine/peer_io.hpp"
#include "engine/peer_task.hpp"
#include "engine/wire.hpp"

namespace qf::test {

// Reserved bytes of a handshake: with or without the extension protocol bit.
inline std::array<std::uint8_t, 8> reserved_bytes(bool extensions) {
    std::array<std::uint8_t, 8> r{};
    if (extensions) r[5] = 0x10;
    return r;
}

inline std::string handshake_bytes(const InfoHash& info_hash, const PeerId& peer_id, bool extensions = true) {
    std::string out = encode_handshake(info_hash, peer_id);
    out[25] = static_cast<char>(reserved_bytes(extensions)[5]);
    return out;
}

inline PeerId peer_id_of(std::string_view text) {
    PeerId id{};
    for (std::size_t i = 0; i < id.size() && i < text.size(); ++i) id[i] = static_cast<std::uint8_t>(text[i]);
    return id;
}

// Extension handshake payload as a peer would send it.
inline std::string peer_extension_handshake(std::optional<std::int64_t> ut_metadata,
                                            std::optional<std::int64_t> metadata_size,
                                            std::optional<std::int64_t> reqq = std::nullopt) {
    BencodeDict d;
    BencodeDict m;
    if (ut_metadata) m.emplace("ut_metadata", *ut_metadata);
    d.emplace("m", std::move(m));
    if (metadata_size) d.emplace("metadata_size", *metadata_size);
    if (reqq) d.emplace("reqq", *reqq);
    return bencode_encode(d);
}

// A ut_metadata message payload: the dictionary, then `trailing` (the piece data of a data message).
inline std::string ut_metadata_message(std::int64_t msg_type, BencodeValue piece,
                                       std::optional<std::int64_t> total_size = std::nullopt,
                                       std::string_view trailing = {}) {
    BencodeDict d;
    d.emplace("msg_type", msg_type);
    d.emplace("piece", std::move(piece));
    if (total_size) d.emplace("total_size", *total_size);
    return bencode_encode(d) + std::string(trailing);
}

// The data message for piece `p` of `info`.
inline std::string metadata_data_message(const std::string& info, std::uint64_t p) {
    return ut_metadata_message(1, static_cast<std::int64_t>(p), static_cast<std::int64_t>(info.size()),
                               std::string_view(info).substr(p * METADATA_PIECE_SIZE, METADATA_PIECE_SIZE));
}

// The piece a ut_metadata request asks for, when `payload` is one.
inline std::optional<std::int64_t> requested_piece(std::string_view payload) {
    auto d = bencode_decode(payload);
    if (!d) return std::nullopt;
    const BencodeValue* type = dict_get(d->value, "msg_type");
    const BencodeValue* piece = dict_get(d->value, "piece");
    if (!type || !piece || !type->integer() || *type->integer() != 0 || !piece->integer()) return std::nullopt;
    return *piece->integer();
}

// One end of a connection, played by a test.
//
// Build messages in a named variable before sending them (see "g++ 12 and co_await temporaries" in
// async/runtime.hpp).
class FakePeer {
public:
    explicit FakePeer(asio::ip::tcp::socket socket) {
        auto [r, w] = split_connection(std::move(socket));
        reader_.emplace(std::move(r));
        writer_.emplace(std::move(w));
    }

    PeerReader& reader() { return *reader_; }
    PeerWriter& writer() { return *writer_; }

    Awaitable<Result<std::string>> read_bytes(std::size_t n) {
        if (ended_) co_return fail(*ended_);
        auto bytes = co_await reader_->read_exact(n);
        if (!bytes) ended_ = bytes.error();
        co_return bytes;
    }
    Awaitable<Result<Handshake>> read_handshake() {
        auto bytes = co_await read_bytes(HANDSHAKE_LENGTH);
        if (!bytes) co_return std::move(bytes).take_error();
        co_return parse_handshake(*bytes);
    }
    // Sends report only whether they succeeded: a script that goes on after a failed send finds
    // out at its next read.
    Awaitable<bool> send_raw(std::string bytes) { co_return (co_await writer_->write_all(bytes)).ok(); }
    Awaitable<bool> send_handshake(const InfoHash& info_hash, const PeerId& peer_id, bool extensions = true) {
        return send_raw(handshake_bytes(info_hash, peer_id, extensions));
    }
    Awaitable<bool> send(PeerMessage m) { return send_raw(encode_message(m)); }
    Awaitable<bool> send_extended(std::uint8_t id, std::string payload) {
        return send(PeerMessage::Extended{id, std::move(payload)});
    }
    // The next message, keep-alives included; allows frames up to the wire limit. Once reading has
    // failed, its error again without reading: the socket is not read after its end, because Asio
    // (1.81, epoll) can leave a third read after end-of-file waiting forever.
    Awaitable<Result<PeerMessage>> next() {
        if (ended_) co_return fail(*ended_);
        auto m = co_await read_message(*reader_, MAX_MESSAGE_LENGTH);
        if (!m) ended_ = m.error();
        co_return m;
    }
    // The next Extended message, skipping all others.
    Awaitable<Result<PeerMessage::Extended>> next_extended() {
        for (;;) {
            auto m = co_await next();
            if (!m) co_return std::move(m).take_error();
            if (auto* e = m->get_if<PeerMessage::Extended>()) co_return std::move(*e);
        }
    }
    // Reads until the other side closes; the error that ended reading ("early eof" for a close).
    Awaitable<std::string> drain() {
        for (;;) {
            auto m = co_await next();
            if (!m) co_return m.error();
        }
    }
    void close() {
        reader_.reset();
        writer_.reset();
    }

private:
    std::optional<PeerReader> reader_;
    std::optional<PeerWriter> writer_;
    std::optional<std::string> ended_;
};

// A listening socket on 127.0.0.1 whose connections become fake peers.
class FakePeerListener {
public:
    explicit FakePeerListener(asio::any_io_executor ex)
        : acceptor_(ex, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {}
    SocketAddr addr() const { return acceptor_.local_endpoint(); }
    Awaitable<FakePeer> accept() { co_return FakePeer(co_await acceptor_.async_accept(asio::use_awaitable)); }

private:
    asio::ip::tcp::acceptor acceptor_;
};

inline Awaitable<FakePeer> dial_fake_peer(SocketAddr addr) {
    asio::ip::tcp::socket s(co_await asio::this_coro::executor);
    co_await s.async_connect(addr, asio::use_awaitable);
    co_return FakePeer(std::move(s));
}

// How a fake metadata seeder behaves.
struct MetadataSeedScript {
    std::int64_t advertised_size = -1;  // -1: the size of the info dictionary
    std::uint8_t ut_metadata = 3;       // the id the fake advertises
    // Decides per requested piece: the payload to answer with (under our id 1), or nothing to stay silent.
    std::function<std::optional<std::string>(std::int64_t piece)> answer;
    // Every piece index requested, in order.
    std::vector<std::int64_t>* requests = nullptr;
};

// Plays a peer that has `info` and serves it over ut_metadata, after sending its extension handshake,
// until the connection ends. Returns the error that ended reading.
inline Awaitable<std::string> seed_metadata(FakePeer& peer, const std::string& info, MetadataSeedScript script = {}) {
    const std::int64_t size = script.advertised_size < 0 ? static_cast<std::int64_t>(info.size()) : script.advertised_size;
    if (!co_await peer.send_extended(0, peer_extension_handshake(script.ut_metadata, size))) co_return "send failed";
    for (;;) {
        auto m = co_await peer.next_extended();
        if (!m) co_return m.error();
        if (m->id != script.ut_metadata) continue;
        auto piece = requested_piece(m->payload);
        if (!piece) continue;
        if (script.requests) script.requests->push_back(*piece);
        std::optional<std::string> answer;
        if (script.answer) {
            answer = script.answer(*piece);
        } else {
            answer = metadata_data_message(info, static_cast<std::uint64_t>(*piece));
        }
        if (!answer) continue;
        if (!co_await peer.send_extended(OUR_UT_METADATA_ID, std::move(*answer))) co_return "send failed";
    }
}

}  // namespace qf::test

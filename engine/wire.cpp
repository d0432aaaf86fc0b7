/*
 * Builds and reads BitTorrent peer messages, each framed as a four-byte big-endian length, a
 * one-byte id and the payload. encode_message dispatches on the PeerMessage variant to Encoder,
 * which uses frame or the append_* helpers. decode_message_body takes a body whose length prefix
 * has already been read and checked with check_message_length. random_u64 hands out numbers from a
 * per-thread buffer that fill_random refills.
 */
#include "engine/wire.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <openssl/rand.h>

namespace qf {

// Reads the first four bytes big-endian; b must hold at least four bytes, which the size checks of
// the callers below ensure.
std::uint32_t be_u32(std::string_view b) {
    const auto u = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(b[i])); };
    return (u(0) << 24) | (u(1) << 16) | (u(2) << 8) | u(3);
}

// The most significant byte is written first: 0x01020304 appends the bytes 01 02 03 04.
void append_be_u32(std::string& out, std::uint32_t v) {
    const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
    out.append(b, 4);
}

std::string be_u32_bytes(std::uint32_t v) {
    std::string out;
    append_be_u32(out, v);
    return out;
}

void append_request_frame(std::string& out, std::uint32_t index, std::uint32_t begin, std::uint32_t length) {
    // 13 counts the id byte plus four bytes each for index, begin and length, so the whole frame
    // is 17 bytes.
    append_be_u32(out, 13);
    out.push_back(static_cast<char>(MessageId::Request));
    append_be_u32(out, index);
    append_be_u32(out, begin);
    append_be_u32(out, length);
}

void append_piece_header(std::string& out, std::uint32_t index, std::uint32_t begin, std::uint32_t length) {
    // Only the header is written, but the prefix already counts the block the caller appends after
    // it: a 16384-byte block gives 16393.
    append_be_u32(out, 9 + length);
    out.push_back(static_cast<char>(MessageId::Piece));
    append_be_u32(out, index);
    append_be_u32(out, begin);
}

std::string frame(std::uint8_t id, std::initializer_list<std::string_view> parts) {
    // total starts at 1 for the id byte and leaves out the four-byte prefix itself, so a Have
    // frame carries length 5.
    std::size_t total = 1;
    for (auto p : parts) total += p.size();
    std::string out;
    out.reserve(4 + total);
    out += be_u32_bytes(static_cast<std::uint32_t>(total));
    out += static_cast<char>(id);
    for (auto p : parts) out += p;
    return out;
}

namespace {

constexpr std::uint8_t id_of(MessageId id) { return static_cast<std::uint8_t>(id); }

// One overload per PeerMessage alternative, each returning a complete frame with its length
// prefix.
struct Encoder {
    // A keep-alive is a length of 0 with no id byte.
    std::string operator()(const PeerMessage::KeepAlive&) const { return std::string(4, '\0'); }
    std::string operator()(const PeerMessage::Choke&) const { return frame(id_of(MessageId::Choke), {}); }
    std::string operator()(const PeerMessage::Unchoke&) const { return frame(id_of(MessageId::Unchoke), {}); }
    std::string operator()(const PeerMessage::Interested&) const {
        return frame(id_of(MessageId::Interested), {});
    }
    std::string operator()(const PeerMessage::NotInterested&) const {
        return frame(id_of(MessageId::NotInterested), {});
    }
    std::string operator()(const PeerMessage::Have& m) const {
        return frame(id_of(MessageId::Have), {be_u32_bytes(m.index)});
    }
    std::string operator()(const PeerMessage::Bitfield& m) const { return frame(id_of(MessageId::Bitfield), {m.bits}); }
    std::string operator()(const PeerMessage::Request& m) const {
        std::string out;
        append_request_frame(out, m.index, m.begin, m.length);
        return out;
    }
    std::string operator()(const PeerMessage::Piece& m) const {
        std::string out;
        out.reserve(13 + m.data.size());
        append_piece_header(out, m.index, m.begin, static_cast<std::uint32_t>(m.data.size()));
        out += m.data;
        return out;
    }
    std::string operator()(const PeerMessage::Cancel& m) const {
        return frame(id_of(MessageId::Cancel), {be_u32_bytes(m.index), be_u32_bytes(m.begin), be_u32_bytes(m.length)});
    }
    // The extension's own one-byte id follows the Extended message id, and the payload follows
    // that.
    std::string operator()(const PeerMessage::Extended& m) const {
        const char ext = static_cast<char>(m.id);
        return frame(id_of(MessageId::Extended), {std::string_view(&ext, 1), m.payload});
    }
    // Unknown keeps its raw id, so an unrecognised message decoded below encodes back to the same
    // bytes.
    std::string operator()(const PeerMessage::Unknown& m) const { return frame(m.id, {m.payload}); }
};

Error malformed(std::string_view name, std::size_t payload_length) {
    return fail("Malformed " + std::string(name) + " message (" + std::to_string(payload_length) + " byte payload)");
}

}  // namespace

std::string encode_message(const PeerMessage& msg) { return std::visit(Encoder{}, msg.value); }

// Only a length above max_length fails; a length equal to it is accepted.
Result<void> check_message_length(std::uint32_t length, std::uint32_t max_length) {
    if (length > max_length) {
        return fail("message length " + std::to_string(length) + " exceeds limit " + std::to_string(max_length));
    }
    return {};
}

Result<PeerMessage> decode_message_body(std::string_view body) {
    // A body of zero bytes is a keep-alive, the only message without an id.
    if (body.empty()) return PeerMessage(PeerMessage::KeepAlive{});
    const auto id = static_cast<std::uint8_t>(body[0]);
    const std::string_view p = body.substr(1);
    const auto bare = [&](std::string_view name, PeerMessage m) -> Result<PeerMessage> {
        // A message that takes no payload fails if any payload bytes are present.
        if (!p.empty()) return malformed(name, p.size());
        return m;
    };
    switch (id) {
        case id_of(MessageId::Choke):
            return bare("Choke", PeerMessage::Choke{});
        case id_of(MessageId::Unchoke):
            return bare("Unchoke", PeerMessage::Unchoke{});
        case id_of(MessageId::Interested):
            return bare("Interested", PeerMessage::Interested{});
        case id_of(MessageId::NotInterested):
            return bare("NotInterested", PeerMessage::NotInterested{});
        case id_of(MessageId::Have):
            if (p.size() != 4) return malformed("Have", p.size());
            return PeerMessage(PeerMessage::Have{be_u32(p)});
        case id_of(MessageId::Bitfield):
            // Any payload length is accepted here; nothing checks it against a piece count.
            return PeerMessage(PeerMessage::Bitfield{std::string(p)});
        case id_of(MessageId::Request):
        case id_of(MessageId::Cancel): {
            // Request and Cancel share the 12-byte layout and differ only in their id.
            if (p.size() != 12) return malformed("Request/Cancel", p.size());
            const std::uint32_t index = be_u32(p), begin = be_u32(p.substr(4)), length = be_u32(p.substr(8));
            if (id == id_of(MessageId::Request)) return PeerMessage(PeerMessage::Request{index, begin, length});
            return PeerMessage(PeerMessage::Cancel{index, begin, length});
        }
        case id_of(MessageId::Piece):
            // Index and begin are required; a block of zero bytes is accepted.
            if (p.size() < 8) return fail("Malformed Piece message");
            return PeerMessage(PeerMessage::Piece{be_u32(p), be_u32(p.substr(4)), std::string(p.substr(8))});
        case id_of(MessageId::Extended):
            if (p.empty()) return fail("Empty extension message");
            return PeerMessage(PeerMessage::Extended{static_cast<std::uint8_t>(p[0]), std::string(p.substr(1))});
        default:
            // Unrecognised ids are kept instead of failing the message.
            return PeerMessage(PeerMessage::Unknown{id, std::string(p)});
    }
}

namespace {

// Fills b from the OpenSSL generator, or from the kernel when OpenSSL cannot seed itself.
void fill_random(unsigned char* b, std::size_t size) {
    // If OpenSSL fails, the whole buffer is filled from getrandom, looping over partial reads and
    // retrying on EINTR; any other error aborts the process, since no random bytes can be had.
    if (RAND_bytes(b, static_cast<int>(size)) != 1) {
        std::size_t got = 0;
        while (got < size) {
            const ssize_t n = getrandom(b + got, size - got, 0);
            if (n > 0) {
                got += static_cast<std::size_t>(n);
            } else if (n < 0 && errno != EINTR) {
                std::fputs("fatal: no operating-system random source\n", stderr);
                std::abort();
            }
        }
    }
}

}  // namespace

// OpenSSL 3 keeps a DRBG per thread, chained to a primary DRBG that is seeded from the operating
// system and reseeded from it on a count and time interval; that is exactly the generator wanted
// here. Its output is taken 256 bytes at a time into a buffer of the calling thread: every call of
// RAND_bytes costs a system call (its fork check), and piece selection draws once per piece.
std::uint64_t random_u64() {
    constexpr std::size_t BUFFERED = 32;
    thread_local std::array<unsigned char, BUFFERED * 8> pool{};
    // used starts at BUFFERED, so the first call on each thread fills the pool.
    thread_local std::size_t used = BUFFERED;
    if (used == BUFFERED) {
        fill_random(pool.data(), pool.size());
        used = 0;
    }
    // Each call takes eight bytes and reads them big-endian; 32 calls use up the pool and the next
    // one refills it.
    const unsigned char* b = pool.data() + 8 * used++;
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < 8; ++i) v = (v << 8) | b[i];
    return v;
}

}  // namespace qf

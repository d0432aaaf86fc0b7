// Framing and parsing of peer wire messages, and the engine's random numbers.
//
// A frame is a 4-byte big-endian length (id byte + payload), the id byte, then the payload; a length
// of 0 is a keep-alive. Reading from a connection lives in engine/peer_io.hpp; this file holds the pure
// codec so that it can be used on any byte buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "common/result.hpp"

namespace qf {

// Every caller reads with this limit; a frame may be exactly this long.
inline constexpr std::uint32_t MAX_MESSAGE_LENGTH = 1048576;

// One peer wire message. The alternatives are listed in wire order of their ids; Unknown keeps any
// id this engine does not interpret, with its payload as it came.
struct PeerMessage {
    struct KeepAlive {
        bool operator==(const KeepAlive&) const = default;
    };
    struct Choke {
        bool operator==(const Choke&) const = default;
    };
    struct Unchoke {
        bool operator==(const Unchoke&) const = default;
    };
    struct Interested {
        bool operator==(const Interested&) const = default;
    };
    struct NotInterested {
        bool operator==(const NotInterested&) const = default;
    };
    struct Have {
        std::uint32_t index = 0;
        bool operator==(const Have&) const = default;
    };
    struct Bitfield {
        std::string bits;
        bool operator==(const Bitfield&) const = default;
    };
    struct Request {
        std::uint32_t index = 0;
        std::uint32_t begin = 0;
        std::uint32_t length = 0;
        bool operator==(const Request&) const = default;
    };
    struct Piece {
        std::uint32_t index = 0;
        std::uint32_t begin = 0;
        std::string data;
        bool operator==(const Piece&) const = default;
    };
    struct Cancel {
        std::uint32_t index = 0;
        std::uint32_t begin = 0;
        std::uint32_t length = 0;
        bool operator==(const Cancel&) const = default;
    };
    struct Extended {
        std::uint8_t id = 0;
        std::string payload;
        bool operator==(const Extended&) const = default;
    };
    struct Unknown {
        std::uint8_t id = 0;
        std::string payload;
        bool operator==(const Unknown&) const = default;
    };

    using Variant = std::variant<KeepAlive, Choke, Unchoke, Interested, NotInterested, Have, Bitfield, Request,
                                 Piece, Cancel, Extended, Unknown>;

    Variant value;

    template <class T>
        requires std::is_constructible_v<Variant, T&&> && (!std::is_same_v<std::decay_t<T>, PeerMessage>)
    PeerMessage(T&& m) : value(std::forward<T>(m)) {}  // NOLINT: implicit, so a message kind converts

    template <class T>
    bool is() const {
        return std::holds_alternative<T>(value);
    }
    template <class T>
    const T* get_if() const {
        return std::get_if<T>(&value);
    }
    template <class T>
    T* get_if() {
        return std::get_if<T>(&value);
    }

    bool operator==(const PeerMessage&) const = default;
};

// Wire ids of the messages that have one.
enum class MessageId : std::uint8_t {
    Choke = 0,
    Unchoke = 1,
    Interested = 2,
    NotInterested = 3,
    Have = 4,
    Bitfield = 5,
    Request = 6,
    Piece = 7,
    Cancel = 8,
    Extended = 20,
};

// Big-endian value of the first 4 bytes of `b` (which must hold at least 4).
std::uint32_t be_u32(std::string_view b);
// The 4 big-endian bytes of `v`.
std::string be_u32_bytes(std::uint32_t v);
// Appends the 4 big-endian bytes of `v` to `out`.
void append_be_u32(std::string& out, std::uint32_t v);

// The length (1 + total of the parts), the id, the parts in order.
std::string frame(std::uint8_t id, std::initializer_list<std::string_view> parts);
// The complete frame of one message.
std::string encode_message(const PeerMessage& msg);
// The frames the data path sends in bulk, appended to `out` without building a message (the same
// bytes as encode_message): a Request, and the 13 bytes that head the Piece frame of a block of
// `length` bytes, which the caller appends right after them.
void append_request_frame(std::string& out, std::uint32_t index, std::uint32_t begin, std::uint32_t length);
void append_piece_header(std::string& out, std::uint32_t index, std::uint32_t begin, std::uint32_t length);

// Parses the L bytes that follow a frame's length (id and payload; empty for a keep-alive). The
// error texts are the ones a reader reports for a malformed message.
Result<PeerMessage> decode_message_body(std::string_view body);

// The limit check on a frame's announced length, before anything is allocated for it.
Result<void> check_message_length(std::uint32_t length, std::uint32_t max_length);

// A random value from the calling thread's cryptographically strong generator, which is seeded
// from the operating system and reseeded from it periodically.
std::uint64_t random_u64();

}  // namespace qf

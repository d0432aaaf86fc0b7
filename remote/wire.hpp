// The relay's messages: one JSON object per websocket text frame, tagged by "t", in both
// directions. The desktop writes auth and send; it acts on challenge, ready and error while it
// logs in and on msg afterwards; the other kinds are read and dropped.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.hpp"

namespace qf::remote {

namespace wire {

struct Challenge {
    std::string nonce;  // hexadecimal
    bool operator==(const Challenge&) const = default;
};
struct Auth {
    std::string key;  // device public key, 64 lower-case hex digits
    std::string sig;  // login signature, 128 lower-case hex digits
    bool operator==(const Auth&) const = default;
};
struct Ready {
    bool operator==(const Ready&) const = default;
};
struct Send {
    std::string to;    // phone key, 64 lower-case hex digits
    std::string blob;  // sealed envelope, padded standard base64
    bool operator==(const Send&) const = default;
};
struct Msg {
    std::string from;
    std::string blob;
    bool operator==(const Msg&) const = default;
};
struct Sent {
    std::string to;
    bool queued = false;
    bool operator==(const Sent&) const = default;
};
struct Presence {
    std::vector<std::string> keys;
    bool operator==(const Presence&) const = default;
};
struct Online {
    std::vector<std::string> keys;
    bool operator==(const Online&) const = default;
};
struct Error {
    std::string msg;  // the relay's reason
    bool operator==(const Error&) const = default;
};

}  // namespace wire

// The variants stand in the order of their tags in the reader's unknown-variant text.
using Wire = std::variant<wire::Challenge, wire::Auth, wire::Ready, wire::Send, wire::Msg, wire::Sent,
                          wire::Presence, wire::Online, wire::Error>;

// Compact JSON: "t" first, then the fields in declared order. Cannot fail.
std::string serialize_wire(const Wire& w);

// One frame's whole text. Failures of the frame's JSON and of the tag end with " at line L column
// C"; failures of the variant's fields carry no place. Nesting is limited to 127 levels, the
// values of members that are ignored included.
Result<Wire> deserialize_wire(std::string_view text);

}  // namespace qf::remote

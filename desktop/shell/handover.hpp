// The message a later launch sends to the running instance: its argument list, its working folder
// and the activation token its launcher gave it. On the wire: a 4-byte big-endian length, then
// that many bytes of JSON {"argv":[...],"cwd":"...","startup_id":"...","activation_token":"..."}.
// The running instance answers one byte, HANDOVER_ACK, once it has taken the message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace qf::shell {

inline constexpr std::size_t MAX_HANDOVER_BYTES = 1024 * 1024;  // the JSON after the length
inline constexpr std::size_t MAX_HANDOVER_ARGS = 4096;
inline constexpr char HANDOVER_ACK = '\x06';

struct Handover {
    std::vector<std::string> argv;  // program path first; UTF-8 only
    std::string cwd;
    std::string startup_id;        // DESKTOP_STARTUP_ID (X11), may be empty
    std::string activation_token;  // XDG_ACTIVATION_TOKEN (Wayland), may be empty

    bool operator==(const Handover&) const = default;
};

// The framed message. Arguments that are not UTF-8 must have been left out by the caller.
// Fails when the message would break the limits above.
Result<std::string> encode_handover(const Handover& h);

// The JSON part: one object with `argv` (array of at most MAX_HANDOVER_ARGS texts) and `cwd`
// (text); the two tokens are optional texts; other keys are ignored.
Result<Handover> decode_handover(std::string_view json);

// Reads one framed message from a stream of bytes as they arrive.
class HandoverReader {
public:
    enum class State { incomplete, complete, failed };
    // Takes more bytes; once complete or failed, further bytes are ignored.
    State feed(std::string_view bytes);
    State state() const { return state_; }
    // The decoded message, once complete.
    const Handover& message() const { return message_; }
    // Why it failed, once failed.
    const std::string& error() const { return error_; }

private:
    State state_ = State::incomplete;
    std::string buffer_;
    std::optional<std::size_t> length_;
    Handover message_;
    std::string error_;
};

}  // namespace qf::shell

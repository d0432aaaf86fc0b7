/*
 * Turns a Handover into a length-prefixed JSON frame and back, and rebuilds one frame from bytes
 * that arrive in pieces. encode_handover refuses non-UTF-8 arguments and oversized messages, while
 * the folder and the tokens are made valid with utf8_lossy. decode_handover checks each member's
 * type and the argument count. HandoverReader reads the 4-byte length, waits for exactly that many
 * bytes and then hands them to decode_handover.
 */
#include "desktop/shell/handover.hpp"

#include "common/json_read.hpp"
#include "common/json_write.hpp"
#include "common/utf8.hpp"

namespace qf::shell {

Result<std::string> encode_handover(const Handover& h) {
    if (h.argv.size() > MAX_HANDOVER_ARGS) return fail("too many arguments");
    for (const auto& a : h.argv) {
        if (!utf8_valid(a)) return fail("an argument is not UTF-8 text");
    }
    json::Writer w;
    w.begin_object().field("argv", h.argv).field("cwd", utf8_lossy(h.cwd));
    w.field("startup_id", utf8_lossy(h.startup_id)).field("activation_token", utf8_lossy(h.activation_token));
    w.end_object();
    const std::string body = w.take();
    // The limit covers the JSON alone; the 4 length bytes come on top, and 1 MiB fits easily in
    // the 32-bit prefix.
    if (body.size() > MAX_HANDOVER_BYTES) return fail("the arguments are longer than 1 MiB");
    std::string out;
    const auto n = static_cast<std::uint32_t>(body.size());
    // Big-endian: a 300-byte body gives the bytes 0, 0, 1, 44.
    out.push_back(static_cast<char>(n >> 24));
    out.push_back(static_cast<char>(n >> 16));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n));
    out += body;
    return out;
}

namespace {

Result<std::string> text_member(const json::Value& root, std::string_view key, bool required) {
    const json::Value* v = root.find(key);
    if (!v) {
        if (required) return fail("missing `" + std::string(key) + "`");
        // An absent optional member reads as an empty text, the same as an empty token on the
        // sending side.
        return std::string();
    }
    const auto* s = v->get_if<std::string>();
    if (!s) return fail("`" + std::string(key) + "` is not a text");
    return *s;
}

}  // namespace

Result<Handover> decode_handover(std::string_view text) {
    if (text.size() > MAX_HANDOVER_BYTES) return fail("message longer than 1 MiB");
    QF_TRY(const json::Value root, json::parse(text));
    if (!root.get_if<json::Object>()) return fail("message is not a JSON object");
    Handover h;
    const json::Value* argv = root.find("argv");
    if (!argv) return fail("missing `argv`");
    const auto* items = argv->get_if<json::Array>();
    if (!items) return fail("`argv` is not an array");
    if (items->size() > MAX_HANDOVER_ARGS) return fail("more than 4096 arguments");
    for (const auto& item : *items) {
        const auto* s = item.get_if<std::string>();
        if (!s) return fail("an argument is not a text");
        h.argv.push_back(*s);
    }
    QF_TRY(h.cwd, text_member(root, "cwd", true));
    QF_TRY(h.startup_id, text_member(root, "startup_id", false));
    QF_TRY(h.activation_token, text_member(root, "activation_token", false));
    return h;
}

HandoverReader::State HandoverReader::feed(std::string_view bytes) {
    // A finished reader stays finished: later bytes do not overwrite its message or its error.
    if (state_ != State::incomplete) return state_;
    buffer_.append(bytes);
    if (!length_) {
        if (buffer_.size() < 4) return state_;
        const auto b = [&](std::size_t i) { return static_cast<std::size_t>(static_cast<unsigned char>(buffer_[i])); };
        // Reads the length the way encode_handover wrote it: the bytes 0, 0, 1, 44 give 300.
        const std::size_t n = b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
        if (n > MAX_HANDOVER_BYTES) {
            error_ = "message longer than 1 MiB";
            buffer_.clear();
            return state_ = State::failed;
        }
        length_ = n;
        buffer_.erase(0, 4);
    }
    if (buffer_.size() < *length_) return state_;
    // One message per connection: any byte past the stated length fails the whole read.
    if (buffer_.size() > *length_) {
        error_ = "bytes after the message";
        buffer_.clear();
        return state_ = State::failed;
    }
    auto decoded = decode_handover(buffer_);
    buffer_.clear();
    if (!decoded) {
        error_ = decoded.error();
        return state_ = State::failed;
    }
    message_ = std::move(decoded).value();
    return state_ = State::complete;
}

}  // namespace qf::shell

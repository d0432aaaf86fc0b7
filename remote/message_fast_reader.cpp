// The fast reader of messages in the form write_message produces: compact, every object's
// keys in the writer's order, the tag first. It walks the bytes once and writes each value
// straight into the Message, without tokens. Anything else it meets (white space inside the
// value, another key order, the array form, a position for a tag, a number of another kind, a
// surrogate escape, invalid UTF-8, a fault of any kind) makes it give up, and parse_message then
// reads the text with the general reader, which accepts every form and words every error.
//
// Whatever it accepts, the general reader reads to the same message: fuzz_message checks that,
// and that every text write_message produces is accepted here.
#include <charconv>
#include <cstring>
#include <tuple>

#include "common/json_chars.hpp"
#include "common/utf8.hpp"
#include "remote/message.hpp"

namespace qf::remote {

namespace {

using json::hex_digit;
using json::is_digit;
using json::is_space;

// A cursor over the text. Every step answers false when the text is not what it expects; the
// cursor is then of no further use.
class Cursor {
public:
    explicit Cursor(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

    void skip_space() {
        while (p_ != end_ && is_space(*p_)) ++p_;
    }
    bool at_end() const { return p_ == end_; }

    // Exactly these bytes.
    bool lit(std::string_view s) {
        if (static_cast<std::size_t>(end_ - p_) < s.size() || std::memcmp(p_, s.data(), s.size()) != 0) return false;
        p_ += s.size();
        return true;
    }

    // Digits only, no leading zero, within 64 bits.
    bool u64(std::uint64_t& out) {
        if (p_ == end_ || !is_digit(*p_)) return false;
        if (*p_ == '0') {
            ++p_;
            out = 0;
            return p_ == end_ || !(is_digit(*p_) || *p_ == '.' || *p_ == 'e' || *p_ == 'E');
        }
        std::uint64_t v = 0;
        while (p_ != end_ && is_digit(*p_)) {
            const auto d = static_cast<std::uint64_t>(*p_ - '0');
            if (v > (UINT64_MAX - d) / 10) return false;
            v = v * 10 + d;
            ++p_;
        }
        if (p_ != end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
        out = v;
        return true;
    }

    bool opt_u64(std::optional<std::uint64_t>& out) {
        if (lit("null")) {
            out.reset();
            return true;
        }
        return u64(out.emplace());
    }

    // A JSON number with a fraction or an exponent (the writer's form of every double), in range.
    bool f64(double& out) {
        const char* start = p_;
        if (p_ != end_ && *p_ == '-') ++p_;
        if (p_ == end_ || !is_digit(*p_)) return false;
        if (*p_ == '0') {
            ++p_;
        } else {
            while (p_ != end_ && is_digit(*p_)) ++p_;
        }
        bool fractional = false;
        if (p_ != end_ && *p_ == '.') {
            fractional = true;
            ++p_;
            if (!digits()) return false;
        }
        if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
            fractional = true;
            ++p_;
            if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            if (!digits()) return false;
        }
        if (!fractional) return false;
        const auto r = std::from_chars(start, p_, out);
        return r.ec == std::errc{} && r.ptr == p_;
    }

    bool boolean(bool& out) {
        if (lit("true")) {
            out = true;
            return true;
        }
        if (lit("false")) {
            out = false;
            return true;
        }
        return false;
    }

    // A string: valid UTF-8 between the escapes; escapes other than those of surrogates.
    bool str(std::string& out) {
        if (p_ == end_ || *p_ != '"') return false;
        ++p_;
        out.clear();
        for (;;) {
            const char* run = p_;
            bool ascii = true;
            while (p_ != end_) {
                const auto c = static_cast<unsigned char>(*p_);
                if (c == '"' || c == '\\' || c < 0x20) break;
                ascii = ascii && c < 0x80;
                ++p_;
            }
            const std::string_view raw(run, static_cast<std::size_t>(p_ - run));
            if (!ascii && utf8_check(raw)) return false;
            out.append(raw);
            if (p_ == end_) return false;
            const char c = *p_++;
            if (c == '"') return true;
            if (c != '\\' || p_ == end_) return false;
            const char e = *p_++;
            if (const int plain = json::simple_escape(e); plain >= 0) {
                out += static_cast<char>(plain);
                continue;
            }
            if (e != 'u' || end_ - p_ < 4) return false;
            char32_t cp = 0;
            for (int k = 0; k < 4; ++k) {
                const int h = hex_digit(*p_++);
                if (h < 0) return false;
                cp = cp * 16 + static_cast<char32_t>(h);
            }
            if (cp >= 0xD800 && cp <= 0xDFFF) return false;  // pairs are left to the general reader
            utf8_append(out, cp);
        }
    }

    bool opt_str(std::optional<std::string>& out) {
        if (lit("null")) {
            out.reset();
            return true;
        }
        return str(out.emplace());
    }

    // [item,item,...] with `item` reading one element into the back of `out`.
    template <class T, class Item>
    bool array(std::vector<T>& out, Item item) {
        if (!lit("[")) return false;
        out.clear();
        if (lit("]")) return true;
        do {
            if (!item(out.emplace_back())) return false;
        } while (lit(","));
        return lit("]");
    }

private:
    bool digits() {  // one or more
        if (p_ == end_ || !is_digit(*p_)) return false;
        while (p_ != end_ && is_digit(*p_)) ++p_;
        return true;
    }

    const char* p_;
    const char* end_;
};

// A row's value by its type.
bool read_value(Cursor& c, std::uint64_t& v) { return c.u64(v); }
bool read_value(Cursor& c, std::optional<std::uint64_t>& v) { return c.opt_u64(v); }
bool read_value(Cursor& c, double& v) { return c.f64(v); }
bool read_value(Cursor& c, std::string& v) { return c.str(v); }

// The row's keys in the writer's order, from the table that the writer walks.
bool read_row(Cursor& c, RemoteTorrent& t) {
    bool first = true;
    const auto member = [&](std::string_view key, auto& v) {
        const bool ok = c.lit(first ? "{\"" : ",\"") && c.lit(key) && c.lit("\":") && read_value(c, v);
        first = false;
        return ok;
    };
    return std::apply([&](const auto&... row) { return (member(row.key, t.*row.member) && ...); },
                      REMOTE_TORRENT_FIELDS) &&
           c.lit("}");
}

bool read_command(Cursor& c, Command& out) {
    if (!c.lit("{\"cmd\":\"")) return false;
    if (c.lit("add_torrent\",\"magnet\":")) {
        auto& v = out.v.emplace<Command::AddTorrent>();
        return c.opt_str(v.magnet) && c.lit(",\"torrent\":") && c.opt_str(v.torrent) && c.lit(",\"folder\":") &&
               c.str(v.folder) && c.lit(",\"skip\":") &&
               c.array(v.skip, [&](std::uint64_t& n) { return c.u64(n); }) && c.lit("}");
    }
    if (c.lit("list\"}")) {
        out.v.emplace<Command::List>();
        return true;
    }
    if (c.lit("pause\",\"id\":")) return c.u64(out.v.emplace<Command::Pause>().id) && c.lit("}");
    if (c.lit("resume\",\"id\":")) return c.u64(out.v.emplace<Command::Resume>().id) && c.lit("}");
    if (c.lit("remove\",\"id\":")) {
        auto& v = out.v.emplace<Command::Remove>();
        return c.u64(v.id) && c.lit(",\"delete_files\":") && c.boolean(v.delete_files) && c.lit("}");
    }
    if (c.lit("browse_folders\",\"path\":")) {
        return c.opt_str(out.v.emplace<Command::BrowseFolders>().path) && c.lit("}");
    }
    return false;
}

bool read_reply(Cursor& c, Reply& out) {
    if (!c.lit("{\"reply\":\"")) return false;
    if (c.lit("list\",\"torrents\":")) {
        auto& v = out.v.emplace<Reply::List>();
        return c.array(v.torrents, [&](RemoteTorrent& t) { return read_row(c, t); }) && c.lit("}");
    }
    if (c.lit("added\",\"id\":")) {
        auto& v = out.v.emplace<Reply::Added>();
        return c.u64(v.id) && c.lit(",\"name\":") && c.str(v.name) && c.lit(",\"started\":") &&
               c.boolean(v.started) && c.lit("}");
    }
    if (c.lit("done\"}")) {
        out.v.emplace<Reply::Done>();
        return true;
    }
    if (c.lit("folders\",\"path\":")) {
        auto& v = out.v.emplace<Reply::Folders>();
        return c.opt_str(v.path) && c.lit(",\"dirs\":") &&
               c.array(v.dirs, [&](std::string& d) { return c.str(d); }) && c.lit("}");
    }
    return false;
}

bool read_body(Cursor& c, Body& out) {
    if (!c.lit("{\"t\":\"")) return false;
    if (c.lit("response\",\"id\":")) {
        auto& v = out.v.emplace<Body::Response>();
        if (!c.u64(v.id) || !c.lit(",\"result\":{\"")) return false;
        if (c.lit("Ok\":")) {
            if (!read_reply(c, v.result.emplace<Reply>())) return false;
        } else if (c.lit("Err\":")) {
            if (!c.str(v.result.emplace<std::string>())) return false;
        } else {
            return false;
        }
        return c.lit("}}");
    }
    if (c.lit("request\",\"id\":")) {
        auto& v = out.v.emplace<Body::Request>();
        return c.u64(v.id) && c.lit(",\"cmd\":") && read_command(c, v.cmd) && c.lit("}");
    }
    if (c.lit("pair\",\"code\":")) {
        auto& v = out.v.emplace<Body::Pair>();
        return c.str(v.code) && c.lit(",\"name\":") && c.str(v.name) && c.lit("}");
    }
    if (c.lit("paired\",\"name\":")) return c.str(out.v.emplace<Body::Paired>().name) && c.lit("}");
    if (c.lit("unpair\"}")) {
        out.v.emplace<Body::Unpair>();
        return true;
    }
    return false;
}

}  // namespace

std::optional<Message> read_message_fast(std::string_view bytes) {
    Cursor c(bytes);
    std::optional<Message> m(std::in_place);
    c.skip_space();
    if (!c.lit("{\"ts\":") || !c.u64(m->ts) || !c.lit(",\"body\":") || !read_body(c, m->body) || !c.lit("}")) {
        return std::nullopt;
    }
    c.skip_space();
    if (!c.at_end()) return std::nullopt;
    return m;
}

}  // namespace qf::remote

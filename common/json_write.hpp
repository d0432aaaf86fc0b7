// Writing JSON, exact on output: compact or two-space-indented text with keys in the order written.
//
//     void write_json(json::Writer& w, const Peer& p) {
//         w.begin_object().field("key", p.key).field("name", p.name)
//             .field("relay", p.relay).field("last_ts", p.last_ts).end_object();
//     }
//     std::string text = json::to_json(peers, json::Layout::pretty);
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/json_value.hpp"

namespace qf::json {

enum class Layout : std::uint8_t {
    compact,  // no white space at all
    pretty,   // two spaces per level, one member or element per line, ": " after keys
};

// Appends a JSON string: quotation mark and reverse solidus escaped, \b \t \n \f \r, other
// characters below U+0020 as \u00xx (lower case), everything else as itself.
void write_string(std::string& out, std::string_view s);
// Appends a double in the shortest form that reads back to the same value: plain notation from
// 1e-5 to below 1e16 ("0.00025", "12.5", "1024.0", "0.0"), else "1e+16", "2.5e-7"; null when
// not finite.
void write_double(std::string& out, double d);

class Writer {
public:
    explicit Writer(Layout layout = Layout::compact) : pretty_(layout == Layout::pretty) {}
    // Appends to `out`, which keeps what it holds (and the room reserved in it).
    explicit Writer(std::string out, Layout layout = Layout::compact)
        : out_(std::move(out)), pretty_(layout == Layout::pretty) {}

    Writer& begin_object();
    Writer& end_object();
    Writer& begin_array();
    Writer& end_array();
    Writer& key(std::string_view k);

    Writer& null();
    Writer& value(bool b);
    Writer& value(double d);
    Writer& value(std::string_view s);
    Writer& value(const std::string& s) { return value(std::string_view(s)); }
    Writer& value(const char* s) { return value(std::string_view(s)); }
    template <std::integral T>
        requires(!std::same_as<T, bool>)
    Writer& value(T v) {
        if constexpr (std::is_signed_v<T>) return signed_value(v);
        else return unsigned_value(v);
    }
    Writer& value(const Value& v);
    // An absent optional is null.
    template <class T>
    Writer& value(const std::optional<T>& v) {
        return v ? value(*v) : null();
    }
    template <class T>
    Writer& value(const std::vector<T>& items) {
        begin_array();
        for (const auto& item : items) value(item);
        return end_array();
    }
    // Records: void write_json(json::Writer&, const T&), found by argument-dependent lookup.
    template <class T>
        requires requires(Writer& w, const T& v) { write_json(w, v); }
    Writer& value(const T& v) {
        write_json(*this, v);
        return *this;
    }

    template <class T>
    Writer& field(std::string_view k, const T& v) {
        key(k);
        return value(v);
    }

    const std::string& text() const { return out_; }
    std::string take() { return std::move(out_); }
    // Room for this many bytes of text, for writers that know roughly how much they will write.
    void reserve(std::size_t bytes) { out_.reserve(bytes); }

private:
    Writer& signed_value(std::int64_t v);
    Writer& unsigned_value(std::uint64_t v);
    void before_value();
    void open(char c);
    void close(char c);
    void newline_indent();

    std::string out_;
    std::vector<bool> has_items_;  // per open container
    bool after_key_ = false;
    bool pretty_;
};

template <class T>
std::string to_json(const T& v, Layout layout = Layout::compact) {
    Writer w(layout);
    w.value(v);
    return w.take();
}

}  // namespace qf::json

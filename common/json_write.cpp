// Writing JSON: escaping, numbers and the compact and indented layouts.
#include "common/json_write.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "common/json_chars.hpp"
#include "common/utf8.hpp"

namespace qf::json {

namespace {

// Printable ASCII other than the quote and the backslash: written as it is.
bool plain_ascii(std::string_view s) {
    // Any control byte, any byte of a multibyte UTF-8 sequence, a quote or a backslash sends the
    // text to the slower path. An empty text counts as plain.
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') return false;
    }
    return true;
}

void append_decimal(std::string& out, std::uint64_t v) {
    // 24 bytes hold the 20 digits of the largest uint64.
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

}  // namespace

void write_string(std::string& out, std::string_view s) {
    // Most texts (every key, names, numbers as text) need neither repair nor escapes.
    if (plain_ascii(s)) {
        out += '"';
        out += s;
        out += '"';
        return;
    }
    // The text is ours and meant to be UTF-8; should a broken sequence slip through, it is
    // replaced rather than written, so that the file stays readable by our own reader.
    std::string repaired;
    if (!utf8_valid(s)) {
        repaired = utf8_lossy(s);
        s = repaired;
    }
    out += '"';
    // run marks the first byte not yet copied. Bytes from 0x80 up pass through unescaped. Example:
    // a"b copies a, writes \", sets run to 2, and the final append copies b.
    std::size_t run = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s, run, i - run);
        run = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            default: append_control_escape(out, c);
        }
    }
    out.append(s, run, s.size() - run);
    out += '"';
}

void write_double(std::string& out, double d) {
    // NaN and infinities cannot be written as JSON numbers.
    if (!std::isfinite(d)) {
        out += "null";
        return;
    }
    if (d == 0) {
        // Zero keeps its sign and a ".0", so it reads back as a double rather than an integer.
        out += std::signbit(d) ? "-0.0" : "0.0";
        return;
    }
    // The shortest digits that read back exactly, then laid out by the decimal exponent.
    char buf[64];
    // Scientific format without a precision gives the shortest digits that read back exactly, with
    // an exponent sign and at least two exponent digits.
    const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));  // "-1.25e+02"
    const std::size_t e = sci.find('e');
    std::string_view mantissa = sci.substr(0, e);
    if (mantissa.front() == '-') {
        out += '-';
        mantissa.remove_prefix(1);
    }
    char digit_buf[32];  // at most 17 significant digits
    std::size_t ndigits = 0;
    // The digits are collected without the point, which is at index 1. A single-digit mantissa has
    // none after it.
    digit_buf[ndigits++] = mantissa[0];
    for (std::size_t i = 2; i < mantissa.size(); ++i) digit_buf[ndigits++] = mantissa[i];  // after the point
    const std::string_view digits(digit_buf, ndigits);
    int exp = 0;
    for (char c : sci.substr(e + 2)) exp = exp * 10 + (c - '0');
    if (sci[e + 1] == '-') exp = -exp;

    // Plain notation from 1e-5 up to below 1e16.
    if (exp >= -5 && exp <= 15) {
        if (exp < 0) {
            // Example: 2.5e-04 gives digits "25" and exp -4, so "0." then three zeros then "25"
            // make "0.00025".
            out += "0.";
            out.append(static_cast<std::size_t>(-exp - 1), '0');
            out += digits;
            return;
        }
        // whole is the count of digits before the point. Example: 1.25e+01 gives "12.5". 1e+02 has
        // one digit for three places, so it becomes "100.0".
        const auto whole = static_cast<std::size_t>(exp) + 1;
        if (digits.size() <= whole) {
            out += digits;
            out.append(whole - digits.size(), '0');
            out += ".0";
        } else {
            out.append(digits, 0, whole);
            out += '.';
            out.append(digits, whole);
        }
        return;
    }
    out += digits[0];
    if (digits.size() > 1) {
        out += '.';
        out.append(digits, 1);
    }
    out += exp < 0 ? "e-" : "e+";
    // The exponent is written without padding, so 2.5e-07 becomes "2.5e-7".
    append_decimal(out, static_cast<std::uint64_t>(std::abs(exp)));
}

// ---------------------------------------------------------------------------------------------
// Writer

void Writer::newline_indent() {
    out_ += '\n';
    // The indent is two spaces per open container. close() calls this after popping, so a closing
    // bracket lines up with its opener.
    out_.append(2 * has_items_.size(), ' ');
}

// Comma and line break before a member or element of the open container.
void Writer::before_value() {
    // The key already wrote the comma and the line break, so its value stays on the same line.
    if (after_key_) {
        after_key_ = false;
        return;
    }
    // A top-level value has no container and gets no comma or indent.
    if (has_items_.empty()) return;
    if (has_items_.back()) out_ += ',';
    has_items_.back() = true;
    if (pretty_) newline_indent();
}

void Writer::open(char c) {
    before_value();
    out_ += c;
    has_items_.push_back(false);
}

void Writer::close(char c) {
    // An empty container closes with no line break, giving "[]" or "{}" even when pretty.
    const bool had_items = has_items_.back();
    has_items_.pop_back();
    if (pretty_ && had_items) newline_indent();
    out_ += c;
}

Writer& Writer::begin_object() {
    open('{');
    return *this;
}

Writer& Writer::end_object() {
    close('}');
    return *this;
}

Writer& Writer::begin_array() {
    open('[');
    return *this;
}

Writer& Writer::end_array() {
    close(']');
    return *this;
}

Writer& Writer::key(std::string_view k) {
    before_value();
    write_string(out_, k);
    out_ += pretty_ ? ": " : ":";
    after_key_ = true;
    return *this;
}

Writer& Writer::null() {
    before_value();
    out_ += "null";
    return *this;
}

Writer& Writer::value(bool b) {
    before_value();
    out_ += b ? "true" : "false";
    return *this;
}

Writer& Writer::value(double d) {
    before_value();
    write_double(out_, d);
    return *this;
}

Writer& Writer::value(std::string_view s) {
    before_value();
    write_string(out_, s);
    return *this;
}

Writer& Writer::signed_value(std::int64_t v) {
    before_value();
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
    return *this;
}

Writer& Writer::unsigned_value(std::uint64_t v) {
    before_value();
    append_decimal(out_, v);
    return *this;
}

Writer& Writer::value(const Value& v) {
    switch (v.type()) {
        case Value::Type::null: return null();
        case Value::Type::boolean: return value(*v.get_if<bool>());
        // The stored u64 goes through the integral template to unsigned_value, and the i64 to
        // signed_value, keeping the sign-based split that Value keeps.
        case Value::Type::u64: return value(*v.get_if<std::uint64_t>());
        case Value::Type::i64: return value(*v.get_if<std::int64_t>());
        case Value::Type::f64: return value(*v.get_if<double>());
        case Value::Type::string: return value(*v.get_if<std::string>());
        case Value::Type::array:
            begin_array();
            for (const Value& item : *v.get_if<Array>()) value(item);
            return end_array();
        case Value::Type::object:
            begin_object();
            // Members are written in stored order, with duplicated keys written again. Nesting is
            // written by recursion, one level per container.
            for (const auto& [k, item] : *v.get_if<Object>()) {
                key(k);
                value(item);
            }
            return end_object();
    }
    return *this;
}

}  // namespace qf::json

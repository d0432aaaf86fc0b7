// The character classes of JSON text, for the readers that walk it byte by byte, and the escape of
// control characters that the writer and the reader's error quotes share.
#pragma once

#include <string>

namespace qf::json {

inline bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The value of a hexadecimal digit, or -1.
inline int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The character that a one-letter escape (\n, \", ...) stands for, or -1 (also for \u, which
// four hexadecimal digits follow).
inline int simple_escape(char c) {
    switch (c) {
        case '"': return '"';
        case '\\': return '\\';
        case '/': return '/';
        case 'b': return '\b';
        case 'f': return '\f';
        case 'n': return '\n';
        case 'r': return '\r';
        case 't': return '\t';
        default: return -1;
    }
}

// Appends the escape of a control character (code below U+00A0): the one-letter form where JSON
// has one, else \u00xx in lower case.
inline void append_control_escape(std::string& out, unsigned code) {
    static constexpr char hex[] = "0123456789abcdef";
    switch (code) {
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
            out += "\\u00";
            out += hex[(code >> 4) & 0xF];
            out += hex[code & 0xF];
    }
}

}  // namespace qf::json

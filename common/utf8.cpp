/*
 * Checks and decodes UTF-8 one sequence at a time. step_at judges the sequence at a position by
 * its lead byte and the allowed range of each later byte. utf8_check reports the first fault it
 * finds, and utf8_lossy swaps each invalid part for U+FFFD. utf8_next and utf8_append convert
 * between code points and bytes. The trimming functions decode forward with utf8_next to find
 * white space at either end.
 */
#include "common/utf8.hpp"

namespace qf {

namespace {

// Width of a sequence by its lead byte, 0 for bytes that can never lead.
int sequence_width(unsigned char b) {
    if (b < 0x80) return 1;
    // 0xC0 and 0xC1 fall to 0, because any two-byte sequence they lead would be overlong;
    // continuation bytes 0x80–0xBF also give 0.
    if (b >= 0xC2 && b <= 0xDF) return 2;
    if (b >= 0xE0 && b <= 0xEF) return 3;
    if (b >= 0xF0 && b <= 0xF4) return 4;
    return 0;
}

// The allowed range of the second byte depends on the lead byte (no overlongs, surrogates or
// code points above U+10FFFF); later bytes are plain continuation bytes.
bool second_byte_ok(unsigned char lead, unsigned char b) {
    switch (lead) {
        // E0 needs A0 or more so that three bytes encode nothing below U+0800; ED stops at 9F to
        // exclude surrogates; F0 starts at 90 to exclude values below U+10000; F4 stops at 8F to
        // stay within U+10FFFF.
        case 0xE0: return b >= 0xA0 && b <= 0xBF;
        case 0xED: return b >= 0x80 && b <= 0x9F;
        case 0xF0: return b >= 0x90 && b <= 0xBF;
        case 0xF4: return b >= 0x80 && b <= 0x8F;
        default: return b >= 0x80 && b <= 0xBF;
    }
}

struct Step {
    std::size_t len;  // bytes consumed
    bool valid;       // a whole valid sequence
    bool incomplete;  // invalid only because the input ended
};

// len is the maximal invalid subpart. For E2 82 41, the 0x41 fails at k=2, giving len 2, so E2 82
// becomes one replacement and 'A' is read next.
Step step_at(std::string_view s, std::size_t i) {
    const auto lead = static_cast<unsigned char>(s[i]);
    const int width = sequence_width(lead);
    if (width == 0) return {1, false, false};
    if (width == 1) return {1, true, false};
    for (int k = 1; k < width; ++k) {
        // Running out of input after k good bytes marks the sequence incomplete rather than
        // invalid.
        if (i + k >= s.size()) return {static_cast<std::size_t>(k), false, true};
        const auto b = static_cast<unsigned char>(s[i + k]);
        const bool ok = k == 1 ? second_byte_ok(lead, b) : (b >= 0x80 && b <= 0xBF);
        if (!ok) return {static_cast<std::size_t>(k), false, false};
    }
    return {static_cast<std::size_t>(width), true, false};
}

}  // namespace

std::string Utf8Error::text() const {
    // A present error_len means a bad byte was found; without it, the input ended mid-sequence.
    if (error_len) {
        return "invalid utf-8 sequence of " + std::to_string(*error_len) + " bytes from index " +
               std::to_string(valid_up_to);
    }
    return "incomplete utf-8 byte sequence from index " + std::to_string(valid_up_to);
}

std::optional<Utf8Error> utf8_check(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        // Fast path for ASCII runs.
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        const Step st = step_at(bytes, i);
        if (!st.valid) {
            Utf8Error e;
            // Everything before i was consumed as whole valid sequences, so i is the valid prefix
            // length.
            e.valid_up_to = i;
            if (!st.incomplete) e.error_len = st.len;
            return e;
        }
        i += st.len;
    }
    return std::nullopt;
}

Result<std::string> utf8_strict(std::string_view bytes) {
    if (auto e = utf8_check(bytes)) return fail(e->text());
    return std::string(bytes);
}

std::string utf8_lossy(std::string_view bytes) {
    // Valid input skips the rebuild and is returned as an unchanged copy.
    if (!utf8_check(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + 8);
    std::size_t i = 0;
    while (i < bytes.size()) {
        const Step st = step_at(bytes, i);
        if (st.valid) {
            out.append(bytes.substr(i, st.len));
        } else {
            // len is at least 1, so the loop always advances; a truncated tail also becomes one
            // U+FFFD.
            out.append("\xEF\xBF\xBD");
        }
        i += st.len;
    }
    return out;
}

char32_t utf8_next(std::string_view text, std::size_t& pos) {
    const auto b0 = static_cast<unsigned char>(text[pos]);
    const int width = sequence_width(b0);
    // A stray byte, or a lead byte cut off by the end, advances one byte and yields U+FFFD, so
    // callers' loops always progress.
    if (width <= 1 || pos + width > text.size()) {
        ++pos;
        return width == 1 ? b0 : 0xFFFD;
    }
    // The mask keeps the lead byte's payload bits: 0x1F, 0x0F or 0x07 for widths 2–4. E2 82 AC
    // gives 0x2, then 0x82, then 0x20AC.
    char32_t cp = b0 & (0xFF >> (width + 1));
    for (int k = 1; k < width; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[pos + k]) & 0x3F);
    pos += width;
    return cp;
}

void utf8_append(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

bool is_unicode_whitespace(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

std::string_view trim_unicode_end(std::string_view text) {
    // Walk forward remembering where the last non-space character ended; sequences are at most 4 bytes,
    // but walking forward keeps the decoding simple and correct.
    std::size_t pos = 0, end = 0;
    while (pos < text.size()) {
        const char32_t cp = utf8_next(text, pos);
        // end is the byte just past the last non-space character; all-space text leaves it at 0,
        // giving an empty view.
        if (!is_unicode_whitespace(cp)) end = pos;
    }
    return text.substr(0, end);
}

std::string_view trim_unicode(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t next = pos;
        // Decoding into a copy leaves pos on the first non-space character when the loop breaks.
        if (!is_unicode_whitespace(utf8_next(text, next))) break;
        pos = next;
    }
    return trim_unicode_end(text.substr(pos));
}

}  // namespace qf

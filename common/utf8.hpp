// UTF-8 checking and lossy decoding. Invalid input is described, and replaced, one "maximal
// invalid subpart" at a time: the longest prefix of a would-be sequence that was still valid,
// or a single byte when even the lead byte is wrong.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace qf {

struct Utf8Error {
    std::size_t valid_up_to = 0;  // bytes before the fault are valid UTF-8
    // Length of the invalid sequence; absent when the input ends inside a sequence that could
    // still have been completed.
    std::optional<std::size_t> error_len;

    // "invalid utf-8 sequence of N bytes from index I" or "incomplete utf-8 byte sequence from index I"
    std::string text() const;
};

// The first fault of the input, or nothing when it is valid UTF-8.
std::optional<Utf8Error> utf8_check(std::string_view bytes);

inline bool utf8_valid(std::string_view bytes) { return !utf8_check(bytes); }

// The input as text when valid, else the error text of its first fault.
Result<std::string> utf8_strict(std::string_view bytes);

// Every maximal invalid subpart becomes U+FFFD; valid input comes back byte for byte.
std::string utf8_lossy(std::string_view bytes);

// Decodes one code point of valid UTF-8 at `pos` and advances it. Only for text that passed the checks.
char32_t utf8_next(std::string_view text, std::size_t& pos);
// Appends the UTF-8 encoding of a code point.
void utf8_append(std::string& out, char32_t cp);

// Unicode White_Space property.
bool is_unicode_whitespace(char32_t cp);
// Removes leading and trailing Unicode white space from valid UTF-8 text.
std::string_view trim_unicode(std::string_view text);
std::string_view trim_unicode_end(std::string_view text);

inline std::string_view as_chars(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace qf

// Unicode helpers the torrent formats need beyond common/utf8.hpp: full upper-casing, printability,
// and quoting text for error messages.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qf {

// Full upper-case mapping of one code point (one to three code points, e.g. U+00DF gives "SS").
// Writes into `out` and returns how many were written.
std::size_t unicode_upper(char32_t cp, char32_t out[3]);

// False for control, format, separator (except U+0020), private-use, surrogate and unassigned code points.
bool unicode_printable(char32_t cp);

// `text` (UTF-8) as a quoted literal for messages: wrapped in `quote`, with \\ and the quote escaped,
// \0 \t \r \n for those characters and other non-printable characters as \u{hex}.
std::string quote_literal(std::string_view text, char quote = '"');

}  // namespace qf

// The one writer of the remote side's "remote: ..." lines on standard error. Texts in them come
// from outside (a relay's error message, values quoted by the JSON reader), so control characters
// (C0, DEL, C1) become "?" and a line is cut at 1,000 bytes: nobody can forge further lines or
// flood the terminal through them.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace qf::remote {

inline constexpr std::size_t MAX_LOG_LINE = 1000;

// The line as it is written (without its line break).
std::string clean_log_line(std::string_view line);
void remote_log(std::string_view line);

namespace test_seams {
// Hands every line, as it would be written, to `sink` instead of standard error (empty: standard
// error again).
void set_log_sink(std::function<void(const std::string&)> sink);
}  // namespace test_seams

}  // namespace qf::remote

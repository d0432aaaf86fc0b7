/*
 * Cleans text from outside into one bounded log line and prints it: control bytes (C0, DEL and the
 * two-byte C1 range) each become one "?", other characters are copied whole, and copying stops
 * before the first one that would pass kMaxLogLine.
 */
#include "remote/src/remote_log.hpp"

#include "common/files.hpp"

namespace qf::remote {

std::string clean_log_line(std::string_view line) {
    std::string out;
    out.reserve(std::min(line.size(), kMaxLogLine));
    for (std::size_t i = 0; i < line.size();) {
        const auto b = static_cast<unsigned char>(line[i]);
        std::size_t len = 1;
        bool control = b < 0x20 || b == 0x7f;
        if (b == 0xc2 && i + 1 < line.size()) {
            const auto c = static_cast<unsigned char>(line[i + 1]);
            // So "a\xc2\x85b" becomes "a?b": the two bytes count as one toward the limit.
            if (c >= 0x80 && c <= 0x9f) {  // U+0080..U+009F
                control = true;
                len = 2;
            }
        } else if (b >= 0xc0) {
            // Keep a multi-byte character whole, or cut before it.
            len = b >= 0xf0 ? 4 : b >= 0xe0 ? 3 : 2;
            if (i + len > line.size()) len = line.size() - i;
        }
        const std::size_t add = control ? 1 : len;
        if (out.size() + add > kMaxLogLine) break;
        if (control) out.push_back('?');
        else out.append(line.substr(i, len));
        i += len;
    }
    return out;
}

void remote_log(std::string_view line) { print_line(clean_log_line(line)); }

}  // namespace qf::remote

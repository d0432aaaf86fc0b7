/*
 * Makes text from outside into one bounded log line and routes it: remote_log cleans the text with
 * clean_log_line, then hands it to the sink installed through the test seam, or to print_line when
 * none is set, with the sink guarded by one mutex.
 */
#include "remote/remote_log.hpp"

#include <mutex>

#include "common/files.hpp"

namespace qf::remote {

std::string clean_log_line(std::string_view line) {
    std::string out;
    out.reserve(std::min(line.size(), MAX_LOG_LINE));
    for (std::size_t i = 0; i < line.size();) {
        const auto b = static_cast<unsigned char>(line[i]);
        std::size_t len = 1;
        bool control = b < 0x20 || b == 0x7f;
        if (b == 0xc2 && i + 1 < line.size()) {
            const auto c = static_cast<unsigned char>(line[i + 1]);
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
        // A character that would pass the limit ends the line rather than being split: with 998
        // bytes kept and a three-byte character next, the result stays at 998 bytes.
        if (out.size() + add > MAX_LOG_LINE) break;
        if (control) out.push_back('?');
        else out.append(line.substr(i, len));
        i += len;
    }
    return out;
}

namespace {
std::mutex g_sink_mutex;
std::function<void(const std::string&)> g_sink;
}  // namespace

void remote_log(std::string_view line) {
    const std::string clean = clean_log_line(line);
    {
        std::lock_guard lk(g_sink_mutex);
        if (g_sink) {
            // The sink runs with the mutex held, so a sink that logs or sets the sink again would
            // block forever.
            g_sink(clean);
            return;
        }
    }
    print_line(clean);
}

void test_seams::set_log_sink(std::function<void(const std::string&)> sink) {
    std::lock_guard lk(g_sink_mutex);
    g_sink = std::move(sink);
}

}  // namespace qf::remote

// A later launch's message, fed to the running instance in arbitrary pieces, never crashes; an
// accepted message re-encodes to the same message, and its sources are UTF-8 texts that are either
// magnet links, absolute paths or file URIs of another host.
#include <cctype>
#include <cstddef>
#include <string>
#include <cstdint>
#include <string_view>

#include "common/utf8.hpp"
#include "desktop/shell/handover.hpp"
#include "desktop/shell/sources.hpp"
#include "fuzz/fuzz_check.hpp"

using qf::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    // The first byte decides where the stream is split, as reads would.
    std::size_t split = size ? data[0] : 0;
    if (size) in.remove_prefix(1);
    split = in.empty() ? 0 : split % (in.size() + 1);

    qf::shell::HandoverReader reader;
    reader.feed(in.substr(0, split));
    const auto state = reader.feed(in.substr(split));
    if (state != qf::shell::HandoverReader::State::complete) return 0;
    const auto& h = reader.message();
    require(h.argv.size() <= qf::shell::MAX_HANDOVER_ARGS);
    const auto again = qf::shell::encode_handover(h);
    if (again) {
        qf::shell::HandoverReader round;
        require(round.feed(*again) == qf::shell::HandoverReader::State::complete);
        require(round.message() == h);
    }
    const std::string cwd = h.cwd.starts_with('/') ? h.cwd : "/";
    for (const auto& s : qf::shell::launch_sources(h.argv, cwd)) {
        require(qf::utf8_valid(s));
        std::string scheme = s.substr(0, 5);
        for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        require(s.starts_with("magnet:") || s.starts_with('/') || scheme == "file:");
    }
    return 0;
}

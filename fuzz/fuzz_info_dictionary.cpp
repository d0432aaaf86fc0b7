// Parsing an arbitrary info dictionary (as fetched from peers) never crashes and only yields
// torrents whose files are safe and distinct; the path sanitiser alone never returns an unsafe name.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/metainfo_checks.hpp"
#include "engine/metainfo.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using qf::fuzz::require;
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    if (const auto m = qf::parse_info_dictionary(in, {"http://tracker/announce"})) {
        qf::fuzz::check_metainfo(*m);
        require(m->info_bytes == in);
    }
    if (const auto safe = qf::sanitize_path_component(in)) {
        const std::string& s = *safe;
        require(qf::utf8_valid(s) && !s.empty() && s != "." && s != "..");
        require(s.find_first_of(std::string_view("/\\\0\"*:<>?|", 10)) == std::string::npos);
        require(s.back() != '.' && s.back() != ' ');
        require(qf::sanitize_path_component(s).value() == s);  // already safe names stay as they are
    } else {
        require(safe.error().starts_with("Unsafe path component \""));
    }
    return 0;
}

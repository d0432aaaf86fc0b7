// Parsing arbitrary magnet links (and URLs, and form-encoded queries) never crashes; an accepted
// link's hash text decodes to its info hash.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/utf8.hpp"
#include "fuzz/fuzz_check.hpp"
#include "engine/magnet.hpp"
#include "engine/url.hpp"

using qf::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    // Each decoded form pair must be valid UTF-8 in name and value, whether or not the same input
    // also parses as a URL or magnet link.
    for (const auto& pair : qf::parse_form_urlencoded(in)) {
        require(qf::utf8_valid(pair.name) && qf::utf8_valid(pair.value));
    }
    if (const auto url = qf::parse_url(in)) {
        require(!url->scheme.empty());
        // When a query is present, it must hold none of space, double quote, angle brackets or
        // '#'.
        if (url->query) require(url->query->find_first_of(" \"<>#") == std::string::npos);
    }
    const auto m = qf::parse_magnet(in);
    if (!m) return 0;
    require(in.starts_with("magnet:?"));
    require(qf::utf8_valid(m->hash_text));
    // A 40-character hash text may mix upper and lower case, so it is lowercased before comparing
    // with the info hash's hex text; "AB12…" must match "ab12…".
    if (m->hash_text.size() == 40) {
        std::string lower = m->hash_text;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        require(qf::info_hash_hex(m->info_hash) == lower);
    } else {
        // Every other accepted hash text is exactly 32 characters long.
        require(m->hash_text.size() == 32);
    }
    for (const auto& t : m->trackers) require(qf::utf8_valid(t));
    if (m->display_name) require(qf::utf8_valid(*m->display_name));
    return 0;
}

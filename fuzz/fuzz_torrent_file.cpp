// Reading arbitrary .torrent bytes never crashes; an accepted torrent has safe, distinct paths,
// consistent lengths and hashes, unique trackers, and reads the same from its info bytes alone.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string_view>

#include "fuzz/metainfo_checks.hpp"
#include "engine/metainfo.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using qf::fuzz::require;
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    const auto m = qf::load_torrent_file(in);
    if (!m) return 0;
    qf::fuzz::check_metainfo(*m);
    require(std::set<std::string>(m->trackers.begin(), m->trackers.end()).size() == m->trackers.size());
    require(in.find(m->info_bytes) != std::string_view::npos);
    const auto again = qf::parse_info_dictionary(m->info_bytes, m->trackers);
    require(again.ok() && again->info_hash == m->info_hash && again->files.size() == m->files.size());
    return 0;
}

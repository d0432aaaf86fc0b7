// Magnet links (BEP 9).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "engine/metainfo.hpp"

namespace qf {

// hash_text is the "xt" value after "urn:btih:" as given, info_hash its decoded bytes;
// exact_length is absent when "xl" is missing or not a number.
struct MagnetLink {
    std::optional<std::uint64_t> exact_length;
    std::string hash_text;
    std::vector<std::string> trackers;
    std::optional<std::string> display_name;
    InfoHash info_hash{};
};

Result<MagnetLink> parse_magnet(std::string_view link);

}  // namespace qf

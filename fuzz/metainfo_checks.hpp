// Invariants of every Metainfo that parsing returns, shared by the metainfo fuzz targets.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "common/utf8.hpp"
#include "fuzz/fuzz_check.hpp"
#include "engine/metainfo.hpp"

namespace qf::fuzz {

inline void check_metainfo(const Metainfo& m) {
    require(!m.pieces.empty() && !m.files.empty());
    require(m.piece_length >= 1 && m.piece_length <= 64 * 1024 * 1024);
    require(m.total_length >= 1);
    require(m.pieces.size() == (m.total_length - 1) / m.piece_length + 1);
    require(m.info_hash == sha1(m.info_bytes));
    require(utf8_valid(m.name));
    std::uint64_t offset = 0;
    std::set<std::string_view> paths;
    for (const FileEntry& f : m.files) {
        require(f.offset == offset);
        offset += f.length;
        require(utf8_valid(f.path));
        require(f.path == m.name || f.path.starts_with(m.name + "/"));
        // Every component is a plain, non-empty name that stays inside the save folder.
        std::size_t start = 0;
        for (;;) {
            const std::size_t slash = f.path.find('/', start);
            const std::string_view c = std::string_view(f.path).substr(start, slash - start);
            require(!c.empty() && c != "." && c != ".." && c.back() != '.' && c.back() != ' ');
            require(c.find('\\') == std::string_view::npos && c.find('\0') == std::string_view::npos);
            if (slash == std::string::npos) break;
            start = slash + 1;
        }
        require(paths.insert(f.path).second);
    }
    require(offset == m.total_length);
    // No file is also the folder of another.
    for (const FileEntry& f : m.files) {
        const auto it = paths.lower_bound(f.path + "/");
        require(it == paths.end() || !it->starts_with(f.path + "/"));
    }
}

}  // namespace qf::fuzz

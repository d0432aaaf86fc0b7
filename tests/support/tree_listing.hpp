// What lies below a folder, for tests that must show nothing there was created, changed or removed.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace qf::test {

// Everything below `dir`, links not followed: path -> contents, "folder" or "-> target".
inline std::map<std::string, std::string> tree_listing(const std::filesystem::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
        const std::string rel = e.path().lexically_relative(dir).string();
        if (e.is_symlink()) {
            out[rel] = "-> " + std::filesystem::read_symlink(e.path()).string();
        } else if (e.is_directory()) {
            out[rel] = "folder";
        } else {
            std::ifstream in(e.path(), std::ios::binary);
            std::stringstream s;
            s << in.rdbuf();
            out[rel] = s.str();
        }
    }
    return out;
}

}  // namespace qf::test

// The small folder tree that the folder fuzz targets run in, with links pointing in and out:
//   root1/{a, b/.hidden, c -> ../out, d -> ../root2/x, e -> gone}   root2/x   out/y
// The allowed roots are "root1" (relative: the process moves into the tree), root2 as an absolute
// path (with `root2_end` after it, e.g. "/") and a missing folder.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace qf::fuzz {

struct FolderTree {
    std::filesystem::path base;
    std::vector<std::string> roots;
    std::vector<std::filesystem::path> canonical_roots;

    FolderTree(std::string_view name, std::string_view root2_end) {
        namespace fs = std::filesystem;
        std::string tmpl = (fs::temp_directory_path() / ("qf-fuzz-" + std::string(name) + "-XXXXXX")).string();
        if (!::mkdtemp(tmpl.data())) std::abort();
        base = tmpl;
        for (const char* d : {"root1/a", "root1/b/.hidden", "root2/x", "out/y"}) fs::create_directories(base / d);
        fs::create_directory_symlink("../out", base / "root1/c");
        fs::create_directory_symlink("../root2/x", base / "root1/d");
        fs::create_directory_symlink("gone", base / "root1/e");
        // Relative texts resolve against the tree.
        if (::chdir(base.c_str()) != 0) std::abort();
        roots = {"root1", (base / "root2").string() + std::string(root2_end), (base / "missing").string()};
        canonical_roots = {fs::canonical(base / "root1"), fs::canonical(base / "root2")};
    }
    ~FolderTree() {
        std::error_code ec;
        std::filesystem::remove_all(base, ec);
    }
    FolderTree(const FolderTree&) = delete;
    FolderTree& operator=(const FolderTree&) = delete;

    // Whether `p` exists and, with every link resolved, lies inside one of the existing roots,
    // with no name below the root that starts with ".".
    bool inside(const std::filesystem::path& p) const {
        std::error_code ec;
        const std::filesystem::path c = std::filesystem::canonical(p, ec);
        if (ec) return false;
        for (const auto& root : canonical_roots) {
            auto [r, q] = std::mismatch(root.begin(), root.end(), c.begin(), c.end());
            if (r != root.end()) continue;
            if (std::none_of(q, c.end(), [](const auto& name) { return name.native().starts_with('.'); })) return true;
        }
        return false;
    }
};

}  // namespace qf::fuzz

// The folder browser: whatever folder text a phone sends, no checked folder lies outside the
// allowed folders, and a listing names only entries of a folder that passed that check (a listed
// link may point outside; checking it then refuses it). Runs in a small tree of its own with links
// pointing in and out:
//   root1/{a, b/.hidden, c -> ../out, d -> ../root2/x, e -> gone}   root2/x   out/y
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.hpp"
#include "remote/src/folders.hpp"

namespace {

namespace fs = std::filesystem;
using qf::fuzz::require;

struct Tree {
    fs::path base;
    std::vector<std::string> roots;
    std::vector<fs::path> canonical_roots;

    Tree() {
        std::string tmpl = (fs::temp_directory_path() / "qf-fuzz-folder-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) std::abort();
        base = tmpl;
        for (const char* d : {"root1/a", "root1/b/.hidden", "root2/x", "out/y"}) fs::create_directories(base / d);
        fs::create_directory_symlink("../out", base / "root1/c");
        fs::create_directory_symlink("../root2/x", base / "root1/d");
        fs::create_directory_symlink("gone", base / "root1/e");
        // Relative texts resolve against the tree.
        if (::chdir(base.c_str()) != 0) std::abort();
        roots = {"root1", (base / "root2").string(), (base / "missing").string()};
        canonical_roots = {fs::canonical(base / "root1"), fs::canonical(base / "root2")};
    }
    ~Tree() {
        std::error_code ec;
        fs::remove_all(base, ec);
    }

    bool inside(const fs::path& p) const {
        std::error_code ec;
        const fs::path c = fs::canonical(p, ec);
        if (ec) return false;
        for (const auto& root : canonical_roots) {
            auto [r, q] = std::mismatch(root.begin(), root.end(), c.begin(), c.end());
            if (r == root.end()) return true;
        }
        return false;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Tree tree;
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (auto checked = qf::remote::check_folder(tree.roots, text)) require(tree.inside(*checked));
    if (auto listed = qf::remote::list_folders(tree.roots, text)) {
        require(listed->path == text);
        require(listed->dirs.size() <= qf::remote::kMaxListedFolders);
        require(tree.inside(text));
        const std::string prefix = text.ends_with('/') ? text : text + "/";
        for (const auto& dir : listed->dirs) {
            require(dir.starts_with(prefix) && dir.find('/', prefix.size()) == std::string::npos);
            if (auto again = qf::remote::check_folder(tree.roots, dir)) require(tree.inside(*again));
        }
    }
    return 0;
}

// The folder browser: whatever folder text a phone sends, no checked folder lies outside the
// allowed folders or in a hidden folder below them, and a listing names only entries of a folder
// that passed that check (a listed link may point outside; checking it then refuses it). Runs in
// the tree of fuzz/folder_tree.hpp.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/utf8.hpp"
#include "fuzz/folder_tree.hpp"
#include "fuzz/fuzz_check.hpp"
#include "remote/folders.hpp"

using qf::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const qf::fuzz::FolderTree tree("folder", "");
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (auto checked = qf::remote::check_folder(tree.roots, text)) {
        require(tree.inside(*checked));
        require(qf::utf8_valid(*checked));  // the very folder that was checked, not a lossy name of it
    }
    if (auto listed = qf::remote::list_folders(tree.roots, text)) {
        require(listed->path == text);
        require(listed->dirs.size() <= qf::remote::MAX_LISTED_FOLDERS);
        require(tree.inside(text));
        const std::string prefix = text.ends_with('/') ? text : text + "/";
        for (const auto& dir : listed->dirs) {
            require(dir.starts_with(prefix) && dir.find('/', prefix.size()) == std::string::npos);
            if (auto again = qf::remote::check_folder(tree.roots, dir)) require(tree.inside(*again));
        }
    }
    return 0;
}

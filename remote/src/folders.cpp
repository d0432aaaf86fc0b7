#include "remote/src/folders.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "common/os_error.hpp"
#include "common/utf8.hpp"

namespace qf::remote {

namespace fs = std::filesystem;

namespace {

// The canonical path with links resolved, or nothing when it cannot be resolved.
std::optional<fs::path> canonical_of(std::string_view text) {
    // A NUL would cut the path short at the system call: such a text names nothing.
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    std::error_code ec;
    fs::path p = fs::canonical(fs::path(text), ec);
    if (ec) return std::nullopt;
    return p;
}

bool is_folder(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(fs::status(p, ec)) && !ec;
}

// Whether every component of `root` is the same component, byte for byte, at the start of `path`.
bool contains(const fs::path& root, const fs::path& path) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (p == path.end() || r->native() != p->native()) return false;
    }
    return true;
}

struct Checked {
    fs::path path;
    std::string text;
};

Result<Checked> check(std::span<const std::string> roots, std::string_view folder) {
    const auto canon = canonical_of(folder);
    if (!canon) return fail("folder not found: " + std::string(folder));
    if (!is_folder(*canon)) return fail("not a folder: " + std::string(folder));
    for (const auto& root : roots) {
        const auto root_canon = canonical_of(root);
        if (root_canon && contains(*root_canon, *canon)) return Checked{*canon, utf8_lossy(canon->native())};
    }
    return fail("that folder is outside the allowed download folders");
}

}  // namespace

Result<std::string> check_folder(std::span<const std::string> roots, std::string_view folder) {
    QF_TRY(Checked checked, check(roots, folder));
    return std::move(checked.text);
}

Result<Reply::Folders> list_folders(std::span<const std::string> roots, const std::optional<std::string>& folder) {
    Reply::Folders out;
    if (!folder) {
        for (const auto& root : roots) {
            if (root.find('\0') == std::string::npos && is_folder(fs::path(root))) out.dirs.push_back(root);
        }
        return out;
    }

    QF_TRY(const Checked checked, check(roots, *folder));
    std::error_code ec;
    fs::directory_iterator it(checked.path, ec);
    if (ec) return fail(error_code_text(ec));
    const std::string prefix = folder->ends_with('/') ? *folder : *folder + "/";
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;  // the rest of the listing cannot be read
        const std::string name = it->path().filename().native();
        if (name.starts_with('.')) continue;
        if (!is_folder(checked.path / name)) continue;  // follows links; a dangling one is no folder
        out.dirs.push_back(prefix + utf8_lossy(name));
    }
    std::sort(out.dirs.begin(), out.dirs.end());
    if (out.dirs.size() > kMaxListedFolders) out.dirs.resize(kMaxListedFolders);
    out.path = *folder;
    return out;
}

}  // namespace qf::remote

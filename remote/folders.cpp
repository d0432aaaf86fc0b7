#include "remote/folders.hpp"

#include <algorithm>
#include <optional>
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

// Whether a name below `root` (which contains `path`) starts with ".": the listing hides such
// folders, and they hold what no download belongs in (~/.config/autostart, ~/.ssh).
bool hidden_below(const fs::path& root, const fs::path& path) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r) ++p;
    for (; p != path.end(); ++p) {
        if (p->native().starts_with('.')) return true;
    }
    return false;
}

// Where a text that does not resolve whole would lie: its longest leading part that resolves,
// links and all, then the rest as plain names, "." and ".." taken by the text. It lets a path
// that names nothing be judged by place before existence, so that outside the roots every text
// meets the same refusal, whatever is there.
std::optional<fs::path> would_be(std::string_view text) {
    const fs::path p(text);
    std::error_code ec;
    fs::path resolved = p.is_absolute() ? p.root_path() : fs::canonical(fs::current_path(ec), ec);
    if (ec) return std::nullopt;
    fs::path rest;
    auto it = p.begin();
    if (p.is_absolute()) ++it;  // the root directory
    for (; it != p.end(); ++it) {
        if (rest.empty()) {
            if (auto next = canonical_of((resolved / *it).native())) {
                resolved = std::move(*next);
                continue;
            }
        }
        rest /= *it;
    }
    return (resolved / rest).lexically_normal();
}

enum class Place { inside, hidden, outside };

// Where `path` (with links resolved) lies among the roots: inside one with no hidden name below
// it, only below hidden names, or in none.
Place place_of(std::span<const std::string> roots, const fs::path& path) {
    Place place = Place::outside;
    for (const auto& root : roots) {
        const auto root_canon = canonical_of(root);
        if (!root_canon || !contains(*root_canon, path)) continue;
        if (!hidden_below(*root_canon, path)) return Place::inside;
        place = Place::hidden;
    }
    return place;
}

// Whether `rest` is a row of plain names between "/", perhaps with one "/" at its end: no ".",
// ".." or empty name. An empty `rest` names nothing more.
bool plain_names(std::string_view rest) {
    if (rest.empty()) return true;
    if (rest.ends_with('/')) rest.remove_suffix(1);
    for (;;) {
        const std::size_t cut = std::min(rest.find('/'), rest.size());
        const std::string_view name = rest.substr(0, cut);
        if (name.empty() || name == "." || name == "..") return false;
        if (cut == rest.size()) return true;
        rest.remove_prefix(cut + 1);
    }
}

// Whether a phone's text may be looked up at all. With "..", "." or an empty name the kernel
// would walk through folders that may lie anywhere, and whether those exist would show in the
// answer (x/../root resolves only when x is there). A text that begins with a root as configured
// is judged by what follows the root: the user chose that text, and the listing hands it out.
bool plain_text(std::span<const std::string> roots, std::string_view folder) {
    for (const auto& root : roots) {
        if (root.empty() || !folder.starts_with(root)) continue;
        std::string_view after = folder.substr(root.size());
        if (after.empty()) return true;
        if (!root.ends_with('/')) {
            if (!after.starts_with('/')) continue;
            after.remove_prefix(1);
        }
        if (plain_names(after)) return true;
    }
    return folder.starts_with('/') && plain_names(folder.substr(1));
}

const char* const OUTSIDE = "that folder is outside the allowed download folders";
const char* const HIDDEN = "that folder is hidden";
const char* const NOT_PLAIN = "not an absolute path of plain folder names: ";

struct Checked {
    fs::path path;
    std::string text;
};

// The text's form, then place, then existence: a phone learns nothing of what lies outside the
// roots.
Result<Checked> check(std::span<const std::string> roots, std::string_view folder) {
    const auto not_found = [&] { return fail("folder not found: " + std::string(folder)); };
    // An empty text or one with a NUL names nothing anywhere.
    if (folder.empty() || folder.find('\0') != std::string_view::npos) return not_found();
    if (!plain_text(roots, folder)) return fail(NOT_PLAIN + std::string(folder));
    const auto canon = canonical_of(folder);
    const auto where = canon ? canon : would_be(folder);
    if (!where) return not_found();
    switch (place_of(roots, *where)) {
        case Place::outside: return fail(OUTSIDE);
        case Place::hidden: return fail(HIDDEN);
        case Place::inside: break;
    }
    if (!canon) return not_found();
    if (!is_folder(*canon)) return fail("not a folder: " + std::string(folder));
    // The engine is given this text: a path that only a lossy text could name would send it
    // into another folder.
    if (!utf8_valid(canon->native())) return fail("that folder's path is not valid UTF-8");
    return Checked{*canon, canon->native()};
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
    if (out.dirs.size() > MAX_LISTED_FOLDERS) out.dirs.resize(MAX_LISTED_FOLDERS);
    out.path = *folder;
    return out;
}

}  // namespace qf::remote

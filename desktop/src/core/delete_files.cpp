#include "desktop/src/core/delete_files.hpp"

#include <cerrno>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/os_error.hpp"
#include "common/files.hpp"

namespace qf {

namespace {

bool absent(int err) { return err == ENOENT || err == ENOTDIR; }

// The components of a relative path; nothing when one of them could lead anywhere but down.
std::optional<std::vector<std::string>> components(std::string_view path) {
    std::vector<std::string> out;
    while (true) {
        const auto slash = path.find('/');
        const std::string_view c = path.substr(0, slash);
        if (c.empty() || c == "." || c == ".." || c.find('\0') != std::string_view::npos) return std::nullopt;
        out.emplace_back(c);
        if (slash == std::string_view::npos) return out;
        path.remove_prefix(slash + 1);
    }
}

// One file; answers the error that stops the deletion, if any.
std::optional<std::string> delete_one(int root, std::string_view path) {
    auto parts = components(path);
    if (!parts) return "refusing to delete " + std::string(path) + ": not a path inside the save folder";
    // Open each folder on the way down below the last one opened, refusing links.
    std::vector<UniqueFd> dirs;
    int parent = root;
    for (std::size_t i = 0; i + 1 < parts->size(); ++i) {
        const int fd = ::openat(parent, (*parts)[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            const int err = errno;
            // A link in place of the folder (the kernel answers ENOTDIR or ELOOP) is not followed.
            struct stat st{};
            if (::fstatat(parent, (*parts)[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
                return os_error_text(ELOOP);
            }
            // A missing folder: the file is gone too, and no folder on the way can be empty of it.
            if (absent(err)) return std::nullopt;
            return os_error_text(err);
        }
        dirs.emplace_back(fd);
        parent = fd;
    }
    if (::unlinkat(parent, parts->back().c_str(), 0) != 0 && !absent(errno)) return last_os_error_text();
    // Climb: remove each folder of the path that is now empty, deepest first; stop at the first
    // that stays. The save folder itself is not among them.
    for (std::size_t i = dirs.size(); i-- > 0;) {
        const int above = i == 0 ? root : dirs[i - 1].get();
        if (::unlinkat(above, (*parts)[i].c_str(), AT_REMOVEDIR) != 0) break;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> delete_torrent_files(const std::filesystem::path& save_dir,
                                                const std::vector<FileEntry>& files) {
    // The save folder itself may be reached through a link: the user chose it.
    UniqueFd root(::open(save_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root.get() < 0) {
        if (absent(errno)) return std::nullopt;
        return last_os_error_text();
    }
    for (const FileEntry& f : files) {
        if (auto err = delete_one(root.get(), f.path)) return err;
    }
    return std::nullopt;
}

}  // namespace qf

#include "core/delete_files.hpp"

#include <cerrno>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "common/beneath.hpp"
#include "common/files.hpp"
#include "common/os_error.hpp"

namespace qf {

namespace {

bool absent(int err) { return err == ENOENT || err == ENOTDIR; }

// One file; answers the error that stops the deletion, if any.
std::optional<std::string> delete_one(int root, std::string_view path) {
    auto parts = path_components(path);
    if (!parts) return "refusing to delete " + std::string(path) + ": not a path inside the save folder";
    // Open each folder on the way down below the last one opened, refusing links.
    std::vector<UniqueFd> dirs;
    int parent = root;
    for (std::size_t i = 0; i + 1 < parts->size(); ++i) {
        const int fd = open_child_folder(parent, (*parts)[i].c_str(), false);
        if (fd < 0) {
            // A missing folder: the file is gone too, and no folder on the way can be empty of it.
            // A link in place of the folder answers ELOOP, not absent.
            if (absent(errno)) return std::nullopt;
            return last_os_error_text();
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

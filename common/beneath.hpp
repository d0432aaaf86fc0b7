// Reaching files below a folder without following symbolic links.
//
// A torrent names its own files, and anyone who can write into its save folder can put a link
// where one of them goes: written, read or deleted through it, the file would be one of the user's
// own outside the folder. So below the folder no symbolic link is followed at all, on the way or at
// the end. That is simpler than judging where a link leads, which may change right after the look.
// The folder itself is reached by its path, links included: the user chose it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/files.hpp"

namespace qf {

// The '/'-separated components of a relative path; nothing when one of them is empty, "." or
// "..", or holds a NUL byte (such a path could lead anywhere but down).
std::optional<std::vector<std::string>> path_components(std::string_view path);

// Opens the folder `name` of the open folder `parent` as a place to reach what is in it (O_PATH:
// it needs no read permission), refusing a link in its place:
// then errno is ELOOP, whatever the kernel answered. With `create` a missing folder is made first.
// Answers the descriptor, or -1 with errno set.
int open_child_folder(int parent, const char* name, bool create);

// What open_beneath opened, or why it could not.
struct BeneathFd {
    UniqueFd fd;
    int error = 0;     // errno of the failure; ELOOP when a symbolic link was in the way
    std::string link;  // then the link's own path below the folder, when it could be told
    // The failure as text: "<folder>/<link> is a symbolic link", else the system's text.
    std::string text(const std::filesystem::path& folder) const;
};

// Opens `path` (relative, '/'-separated) below the open folder `root` with open(2)'s `flags` and
// `mode`, following no symbolic link on the way or at the end. With O_CREAT the folders missing on
// the way are made too. One call where the kernel has openat2 (Linux 5.6), else one per component.
BeneathFd open_beneath(int root, std::string_view path, int flags, mode_t mode = 0666);
// The same one component at a time, as on kernels without openat2; its own entry for the tests.
BeneathFd open_beneath_by_component(int root, std::string_view path, int flags, mode_t mode = 0666);

}  // namespace qf

// The permission bits of a file or folder, for tests of what the program keeps private.
#pragma once

#include <sys/stat.h>

#include <filesystem>

namespace qf::test {

// Links followed; 0 when it cannot be read.
inline unsigned mode_of(const std::filesystem::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

}  // namespace qf::test

// Deleting a torrent's downloaded files without ever leaving its save folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/metainfo.hpp"

namespace qf {

// Deletes each file of `files` (paths relative to `save_dir`, '/'-separated) and then the folders
// it leaves empty, climbing towards `save_dir`, which is never removed. A file or folder that is
// already absent is no error. The walk below `save_dir` follows no symbolic link: a link in place
// of a folder stops that file with an error, a link in place of a file is removed itself. Stops at
// the first error and answers its text.
std::optional<std::string> delete_torrent_files(const std::filesystem::path& save_dir,
                                                const std::vector<FileEntry>& files);

}  // namespace qf

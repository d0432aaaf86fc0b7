// The disk view of one torrent: its files, where they live and how its bytes map onto them. The
// record holds one and the disk jobs read through it (engine/storage.hpp); it knows nothing of torrents.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "engine/file_cache.hpp"
#include "engine/metainfo.hpp"

namespace qf {

// Shared read-only by the record and its disk jobs; replaced whole.
struct StorageLayout {
    std::filesystem::path save_dir;
    std::vector<FileEntry> files;
    std::uint64_t piece_length = 0;
    std::uint64_t total_length = 0;
    // Where its descriptors are kept, under which owner; none: every access opens its own.
    std::shared_ptr<FileCache> open_files;
    FileCache::Owner owner = 0;
};

}  // namespace qf

// Open files of the engine's torrents, kept between disk jobs and shared by all of them.
//
// Reads and writes of a piece reuse a descriptor instead of opening the file for every range. The
// cache holds at most `max_open` descriptors; the one used longest ago is closed first. A file in
// use by a disk job stays open until that job lets go of it, so the count may pass the bound by at
// most the number of jobs running at once.
//
// Each torrent is one owner. Closing an owner closes its cached files at once and, until the owner
// is opened again, its files are opened for a single job and closed right after: a paused or
// released torrent keeps no descriptor, even when a job that was already under way still reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <utility>

#include "common/result.hpp"

namespace qf {

// One open descriptor, closed when the last holder lets go.
class OpenFile {
public:
    OpenFile(int fd, bool writable) : fd_(fd), writable_(writable) {}
    ~OpenFile();
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    int fd() const { return fd_; }
    bool writable() const { return writable_; }

private:
    int fd_;
    bool writable_;
};

// Opens the file at `path` (relative, '/'-separated) below `save_dir` for reading, or for reading
// and writing: then the save folder, the folders on the way and the file are created when missing
// (never truncated). No symbolic link below the save folder is followed (common/beneath.hpp): one
// on the way or in the file's place fails with "<its path> is a symbolic link".
Result<std::shared_ptr<OpenFile>> open_file(const std::filesystem::path& save_dir, std::string_view path, bool write);

class FileCache {
public:
    using Owner = std::uint64_t;
    static constexpr std::size_t DEFAULT_OPEN_FILES = 128;

    explicit FileCache(std::size_t max_open = DEFAULT_OPEN_FILES);
    FileCache(const FileCache&) = delete;
    FileCache& operator=(const FileCache&) = delete;

    // A new owner, open.
    Owner new_owner();
    // File `index` of `owner`, found at `path` below `save_dir`: the cached descriptor, or a newly
    // opened one (see open_file), which is cached while the owner is open. A cached read-only
    // descriptor is replaced when a write asks for the file.
    Result<std::shared_ptr<OpenFile>> open(Owner owner, std::size_t index, const std::filesystem::path& save_dir,
                                           std::string_view path, bool write);
    // Closes the owner's cached files; from now on its files are not cached until reopen().
    void close(Owner owner);
    // The owner's files are cached again.
    void reopen(Owner owner);

    std::size_t max_open() const { return max_open_; }
    // Descriptors in the cache now.
    std::size_t cached() const;

private:
    using Key = std::pair<Owner, std::size_t>;
    struct Entry {
        Key key;
        std::shared_ptr<OpenFile> file;
    };

    const std::size_t max_open_;
    mutable std::mutex m_;
    Owner next_owner_ = 1;
    std::set<Owner> open_owners_;
    std::list<Entry> lru_;  // used most recently first
    std::map<Key, std::list<Entry>::iterator> index_;
};

}  // namespace qf

/*
 * Opens a torrent's files below its save folder and caches their descriptors for all owners:
 * `lru_` keeps entries by last use and `index_` maps each (owner, file index) to its entry. `open`
 * looks up the cache under `m_`, opens a missing file without the lock and checks again before
 * inserting. Descriptors leaving the cache go into a local `dropped` vector declared before the
 * lock guard, so the guard unlocks first and they close after it.
 */
#include "engine/file_cache.hpp"

#include <cerrno>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "common/beneath.hpp"
#include "common/files.hpp"
#include "common/os_error.hpp"

namespace qf {

OpenFile::~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
}

Result<std::shared_ptr<OpenFile>> open_file(const std::filesystem::path& save_dir, std::string_view path, bool write) {
    // The save folder itself is opened by its path, a link included: the user chose it.
    int root_fd = ::open(save_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    // Only a write creates a missing save folder and then tries to open it once more; a read of a
    // missing folder fails just below.
    if (root_fd < 0 && errno == ENOENT && write) {
        std::error_code ec;
        std::filesystem::create_directories(save_dir, ec);
        if (ec) return error_code_failure(ec);
        root_fd = ::open(save_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
    if (root_fd < 0) return last_os_failure();
    // Closes the folder descriptor on every return; open_beneath resolves `path` relative to it.
    const UniqueFd root(root_fd);
    BeneathFd opened = open_beneath(root.get(), path, write ? O_RDWR | O_CREAT : O_RDONLY);
    if (opened.fd.get() < 0) {
        return fail(opened.text(save_dir), std::error_code(opened.error, std::system_category()));
    }
    return std::make_shared<OpenFile>(opened.fd.release(), write);
}

FileCache::FileCache(std::size_t max_open) : max_open_(max_open) {}

FileCache::Owner FileCache::new_owner() {
    std::lock_guard lk(m_);
    const Owner owner = next_owner_++;
    open_owners_.insert(owner);
    return owner;
}

Result<std::shared_ptr<OpenFile>> FileCache::open(Owner owner, std::size_t index,
                                                  const std::filesystem::path& save_dir, std::string_view path,
                                                  bool write) {
    const Key key{owner, index};
    {
        std::lock_guard lk(m_);
        // A writable cached descriptor serves reads and writes; a read-only one serves only reads.
        if (auto it = index_.find(key); it != index_.end() && (it->second->file->writable() || !write)) {
            lru_.splice(lru_.begin(), lru_, it->second);
            return it->second->file;
        }
    }
    // Opened without the lock: creating folders and opening may wait on the disk.
    QF_TRY(std::shared_ptr<OpenFile> file, open_file(save_dir, path, write));
    // Closed once the lock is released, by whoever holds them last.
    std::vector<std::shared_ptr<OpenFile>> dropped;
    std::lock_guard lk(m_);
    // For a closed owner or a zero capacity, the descriptor goes only to the caller and closes
    // when the caller lets go.
    if (!open_owners_.contains(owner) || max_open_ == 0) return file;
    if (auto it = index_.find(key); it != index_.end()) {
        // Another job opened it meanwhile: keep the one that serves both.
        if (it->second->file->writable() || !write) {
            lru_.splice(lru_.begin(), lru_, it->second);
            return it->second->file;
        }
        // The read-only entry gives way to the writable one; jobs still holding the old descriptor
        // keep using it.
        dropped.push_back(std::move(it->second->file));
        lru_.erase(it->second);
        index_.erase(it);
    }
    lru_.push_front(Entry{key, file});
    index_.emplace(key, lru_.begin());
    // With max_open 2 and a third file cached, the entry at the back, used longest ago, is
    // dropped.
    while (lru_.size() > max_open_) {
        dropped.push_back(std::move(lru_.back().file));
        index_.erase(lru_.back().key);
        lru_.pop_back();
    }
    return file;
}

void FileCache::close(Owner owner) {
    std::vector<std::shared_ptr<OpenFile>> dropped;
    std::lock_guard lk(m_);
    open_owners_.erase(owner);
    // index_ is ordered by owner, then index, so the owner's entries start at index 0 and follow
    // one another.
    auto it = index_.lower_bound(Key{owner, 0});
    while (it != index_.end() && it->first.first == owner) {
        dropped.push_back(std::move(it->second->file));
        lru_.erase(it->second);
        it = index_.erase(it);
    }
}

void FileCache::reopen(Owner owner) {
    std::lock_guard lk(m_);
    open_owners_.insert(owner);
}

std::size_t FileCache::cached() const {
    std::lock_guard lk(m_);
    return lru_.size();
}

}  // namespace qf

// File handling shared by the libraries: whole-file reads, replacement through a flushed temporary sibling, and
// moving aside a file that exists but cannot be used, so that nothing overwrites it unseen.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace qf {

// Owns a file descriptor and closes it when dropped.
class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    UniqueFd& operator=(UniqueFd&&) = delete;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd();
    int get() const { return fd_; }
    // Closes now and answers the errno of close (0 on success): a delayed write error may show
    // only there.
    int close_checked();
    // Hands the descriptor over to the caller, who closes it.
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// One line on standard error, written with a single call so that lines of different threads do
// not mix.
void print_line(std::string_view line);

struct FileRead {
    std::string bytes;
    int error = 0;  // errno of the failed open or read; 0 when `bytes` holds the whole file
};
FileRead read_whole_file(const std::filesystem::path& path);
// Reads an open file from where it stands to its end; more than `limit` bytes fail with EFBIG.
FileRead read_to_end(int fd, std::uint64_t limit = UINT64_MAX);

// Creates the folder with its missing parents, each private to the user (0700); a folder that
// exists keeps its mode. The error is the system's text.
Result<void> create_private_folders(const std::filesystem::path& dir);

// Permissions of a file that replace_file writes.
enum class FileAccess : unsigned char {
    shared,   // created 0644 less the umask; an existing temporary keeps its mode
    private_, // 0600 whatever existed before: what the user downloads, who may control this program
};

// Writes `bytes` to `temp` (created or truncated), flushes it to disk, renames it over `target` and
// flushes the folder, so that `target` always holds either its old or its new contents whole.
// `temp` must be in the same folder as `target`. The error is the system's text. A failed write
// removes `temp` again (a full disk must not keep half-written temporaries); after a failed
// rename the whole `temp` stays in place.
Result<void> replace_file(const std::filesystem::path& target, const std::filesystem::path& temp,
                          std::string_view bytes, FileAccess access = FileAccess::shared);

// Renames a file that exists but could not be read or parsed to "<name>.bad", or when that is
// taken to the first free "<name>.bad.1", "<name>.bad.2", ... (an older copy is never replaced),
// and says so on standard error; `why` is the reason it could not be used. Answers whether the
// file was moved.
bool move_aside(const std::filesystem::path& path, std::string_view why);

}  // namespace qf

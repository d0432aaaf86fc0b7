#include "common/files.hpp"

#include <cerrno>
#include <cstdio>
#include <vector>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/os_error.hpp"

namespace qf {

UniqueFd::~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
}

int UniqueFd::close_checked() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0 ? 0 : errno;
}

void print_line(std::string_view line) {
    std::string s(line);
    s += '\n';
    std::fwrite(s.data(), 1, s.size(), stderr);
    std::fflush(stderr);
}

FileRead read_whole_file(const std::filesystem::path& path) {
    FileRead out;
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        out.error = errno;
        return out;
    }
    return read_to_end(fd.get());  // a folder answers EISDIR
}

FileRead read_to_end(int fd, std::uint64_t limit) {
    FileRead out;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            out.error = errno;
            out.bytes.clear();
            return out;
        }
        if (static_cast<std::uint64_t>(n) > limit - out.bytes.size()) {
            out.error = EFBIG;
            out.bytes.clear();
            return out;
        }
        out.bytes.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

Result<void> create_private_folders(const std::filesystem::path& dir) {
    // Find the nearest folder that exists, then make the missing ones below it, outermost first.
    std::vector<std::filesystem::path> missing;
    for (auto p = dir; !p.empty(); p = p.parent_path()) {
        struct stat st {};
        if (::stat(p.c_str(), &st) == 0) break;
        if (errno != ENOENT) return fail(last_os_error_text());
        missing.push_back(p);
        if (p == p.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return fail(last_os_error_text());
    }
    return {};
}

namespace {

Result<void> write_temp(const std::filesystem::path& temp, std::string_view bytes, FileAccess access) {
    const mode_t mode = access == FileAccess::private_ ? 0600 : 0644;
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (fd.get() < 0) return fail(last_os_error_text());
    // From here on the temporary exists; whatever fails, it must not stay behind half written.
    auto failed = [&](int err) {
        ::unlink(temp.c_str());
        return fail(os_error_text(err));
    };
    // An earlier temporary keeps its mode through O_CREAT; a private file must not.
    if (access == FileAccess::private_ && ::fchmod(fd.get(), 0600) != 0) return failed(errno);
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return failed(errno);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd.get()) != 0) return failed(errno);
    if (const int err = fd.close_checked(); err != 0) return failed(err);
    return {};
}

}  // namespace

Result<void> replace_file(const std::filesystem::path& target, const std::filesystem::path& temp,
                          std::string_view bytes, FileAccess access) {
    QF_TRY_VOID(write_temp(temp, bytes, access));
    // A failed rename keeps `temp`: it is whole, and may be the only copy of the change.
    if (::rename(temp.c_str(), target.c_str()) != 0) return fail(last_os_error_text());
    // The rename itself reaches the disk with the folder; a failure here changes nothing that a
    // reader of the file can see, so it is not reported.
    const auto parent = target.parent_path();
    UniqueFd dir(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) ::fsync(dir.get());
    return {};
}

namespace {

// Renames `from` to `to` unless `to` exists. Where the file system cannot refuse an existing
// target by itself, a look first comes close enough: only this program names files ".bad".
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0) return EEXIST;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

}  // namespace

bool move_aside(const std::filesystem::path& path, std::string_view why) {
    // An earlier copy may be the only one of what the user had: each goes to a name of its own.
    constexpr unsigned max_copies = 1000;
    std::filesystem::path bad;
    int err = EEXIST;
    for (unsigned n = 0; n < max_copies && err == EEXIST; ++n) {
        bad = path;
        bad += n == 0 ? std::string(".bad") : ".bad." + std::to_string(n);
        err = rename_no_replace(path, bad);
    }
    if (err != 0) {
        print_line(path.string() + " cannot be used (" + std::string(why) +
                   ") and could not be moved aside: " + os_error_text(err));
        return false;
    }
    print_line(path.string() + " cannot be used (" + std::string(why) + "); moved it to " + bad.string());
    return true;
}

}  // namespace qf

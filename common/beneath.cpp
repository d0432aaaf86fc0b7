#include "common/beneath.hpp"

#include <atomic>
#include <cerrno>
#include <optional>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "common/os_error.hpp"

namespace qf {

namespace {

// Set once the kernel has answered that it has no openat2.
std::atomic<bool> beneath_without_openat2{false};

bool is_link_at(int dir, const char* name) {
    struct stat st{};
    return ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

std::string joined_prefix(const std::vector<std::string>& parts, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) out += '/';
        out += parts[i];
    }
    return out;
}

BeneathFd beneath_failure(int error, std::string link = {}) {
    BeneathFd out;
    out.error = error;
    out.link = std::move(link);
    return out;
}

BeneathFd beneath_opened(int fd) { return BeneathFd{UniqueFd(fd), 0, {}}; }

// The link that made openat2 answer ELOOP: the first component, from the top, that is one.
BeneathFd beneath_link_found(int root, const std::vector<std::string>& parts) {
    for (std::size_t n = 1; n <= parts.size(); ++n) {
        const std::string prefix = joined_prefix(parts, n);
        if (is_link_at(root, prefix.c_str())) return beneath_failure(ELOOP, prefix);
    }
    return beneath_failure(ELOOP);  // gone again meanwhile
}

BeneathFd by_component(int root, const std::vector<std::string>& parts, int flags, mode_t mode) {
    const bool create = (flags & O_CREAT) != 0;
    std::optional<UniqueFd> held;
    int dir = root;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        const int fd = open_child_folder(dir, parts[i].c_str(), create);
        if (fd < 0) return beneath_failure(errno, errno == ELOOP ? joined_prefix(parts, i + 1) : std::string());
        held.emplace(fd);  // closes the one above, no longer needed
        dir = fd;
    }
    const char* last = parts.back().c_str();
    const int fd = ::openat(dir, last, flags | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        const int err = errno;
        if (is_link_at(dir, last)) return beneath_failure(ELOOP, joined_prefix(parts, parts.size()));
        return beneath_failure(err);
    }
    BeneathFd out = beneath_opened(fd);
    // O_PATH with O_NOFOLLOW opens a link itself.
    struct stat st{};
    if ((flags & O_PATH) != 0 && ::fstat(fd, &st) == 0 && S_ISLNK(st.st_mode)) {
        return beneath_failure(ELOOP, joined_prefix(parts, parts.size()));
    }
    return out;
}

}  // namespace

std::optional<std::vector<std::string>> path_components(std::string_view path) {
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

int open_child_folder(int parent, const char* name, bool create) {
    for (bool made = false;; made = true) {
        const int fd = ::openat(parent, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) return fd;
        const int err = errno;
        // The kernel answers ELOOP or ENOTDIR for a link in place of the folder.
        if (is_link_at(parent, name)) {
            errno = ELOOP;
            return -1;
        }
        // mkdirat does not follow a link in the last place either (EEXIST).
        if (err == ENOENT && create && !made && (::mkdirat(parent, name, 0777) == 0 || errno == EEXIST)) continue;
        errno = err;
        return -1;
    }
}

std::string BeneathFd::text(const std::filesystem::path& folder) const {
    if (error == ELOOP && !link.empty()) return (folder / link).string() + " is a symbolic link";
    return os_error_text(error);
}

BeneathFd open_beneath_by_component(int root, std::string_view path, int flags, mode_t mode) {
    const auto parts = path_components(path);
    if (!parts) return beneath_failure(EINVAL);
    return by_component(root, *parts, flags, mode);
}

BeneathFd open_beneath(int root, std::string_view path, int flags, mode_t mode) {
    const auto parts = path_components(path);
    if (!parts) return beneath_failure(EINVAL);
    if (!beneath_without_openat2.load(std::memory_order_relaxed)) {
        open_how how{};
        how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
        how.mode = (flags & O_CREAT) != 0 ? mode : 0;  // openat2 refuses a mode it would not use
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
        const std::string p(path);
        const long fd = ::syscall(SYS_openat2, root, p.c_str(), &how, sizeof how);
        if (fd >= 0) return beneath_opened(static_cast<int>(fd));
        const int err = errno;
        if (err == ELOOP) return beneath_link_found(root, *parts);
        if (err == ENOSYS) {
            beneath_without_openat2.store(true, std::memory_order_relaxed);
        } else if (!(err == ENOENT && (flags & O_CREAT) != 0 && parts->size() > 1) && err != EAGAIN &&
                   err != EPERM) {
            // A missing folder on the way to a new file is made below; EAGAIN is the kernel's
            // "try again" after a rename raced the walk; some container filters answer EPERM for
            // system calls they do not know (a real EPERM comes back from the walk as well).
            return beneath_failure(err);
        }
    }
    return by_component(root, *parts, flags, mode);
}

}  // namespace qf

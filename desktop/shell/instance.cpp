/*
 * Implements the one-instance-per-user meeting point: a lock file and a Unix stream socket in a
 * private folder. claim_instance checks the folder, then takes an exclusive flock; only the lock
 * holder removes and rebinds the socket, so two launches never bind at once. send_to_instance
 * connects, writes the frame and waits for the acknowledgement byte, with every wait bounded by
 * one deadline.
 */
#include "desktop/shell/instance.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "common/os_error.hpp"
#include "core/platform.hpp"
#include "desktop/shell/handover.hpp"

namespace qf::shell {

namespace {

using Clock = std::chrono::steady_clock;

// Owns one descriptor and closes it when destroyed unless release has handed it on; copying is
// deleted so that it is closed only once.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

Result<sockaddr_un> socket_address(const std::filesystem::path& dir) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = (dir / INSTANCE_SOCKET_NAME).string();
    // sun_path needs room for the terminating NUL, so a path exactly its size is refused too.
    if (path.size() >= sizeof(addr.sun_path)) return fail("the socket path " + path + " is too long");
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return addr;
}

int remaining_ms(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Time already past becomes 0, which poll treats as an immediate check rather than an endless
    // wait.
    return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

std::filesystem::path instance_dir() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/') return std::filesystem::path(runtime) / APP_IDENTIFIER;
    return std::filesystem::path("/tmp") / (std::string(APP_IDENTIFIER) + "-" + std::to_string(::getuid()));
}

Result<void> ensure_private_dir(const std::filesystem::path& dir) {
    const std::string p = dir.string();
    // EEXIST lets an existing folder through to the checks below, which apply to it as much as to
    // a new one.
    if (::mkdir(p.c_str(), 0700) != 0 && errno != EEXIST) {
        return fail("cannot create " + p + ": " + last_os_error_text());
    }
    struct stat st{};
    // lstat, not stat, so that a link in the folder's place is seen as a link instead of being
    // followed.
    if (::lstat(p.c_str(), &st) != 0) return fail("cannot read " + p + ": " + last_os_error_text());
    if (S_ISLNK(st.st_mode)) return fail(p + " is a symbolic link");
    if (!S_ISDIR(st.st_mode)) return fail(p + " is not a folder");
    if (st.st_uid != ::getuid()) return fail(p + " belongs to another user");
    // Only the permission bits 0700 exactly pass: any bit for group or others, or a missing owner
    // bit, fails.
    if ((st.st_mode & 0777) != 0700) return fail(p + " is open to other users (mode must be 0700)");
    return {};
}

Result<InstanceClaim> claim_instance(const std::filesystem::path& dir) {
    QF_TRY_VOID(ensure_private_dir(dir));
    const std::string lock_path = (dir / INSTANCE_LOCK_NAME).string();
    Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (lock.get() < 0) return fail("cannot open " + lock_path + ": " + last_os_error_text());
    // LOCK_NB turns a held lock into an immediate answer instead of a wait; the lock lasts as long
    // as lock_fd stays open.
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        // Another process has the lock: the result is a claim with primary false and no
        // descriptors, not an error.
        if (errno == EWOULDBLOCK) return InstanceClaim{};
        return fail("cannot lock " + lock_path + ": " + last_os_error_text());
    }
    QF_TRY(const sockaddr_un addr, socket_address(dir));
    ::unlink(addr.sun_path);  // left by an instance that ended without removing it
    Fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (sock.get() < 0) return fail("cannot create a local socket: " + last_os_error_text());
    if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        return fail(std::string("cannot bind ") + addr.sun_path + ": " + last_os_error_text());
    }
    if (::listen(sock.get(), 64) != 0) return fail("cannot listen: " + last_os_error_text());
    InstanceClaim claim;
    claim.primary = true;
    claim.lock_fd = lock.release();
    claim.listen_fd = sock.release();
    return claim;
}

Result<void> send_to_instance(const std::filesystem::path& dir, std::string_view framed,
                              std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    QF_TRY(const sockaddr_un addr, socket_address(dir));
    std::string last_error;
    for (;;) {
        Fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (sock.get() < 0) return fail("cannot create a local socket: " + last_os_error_text());
        if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
            // The holder of the lock may not have bound its socket yet.
            last_error = last_os_error_text();
            // ENOENT (no socket file yet) and ECONNREFUSED (a file with no listener) are retried
            // every 20 ms until the deadline.
            if ((errno == ENOENT || errno == ECONNREFUSED) && remaining_ms(deadline) > 0) {
                ::usleep(20'000);
                continue;
            }
            return fail("cannot connect: " + last_error);
        }
        const int flags = ::fcntl(sock.get(), F_GETFL);
        ::fcntl(sock.get(), F_SETFL, flags | O_NONBLOCK);
        std::size_t sent = 0;
        while (sent < framed.size()) {
            pollfd p{sock.get(), POLLOUT, 0};
            const int r = ::poll(&p, 1, remaining_ms(deadline));
            // Reports whole seconds of the full timeout: the default 10000 ms gives "10 s", and
            // 500 ms gives "0 s".
            if (r == 0) return fail("no answer within " + std::to_string(timeout.count() / 1000) + " s");
            if (r < 0 && errno == EINTR) continue;
            const ssize_t n = ::send(sock.get(), framed.data() + sent, framed.size() - sent, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EAGAIN || errno == EINTR) continue;
                return fail("cannot send: " + last_os_error_text());
            }
            sent += static_cast<std::size_t>(n);
        }
        for (;;) {
            pollfd p{sock.get(), POLLIN, 0};
            const int r = ::poll(&p, 1, remaining_ms(deadline));
            if (r == 0) return fail("no answer within " + std::to_string(timeout.count() / 1000) + " s");
            if (r < 0 && errno == EINTR) continue;
            char c = 0;
            const ssize_t n = ::recv(sock.get(), &c, 1, 0);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            // Only the exact HANDOVER_ACK byte counts as success; any other byte, or end of stream
            // (n == 0), means the message was not taken.
            if (n == 1 && c == HANDOVER_ACK) return {};
            if (n < 0) return fail("connection lost: " + last_os_error_text());
            return fail("the running instance closed the connection");
        }
    }
}

Result<uid_t> socket_peer_uid(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    // SO_PEERCRED gives the credentials that the peer process had when the connection was made.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        return fail("cannot read the peer's credentials: " + last_os_error_text());
    }
    return cred.uid;
}

}  // namespace qf::shell

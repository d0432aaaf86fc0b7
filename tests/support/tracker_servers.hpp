// Scripted trackers for the tracker client tests: an HTTP server and a UDP server on 127.0.0.1, each
// on a thread of its own, answering with whatever bytes the test scripts.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "async/runtime.hpp"

namespace qf::test {

namespace detail {

inline sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    return sa;
}

// Reads back the port the kernel chose after a bind to port 0, converting it from network order,
// so that a stored port of bytes 0x1F 0x90 comes back as 8080.
inline std::uint16_t bound_port(int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.sin_port);
}

// Owns the wake-up descriptor that tells a server thread to stop.
class Stopper {
public:
    // An eventfd counter that starts at zero and becomes readable once stop() adds to it, so a
    // poll on it beside a socket wakes the server thread.
    Stopper() : fd_(::eventfd(0, EFD_CLOEXEC)) {}
    ~Stopper() { ::close(fd_); }
    // Nothing in this header reads the counter back, so once written the descriptor stays readable
    // and every later poll in the thread sees it.
    void stop() const {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(fd_, &one, sizeof one);
    }
    int fd() const { return fd_; }

private:
    int fd_;
};

}  // namespace detail

// A port on 127.0.0.1 on which nothing listens (TCP or UDP), at least for a moment.
inline std::uint16_t unused_loopback_port(int type = SOCK_STREAM) {
    // The port is free once the socket closes, but the kernel may hand it out again later.
    const int fd = ::socket(AF_INET, type, 0);
    auto sa = detail::loopback(0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    const std::uint16_t port = detail::bound_port(fd);
    ::close(fd);
    return port;
}

// Answers every connection with the script's bytes for the request it read (everything up to the
// blank line), then closes it, or keeps it open until the server is destroyed.
class ScriptedHttpTracker {
public:
    // The bytes go out exactly as given, so a script must write the status line and headers
    // itself; with close false the connection stays open until the server is destroyed.
    struct Reply {
        std::string bytes;
        bool close = true;
        Duration delay{};  // on the scaled clock, before the reply is sent
    };
    using Script = std::function<Reply(const std::string& request)>;

    // The socket is listening and the port known before the thread starts, so port() is usable as
    // soon as the constructor returns.
    explicit ScriptedHttpTracker(Script script) : script_(std::move(script)) {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        auto sa = detail::loopback(0);
        if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listen_fd_, 16) != 0) {
            throw std::runtime_error("cannot listen on 127.0.0.1");
        }
        port_ = detail::bound_port(listen_fd_);
        thread_ = std::thread([this] { run(); });
    }
    // Stop wakes the thread, join waits for it to leave run(), and only then is the listening
    // socket closed, so run() never polls a closed descriptor.
    ~ScriptedHttpTracker() {
        stopper_.stop();
        thread_.join();
        ::close(listen_fd_);
    }
    ScriptedHttpTracker(const ScriptedHttpTracker&) = delete;
    ScriptedHttpTracker& operator=(const ScriptedHttpTracker&) = delete;

    std::uint16_t port() const { return port_; }
    std::vector<std::string> requests() const {
        std::lock_guard lk(m_);
        return requests_;
    }

private:
    // False when the server is told to stop while waiting.
    bool wait_readable(int fd) const {
        // Blocks with no time-out until the socket or the stopper is readable; the result is false
        // whenever the stopper fired, even if the socket is readable too.
        pollfd fds[2] = {{fd, POLLIN, 0}, {stopper_.fd(), POLLIN, 0}};
        ::poll(fds, 2, -1);
        return (fds[1].revents & POLLIN) == 0;
    }

    // Serves one connection at a time on this thread, so a client that never finishes its headers
    // holds up every later accept until it closes or the server stops.
    void run() {
        std::vector<int> kept_open;
        while (wait_readable(listen_fd_)) {
            const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            std::string request;
            char buf[4096];
            // Stops at the header terminator, so any body after the blank line is kept only if it
            // came in the same reads; a stop or an early close still records and answers the
            // partial request.
            while (request.find("\r\n\r\n") == std::string::npos && wait_readable(fd)) {
                const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                if (n <= 0) break;
                request.append(buf, static_cast<std::size_t>(n));
            }
            {
                std::lock_guard lk(m_);
                requests_.push_back(request);
            }
            // The script runs outside the lock, so it may itself call requests() without
            // deadlocking on the non-recursive mutex.
            const Reply reply = script_(request);
            // The sleep blocks the whole thread, stop included, so a destructor called during a
            // long delay waits for it to end.
            if (reply.delay > Duration::zero()) std::this_thread::sleep_for(ScaledClock::to_real(reply.delay));
            std::size_t sent = 0;
            while (sent < reply.bytes.size()) {
                // MSG_NOSIGNAL makes a write to a client that already left fail instead of raising
                // SIGPIPE; the loop resumes after partial writes.
                const ssize_t n = ::send(fd, reply.bytes.data() + sent, reply.bytes.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += static_cast<std::size_t>(n);
            }
            if (reply.close) {
                ::close(fd);
            } else {
                kept_open.push_back(fd);
            }
        }
        // Connections kept open by close=false end only here, after the stop.
        for (const int fd : kept_open) ::close(fd);
    }

    Script script_;
    detail::Stopper stopper_;
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    mutable std::mutex m_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

// Receives datagrams and sends what the script returns for each, every datagram after its delay
// on the scaled clock, to the sender.
class ScriptedUdpTracker {
public:
    // One datagram the script wants sent, its delay counted from when the script returns.
    struct Send {
        Duration delay{};
        std::string bytes;
    };
    struct Received {
        Instant at;
        std::string bytes;
    };
    // `index` counts the datagrams received so far, from 0.
    using Script = std::function<std::vector<Send>(const std::string& datagram, std::size_t index)>;

    explicit ScriptedUdpTracker(Script script) : script_(std::move(script)) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // The kernel's arrival time, so that a late wake-up of this thread does not skew it.
        const int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
        auto sa = detail::loopback(0);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) throw std::runtime_error("cannot bind");
        port_ = detail::bound_port(fd_);
        thread_ = std::thread([this] { run(); });
    }
    ~ScriptedUdpTracker() {
        stopper_.stop();
        thread_.join();
        ::close(fd_);
    }
    ScriptedUdpTracker(const ScriptedUdpTracker&) = delete;
    ScriptedUdpTracker& operator=(const ScriptedUdpTracker&) = delete;

    std::uint16_t port() const { return port_; }
    std::vector<Received> received() const {
        std::lock_guard lk(m_);
        return received_;
    }

private:
    // The scaled instant at which the kernel received the datagram.
    static Instant arrival_time(msghdr& msg) {
        // Finds the kernel's realtime stamp, measures how long ago it was against the realtime
        // clock now, multiplies by the scale and subtracts that from the scaled now: 2 ms ago at
        // scale 10 gives 20 ms before now. A negative gap or a missing stamp gives now itself.
        const Instant now = ScaledClock::now();
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
            timespec stamp{};
            std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
            timespec wall{};
            ::clock_gettime(CLOCK_REALTIME, &wall);
            const double ago = static_cast<double>(wall.tv_sec - stamp.tv_sec) +
                               static_cast<double>(wall.tv_nsec - stamp.tv_nsec) / 1e9;
            if (ago < 0) return now;
            return now - std::chrono::duration_cast<Duration>(std::chrono::duration<double>(ago * ScaledClock::scale()));
        }
        return now;
    }

    struct Pending {
        Instant due;
        std::string bytes;
        sockaddr_in to;
    };

    // Each turn sends what is due, then polls until the earliest pending reply or a new datagram,
    // or forever when nothing is pending.
    void run() {
        std::vector<Pending> pending;
        for (;;) {
            const Instant now = ScaledClock::now();
            for (auto it = pending.begin(); it != pending.end();) {
                if (it->due <= now) {
                    ::sendto(fd_, it->bytes.data(), it->bytes.size(), 0, reinterpret_cast<const sockaddr*>(&it->to),
                             sizeof it->to);
                    it = pending.erase(it);
                } else {
                    ++it;
                }
            }
            int timeout_ms = -1;
            for (const auto& p : pending) {
                const auto real = ScaledClock::to_real(p.due - now);
                // Rounding up keeps poll from waking before the due instant: 0.3 ms of real time
                // becomes 1 ms, where truncating would give 0 and spin until it came due.
                const int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(real).count());
                timeout_ms = timeout_ms < 0 ? ms : std::min(timeout_ms, ms);
            }
            pollfd fds[2] = {{fd_, POLLIN, 0}, {stopper_.fd(), POLLIN, 0}};
            ::poll(fds, 2, timeout_ms);
            // Replies not yet due when the stop comes are never sent.
            if (fds[1].revents & POLLIN) return;
            if ((fds[0].revents & POLLIN) == 0) continue;
            // Big enough for any UDP payload.
            char buf[65536];
            sockaddr_in from{};
            // Aligned and sized for exactly one timestamp control message.
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
            iovec iov{buf, sizeof buf};
            msghdr msg{};
            msg.msg_name = &from;
            msg.msg_namelen = sizeof from;
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            const ssize_t n = ::recvmsg(fd_, &msg, 0);
            if (n < 0) continue;
            const std::string datagram(buf, static_cast<std::size_t>(n));
            std::size_t index = 0;
            {
                std::lock_guard lk(m_);
                // The index is the count before this datagram, so the first one gets 0, taken
                // under the same lock as the push so received() agrees with the indices the script
                // saw.
                index = received_.size();
                received_.push_back({arrival_time(msg), datagram});
            }
            // Each reply goes to the address recvmsg reported, with its due time counted from
            // after the script returned, not from arrival.
            for (auto& s : script_(datagram, index)) {
                pending.push_back({ScaledClock::now() + s.delay, std::move(s.bytes), from});
            }
        }
    }

    Script script_;
    detail::Stopper stopper_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    mutable std::mutex m_;
    std::vector<Received> received_;
    std::thread thread_;
};

// Big-endian fields of UDP tracker datagrams.
inline std::string be_bytes(std::uint64_t v, int n) {
    std::string out(static_cast<std::size_t>(n), '\0');
    for (int i = n - 1; i >= 0; --i) {
        out[static_cast<std::size_t>(i)] = static_cast<char>(v & 0xFF);
        v >>= 8;
    }
    return out;
}

// The inverse of be_bytes; at() throws std::out_of_range when the string is shorter than offset +
// n.
inline std::uint64_t read_be(const std::string& s, std::size_t offset, int n) {
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(s.at(offset + static_cast<std::size_t>(i)));
    return v;
}

// The transaction id of a request (connect or announce).
inline std::uint32_t udp_txid(const std::string& request) { return static_cast<std::uint32_t>(read_be(request, 12, 4)); }
// The action field at bytes 8 to 11, following the 8-byte connection id.
inline std::uint32_t udp_action(const std::string& request) { return static_cast<std::uint32_t>(read_be(request, 8, 4)); }

// 16 bytes: action 0, the request's transaction id, then the connection id.
inline std::string udp_connect_reply(std::uint32_t txid, std::uint64_t connection_id = 0x1122334455667788ull) {
    return be_bytes(0, 4) + be_bytes(txid, 4) + be_bytes(connection_id, 8);
}

// A 20-byte header with action 1, then the peers as given, each compact entry 6 bytes.
inline std::string udp_announce_reply(std::uint32_t txid, std::uint32_t interval, std::uint32_t leechers,
                                      std::uint32_t seeders, const std::string& compact_peers = {}) {
    return be_bytes(1, 4) + be_bytes(txid, 4) + be_bytes(interval, 4) + be_bytes(leechers, 4) +
           be_bytes(seeders, 4) + compact_peers;
}

// Action 3; the message follows raw, with no length or terminator.
inline std::string udp_error_reply(std::uint32_t txid, const std::string& message) {
    return be_bytes(3, 4) + be_bytes(txid, 4) + message;
}

// A compact peer entry: IPv4 address and port.
inline std::string compact_peer(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
    // Four address octets then the port in two big-endian bytes: (10, 0, 0, 1, 6881) ends in 1A
    // E1.
    return std::string{static_cast<char>(a), static_cast<char>(b), static_cast<char>(c), static_cast<char>(d)} +
           be_bytes(port, 2);
}

}  // namespace qf::test

// opentracker from Debian, run by tests on a free loopback port (HTTP and UDP on the same number)
// with a whitelist of the info hashes it may serve; its packaged build serves no others.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/tracker.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/engine_support.hpp"
#include "tests/support/tracker_servers.hpp"

namespace qf::test {

inline constexpr const char* OPENTRACKER = "/usr/bin/opentracker";

inline bool tcp_port_open(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto sa = detail::loopback(port);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    return ok;
}

// A port that is free for TCP and UDP on 127.0.0.1 at this moment.
inline std::uint16_t free_port_pair() {
    for (;;) {
        const std::uint16_t port = unused_loopback_port(SOCK_STREAM);
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        auto sa = detail::loopback(port);
        const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
        ::close(fd);
        if (free) return port;
    }
}

// Held from the choice of a tracker's port until the tracker has bound it, by one process at a time.
// The lock is on the tracker's own program file, which is there whenever a tracker is started, so
// that nothing is left behind.
class PortChoiceLock {
public:
    PortChoiceLock() : fd_(::open(OPENTRACKER, O_RDONLY | O_CLOEXEC)) {
        if (fd_ >= 0) ::flock(fd_, LOCK_EX);
    }
    ~PortChoiceLock() {
        if (fd_ >= 0) ::close(fd_);  // closing releases the lock
    }
    PortChoiceLock(const PortChoiceLock&) = delete;
    PortChoiceLock& operator=(const PortChoiceLock&) = delete;

private:
    int fd_;
};

class Opentracker {
public:
    // Runs opentracker in `dir` (its chroot and working folder) serving the hex info hashes of
    // `whitelist`. Null when it would not come up. It opens its port before it has read the
    // whitelist: callers wait until an announce for their hash is accepted. With `stats`, its
    // statistics page answers requests from 127.0.0.1 (announce_counts).
    static std::unique_ptr<Opentracker> start(const std::filesystem::path& dir, const std::vector<std::string>& whitelist,
                                              bool stats = false) {
        {
            std::ofstream out(dir / "whitelist.txt");
            for (const auto& h : whitelist) out << h << "\n";
        }
        if (stats) std::ofstream(dir / "opentracker.conf") << "access.stats 127.0.0.1\n";
        std::filesystem::permissions(dir, std::filesystem::perms::all);
        // opentracker binds its port with SO_REUSEPORT: two of them started at once on the same
        // free port (by test programs running side by side) would both come up and share its
        // connections, each refusing the other's torrents. The choice of a port and the tracker's
        // bind go one at a time across processes; a port a tracker holds is then no longer free.
        const PortChoiceLock one_at_a_time;
        for (int tries = 0; tries < 5; ++tries) {
            auto t = std::unique_ptr<Opentracker>(new Opentracker(dir, free_port_pair(), stats));
            if (t->wait_ready()) return t;
        }
        return nullptr;
    }
    static bool installed() { return ::access(OPENTRACKER, X_OK) == 0; }

    std::uint16_t port() const { return port_; }
    std::string http_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/announce"; }
    std::string udp_url() const { return "udp://127.0.0.1:" + std::to_string(port_); }

    // An HTTP announce for `hash` by a peer of the test's own that listens nowhere (port 9, discard)
    // and holds the whole torrent.
    Result<AnnounceResponse> probe(Runtime& rt, const InfoHash& hash, std::optional<std::string> event) const {
        AnnounceRequest r;
        r.info_hash = hash;
        r.peer_id.fill(static_cast<std::uint8_t>('P'));
        r.port = 9;
        r.left = 0;
        r.event = std::move(event);
        const std::string url = http_url();
        return block_on(rt, [&]() -> Awaitable<Result<AnnounceResponse>> { co_return co_await announce(url, r); });
    }
    // The tracker opens its port before it has read its whitelist: waits (real time, at most 10 s)
    // until a "stopped" announce for `hash`, which leaves no peer behind, is accepted.
    bool wait_serving(Runtime& rt, const InfoHash& hash) const {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!probe(rt, hash, "stopped").ok()) {
            if (std::chrono::steady_clock::now() >= end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    struct AnnounceCounts {
        std::uint64_t http = 0;
        std::uint64_t udp = 0;
    };
    // The announces it has received so far, from its statistics page (started with `stats`).
    std::optional<AnnounceCounts> announce_counts() const {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        auto sa = detail::loopback(port_);
        std::string page;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
            const std::string request = "GET /stats?mode=everything HTTP/1.0\r\n\r\n";
            if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
                char buf[4096];
                for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) page.append(buf, static_cast<std::size_t>(n));
            }
        }
        ::close(fd);
        // <connections><tcp>...<announce>N</announce>...</tcp><udp>...<announce>N</announce>
        const auto count_after = [&](std::string_view section) -> std::optional<std::uint64_t> {
            const std::size_t at = page.find(section);
            const std::string_view tag = "<announce>";
            const std::size_t value = at == std::string::npos ? at : page.find(tag, at);
            if (value == std::string::npos) return std::nullopt;
            return std::strtoull(page.c_str() + value + tag.size(), nullptr, 10);
        };
        const auto http = count_after("<tcp>");
        const auto udp = count_after("<udp>");
        if (!http || !udp) return std::nullopt;
        return AnnounceCounts{*http, *udp};
    }

private:
    Opentracker(const std::filesystem::path& dir, std::uint16_t port, bool stats) : port_(port) {
        const std::string p = std::to_string(port);
        std::vector<std::string> args{OPENTRACKER, "-i", "127.0.0.1", "-p", p, "-P", p, "-d", dir.string(),
                                      "-w", "whitelist.txt"};
        if (stats) {
            args.push_back("-f");
            args.push_back((dir / "opentracker.conf").string());
        }
        process_.emplace(std::move(args), dir);
    }

    // Waits (real time, bounded) until the tracker accepts connections; false when it exited.
    bool wait_ready() {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < end) {
            if (!process_->running()) return false;
            if (tcp_port_open(port_)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    std::uint16_t port_;
    std::optional<ChildProcess> process_;
};

}  // namespace qf::test

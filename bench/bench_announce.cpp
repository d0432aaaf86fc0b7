// How often a library of seeding torrents announces: N torrents (half over HTTP, half over UDP) on
// one opentracker on loopback, and N more whose tracker is stopped, all in one engine for S seconds.
//
//   bench_announce [N (1000)] [--seconds S (600)] [--stopped M (N)]
//
// opentracker (Debian's, started as the tests start it, with its statistics page open to
// 127.0.0.1) counts the announces it received; the figure is set against N × S / interval, the
// rate its interval asks for, and against the rounds that fit in S (the start-up round, plus one
// per interval). The stopped tracker is a port that takes every TCP connection and closes it at
// once, and reads every UDP datagram without answering: each connection and each UDP connect
// request is one attempt, as a stopped tracker would see it (a failed UDP announce sends three).
// Both are printed per minute, with the average over the minutes from the fourth on, when the
// back-off should have thinned the retries out. Each torrent is one file of 16 KiB, written to a
// temporary folder and checked before the torrent seeds.
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/control.hpp"
#include "bench/process_usage.hpp"
#include "engine/engine.hpp"
#include "engine/torrent_task.hpp"
#include "tests/support/engine_support.hpp"
#include "tests/support/opentracker.hpp"
#include "tests/support/torrent_builder.hpp"

namespace {

using namespace qf;
using bench::cpu_seconds;
using Clock = std::chrono::steady_clock;

// A tracker that is down, seen from its port: TCP connections are taken and closed at once, UDP
// datagrams read and left unanswered; both counted.
class StoppedTracker {
public:
    StoppedTracker() : port_(test::free_port_pair()) {
        tcp_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        udp_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(tcp_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        auto sa = test::detail::loopback(port_);
        ok_ = ::bind(tcp_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(tcp_, 4096) == 0 &&
              ::bind(udp_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
        if (ok_) thread_ = std::thread([this] { serve(); });
    }
    ~StoppedTracker() {
        stopper_.stop();
        if (thread_.joinable()) thread_.join();
        ::close(tcp_);
        ::close(udp_);
    }
    bool ok() const { return ok_; }
    std::string http_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/announce"; }
    std::string udp_url() const { return "udp://127.0.0.1:" + std::to_string(port_); }
    std::uint64_t connections() const { return connections_.load(); }
    std::uint64_t datagrams() const { return datagrams_.load(); }

private:
    void serve() {
        for (;;) {
            pollfd fds[3] = {{stopper_.fd(), POLLIN, 0}, {tcp_, POLLIN, 0}, {udp_, POLLIN, 0}};
            if (::poll(fds, 3, -1) < 0) continue;
            if (fds[0].revents != 0) return;
            if (fds[1].revents != 0) {
                const int c = ::accept4(tcp_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0) {
                    ++connections_;
                    ::close(c);
                }
            }
            if (fds[2].revents != 0) {
                char buf[2048];
                if (::recv(udp_, buf, sizeof buf, 0) >= 0) ++datagrams_;
            }
        }
    }

    std::uint16_t port_;
    int tcp_ = -1;
    int udp_ = -1;
    bool ok_ = false;
    test::detail::Stopper stopper_;
    std::atomic<std::uint64_t> connections_{0};
    std::atomic<std::uint64_t> datagrams_{0};
    std::thread thread_;
};

struct Seed {
    std::string name;
    std::string torrent;
    InfoHash hash{};
};

}  // namespace

int main(int argc, char** argv) {
    int torrents = 1000;
    int stopped = -1;
    double seconds = 600;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
            seconds = std::atof(argv[++i]);
        } else if (std::strcmp(argv[i], "--stopped") == 0 && i + 1 < argc) {
            stopped = std::atoi(argv[++i]);
        } else {
            torrents = std::atoi(argv[i]);
        }
    }
    if (stopped < 0) stopped = torrents;
    if (torrents < 1 || !(seconds > 0)) {
        std::fprintf(stderr, "usage: bench_announce [torrents (1000)] [--seconds S (600)] [--stopped M (torrents)]\n");
        return 2;
    }
    if (!test::Opentracker::installed()) {
        std::fprintf(stderr, "opentracker is not installed (scripts/install-deps installs it)\n");
        return 1;
    }
    std::string tmpl = (std::filesystem::temp_directory_path() / "qf-bench-announce-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return 1;
    const std::filesystem::path dir = tmpl;
    const std::filesystem::path data = dir / "data";
    const std::filesystem::path tracker_dir = dir / "tracker";
    std::filesystem::create_directories(data);
    std::filesystem::create_directories(tracker_dir);
    (void)raise_open_file_limit();

    // The data and torrents first: the tracker serves only the hashes on its whitelist.
    std::vector<Seed> seeds;
    std::vector<std::string> whitelist;
    for (int n = 0; n < torrents + stopped; ++n) {
        test::TorrentBuilder b;
        Seed s;
        s.name = "seed-" + std::to_string(n) + ".bin";
        b.name(s.name).piece_length(16384).length(16384);
        std::ofstream(data / s.name, std::ios::binary) << b.payload();
        s.torrent = b.torrent_bytes();
        auto mi = load_torrent_file(s.torrent);
        if (!mi) return 1;
        s.hash = mi->info_hash;
        if (n < torrents) whitelist.push_back(info_hash_hex(s.hash));
        seeds.push_back(std::move(s));
    }

    int status = 0;
    {
        Runtime runtime(0);
        Engine engine(runtime);
        auto tracker = test::Opentracker::start(tracker_dir, whitelist, true);
        StoppedTracker down;
        if (tracker == nullptr || !down.ok() || !tracker->wait_serving(runtime, seeds.front().hash)) {
            std::fprintf(stderr, "opentracker or the stopped tracker's port did not come up\n");
            return 1;
        }
        if (!test::block_on(runtime, [&engine] { return engine.listen(0, asio::ip::address_v4::loopback()); })) {
            std::fprintf(stderr, "cannot listen\n");
            return 1;
        }
        // What the tracker asks for: a few probes (opentracker varies its interval a little).
        std::uint64_t interval_sum = 0;
        std::uint64_t min_interval = 0;
        constexpr int PROBES = 5;
        for (int i = 0; i < PROBES; ++i) {
            auto r = tracker->probe(runtime, seeds.front().hash, std::nullopt);
            if (!r) {
                std::fprintf(stderr, "probe failed: %s\n", r.error().c_str());
                return 1;
            }
            interval_sum += r->interval;
            min_interval = std::max(min_interval, r->min_interval.value_or(0));
        }
        (void)tracker->probe(runtime, seeds.front().hash, "stopped");
        const double interval = static_cast<double>(interval_sum) / PROBES;
        const auto before = tracker->announce_counts();
        if (!before) {
            std::fprintf(stderr, "opentracker's statistics page did not answer\n");
            return 1;
        }

        std::vector<TorrentHandle> handles;
        handles.reserve(seeds.size());
        const auto t0 = Clock::now();
        const double cpu0 = cpu_seconds();
        for (std::size_t n = 0; n < seeds.size(); ++n) {
            auto mi = load_torrent_file(seeds[n].torrent);
            if (!mi) return 1;
            const bool up = n < static_cast<std::size_t>(torrents);
            const bool http = n % 2 == 0;
            const std::string url =
                up ? (http ? tracker->http_url() : tracker->udp_url()) : (http ? down.http_url() : down.udp_url());
            mi->trackers = {url};
            handles.push_back(add_torrent_from_metainfo(engine, std::move(*mi), data));
            resume_torrent(handles.back());
        }

        std::printf("%d seeding torrents on opentracker (interval %.0f s, min interval %llu s), %d on a stopped "
                    "tracker, %.0f s\n",
                    torrents, interval, static_cast<unsigned long long>(min_interval), stopped, seconds);
        std::printf("%8s %14s %14s %20s %20s\n", "minute", "ot HTTP", "ot UDP", "stopped: TCP conns", "stopped: UDP dgrams");
        auto last = *before;
        std::uint64_t last_conns = 0;
        std::uint64_t last_dgrams = 0;
        std::uint64_t late_conns = 0;
        std::uint64_t late_dgrams = 0;
        double late_minutes = 0;
        constexpr int LATE_FROM = 3;  // minutes counted from the fourth on
        for (int minute = 0; std::chrono::duration<double>(Clock::now() - t0).count() < seconds; ++minute) {
            const auto end = t0 + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(std::min(seconds, 60.0 * (minute + 1))));
            std::this_thread::sleep_until(end);
            const auto now_counts = tracker->announce_counts().value_or(last);
            const std::uint64_t conns = down.connections();
            const std::uint64_t dgrams = down.datagrams();
            const double span = std::min(60.0, seconds - 60.0 * minute);
            std::printf("%5d-%-2d %14llu %14llu %20llu %20llu\n", minute, minute + 1,
                        static_cast<unsigned long long>(now_counts.http - last.http),
                        static_cast<unsigned long long>(now_counts.udp - last.udp),
                        static_cast<unsigned long long>(conns - last_conns),
                        static_cast<unsigned long long>(dgrams - last_dgrams));
            std::fflush(stdout);
            if (minute >= LATE_FROM) {
                late_conns += conns - last_conns;
                late_dgrams += dgrams - last_dgrams;
                late_minutes += span / 60.0;
            }
            last = now_counts;
            last_conns = conns;
            last_dgrams = dgrams;
        }
        const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
        const double cpu = cpu_seconds() - cpu0;

        const std::uint64_t received = (last.http - before->http) + (last.udp - before->udp);
        const double steady = torrents * wall / interval;
        const double rounds = 1 + std::floor(wall / interval);
        std::printf("opentracker received %llu announces (HTTP %llu, UDP %llu) in %.0f s\n",
                    static_cast<unsigned long long>(received), static_cast<unsigned long long>(last.http - before->http),
                    static_cast<unsigned long long>(last.udp - before->udp), wall);
        std::printf("  against N x S / interval = %.0f (ratio %.2f); the start-up round plus one per interval = %.0f "
                    "(ratio %.2f)\n",
                    steady, static_cast<double>(received) / steady, torrents * rounds,
                    static_cast<double>(received) / (torrents * rounds));
        if (late_minutes > 0) {
            std::printf("stopped tracker after the first %d minutes: %.1f TCP connections and %.1f UDP connect "
                        "requests a minute (%.1f UDP announces) for %d torrents\n",
                        LATE_FROM, static_cast<double>(late_conns) / late_minutes,
                        static_cast<double>(late_dgrams) / late_minutes,
                        static_cast<double>(late_dgrams) / late_minutes / 3, stopped);
        }
        std::printf("process CPU: %.1f s over %.0f s (%.2f %% of a core, checks included)\n", cpu, wall,
                    100 * cpu / wall);
        for (auto& h : handles) pause_torrent(h);
        handles.clear();
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return status;
}

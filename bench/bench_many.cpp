// N torrents seeding with no peers in one process, as a long list of finished downloads sits in the
// application: the CPU share of a core they take while idle, and the memory the process holds.
//
//   bench_many [N (1000)] [--seconds S (10)]
//
// The baseline, measured in the same run and for as long, is the same process with its runtime and
// listener started and no torrent: what the program costs idle without any. Each torrent is one
// file of 64 KiB in 16 KiB pieces, checked from disk before the measurement; none has a tracker, so
// nothing but the torrents' own timers runs during it.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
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
#include "engine/torrent_task.hpp"
#include "engine/engine.hpp"
#include "tests/support/engine_support.hpp"
#include "tests/support/torrent_builder.hpp"

namespace {

using namespace qf;
using bench::cpu_seconds;
using Clock = std::chrono::steady_clock;

// Resident memory now, from /proc/self/statm.
double rss_mib() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1 << 20);
}

int threads_now() {
    int n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
         !ec && it != std::filesystem::directory_iterator(); ++it)
        ++n;
    return n;
}

// The share of one core the process took over `seconds` of idling.
double idle_share(double seconds) {
    const double cpu0 = cpu_seconds();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    return (cpu_seconds() - cpu0) / wall;
}

}  // namespace

int main(int argc, char** argv) {
    int torrents = 1000;
    double seconds = 10;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
            seconds = std::atof(argv[++i]);
        } else {
            torrents = std::atoi(argv[i]);
        }
    }
    if (torrents < 1 || !(seconds > 0)) {
        std::fprintf(stderr, "usage: bench_many [torrents (1000)] [--seconds S (10)]\n");
        return 2;
    }
    std::string tmpl = (std::filesystem::temp_directory_path() / "qf-bench-many-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return 1;
    const std::filesystem::path dir = tmpl;
    (void)raise_open_file_limit();
    {
        Runtime runtime(0);
        Engine engine(runtime);
        if (!test::block_on(runtime, [&engine] { return engine.listen(0, asio::ip::address_v4::loopback()); })) {
            std::fprintf(stderr, "cannot listen\n");
            return 1;
        }
        const double rss_empty = rss_mib();
        const double base = idle_share(seconds);

        std::vector<TorrentHandle> handles;
        handles.reserve(static_cast<std::size_t>(torrents));
        for (int n = 0; n < torrents; ++n) {
            test::TorrentBuilder b;
            b.name("seed-" + std::to_string(n) + ".bin").piece_length(16384).length(65536);
            const std::string data = b.payload();
            std::ofstream(dir / ("seed-" + std::to_string(n) + ".bin"), std::ios::binary) << data;
            auto mi = load_torrent_file(b.torrent_bytes());
            if (!mi) return 1;
            handles.push_back(add_torrent_from_metainfo(engine, std::move(*mi), dir));
            resume_torrent(handles.back());
        }
        // Every torrent checked and seeding before the measurement.
        for (;;) {
            int seeding = 0;
            for (const auto& h : handles) {
                const auto kind = lock_torrent(h)->status.kind;
                if (kind == TorrentStatus::Error) {
                    std::fprintf(stderr, "a torrent failed: %s\n", lock_torrent(h)->status.error.c_str());
                    return 1;
                }
                seeding += kind == TorrentStatus::Seeding ? 1 : 0;
            }
            if (seeding == torrents) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        std::this_thread::sleep_for(std::chrono::seconds(2));  // the checks' last ticks settle
        const double share = idle_share(seconds);
        const double rss = rss_mib();

        std::printf("%d torrents seeding, no peers, %.0f s each measurement, %d threads\n", torrents, seconds,
                    threads_now());
        std::printf("baseline (runtime and listener, no torrent): %8.3f %% of a core, %.1f MiB\n", base * 100,
                    rss_empty);
        std::printf("idle with the torrents:                      %8.3f %% of a core (target <= 1 %%: %s), "
                    "%.1f MiB (%.1f KiB a torrent)\n",
                    share * 100, share <= 0.01 ? "ok" : "MISSED", rss, (rss - rss_empty) * 1024 / torrents);
        std::printf("  ratio to the baseline:                     %8.2f\n", base > 0 ? share / base : 0.0);
        for (auto& h : handles) pause_torrent(h);
        handles.clear();
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}

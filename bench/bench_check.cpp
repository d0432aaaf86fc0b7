// Throughput of the initial piece check against what the processors can hash.
//
// Usage: bench_check [size in MiB (default 2048)] [piece length in KiB (default 1024)] [folder]
// Creates a torrent of that size in a temporary folder (inside `folder` when given), reads it once
// so that it sits in the page cache, measures single-core SHA-1 speed in this run, then times
// check_all_pieces. The baseline is processors x single-core SHA-1 speed; the ratio is what the
// check achieves of it. The data is deleted afterwards.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "engine/metainfo.hpp"
#include "engine/storage.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Bytes that differ from block to block, made fast enough not to dominate the set-up.
void fill_block(std::string& block, std::uint64_t seed) {
    std::uint64_t x = seed * 0x9E3779B97F4A7C15ULL + 1;
    for (std::size_t i = 0; i + 8 <= block.size(); i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(block.data() + i, &x, 8);
    }
}

// Single-core SHA-1 speed in bytes per second, hashing piece-sized buffers from memory.
double sha1_speed(std::uint64_t piece_length) {
    std::string buf(piece_length, '\0');
    fill_block(buf, 42);
    std::uint64_t bytes = 0;
    volatile std::uint8_t sink = 0;
    const auto start = Clock::now();
    while (seconds_since(start) < 1.5) {
        for (int i = 0; i < 16; ++i) {
            sink = sink ^ qf::sha1(buf)[0];
            bytes += buf.size();
        }
    }
    return static_cast<double>(bytes) / seconds_since(start);
}

// The same, on every processor at once: what the machine can hash right now, with whatever else is
// running on it. Only a reference for reading the ratio on a busy machine.
double parallel_sha1_speed(std::uint64_t piece_length, unsigned procs) {
    std::vector<std::thread> threads;
    std::vector<double> speeds(procs, 0.0);
    for (unsigned i = 0; i < procs; ++i) {
        threads.emplace_back([&speeds, i, piece_length] { speeds[i] = sha1_speed(piece_length); });
    }
    for (auto& t : threads) t.join();
    double sum = 0;
    for (double v : speeds) sum += v;
    return sum;
}

// Reads every file once so that the timed check finds them in the page cache.
void warm(const fs::path& dir) {
    std::string buf(8 << 20, '\0');
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        if (!e.is_regular_file()) continue;
        const int fd = ::open(e.path().c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        while (::read(fd, buf.data(), buf.size()) > 0) {
        }
        ::close(fd);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t size_mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2048;
    const std::uint64_t piece_kib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024;
    const fs::path parent = argc > 3 ? fs::path(argv[3]) : fs::temp_directory_path();
    if (size_mib == 0 || piece_kib == 0) {
        std::fprintf(stderr, "usage: bench_check [size MiB] [piece KiB] [folder]\n");
        return 2;
    }
    const std::uint64_t total = size_mib << 20;
    const std::uint64_t piece_length = piece_kib << 10;

    std::string tmpl = (parent / "qf-bench-check-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path dir = tmpl;
    const auto space = fs::space(dir);
    if (space.available < total + (total / 8)) {
        std::fprintf(stderr, "not enough disk space in %s for %llu MiB\n", dir.c_str(),
                     static_cast<unsigned long long>(size_mib));
        fs::remove_all(dir);
        return 1;
    }

    // Eight files of unequal size, so pieces straddle file boundaries.
    qf::Metainfo m;
    m.name = "bench";
    m.piece_length = piece_length;
    m.total_length = total;
    const int file_count = 8;
    std::uint64_t offset = 0;
    for (int i = 0; i < file_count; ++i) {
        const std::uint64_t len = i + 1 < file_count ? total / file_count + 4096 * static_cast<std::uint64_t>(i)
                                                     : total - offset;
        m.files.push_back(qf::FileEntry{"bench/file" + std::to_string(i), len, offset});
        offset += len;
    }

    std::printf("creating %llu MiB in %s (pieces of %llu KiB)\n", static_cast<unsigned long long>(size_mib),
                dir.c_str(), static_cast<unsigned long long>(piece_kib));
    {
        std::string piece(piece_length, '\0');
        std::size_t file = 0;
        std::uint64_t in_file = 0;
        std::ofstream out;
        fs::create_directories(dir / "bench");
        out.open(dir / m.files[0].path, std::ios::binary);
        for (std::uint64_t start = 0, index = 0; start < total; start += piece_length, ++index) {
            const std::uint64_t len = std::min(piece_length, total - start);
            piece.resize(len);
            fill_block(piece, index);
            m.pieces.push_back(qf::sha1(piece));
            std::uint64_t done = 0;
            while (done < len) {
                const std::uint64_t room = m.files[file].length - in_file;
                const std::uint64_t n = std::min(room, len - done);
                out.write(piece.data() + done, static_cast<std::streamsize>(n));
                done += n;
                in_file += n;
                if (in_file == m.files[file].length && file + 1 < m.files.size()) {
                    out.close();
                    out.open(dir / m.files[++file].path, std::ios::binary);
                    in_file = 0;
                }
            }
        }
    }
    // The engine's way: descriptors from an open-file cache.
    auto files = std::make_shared<qf::FileCache>();
    const qf::StorageLayout layout{dir, m.files, m.piece_length, m.total_length, files, files->new_owner()};

    warm(dir);
    const unsigned procs = std::max(1u, std::thread::hardware_concurrency());
    const double single = sha1_speed(piece_length);
    const double parallel = parallel_sha1_speed(piece_length, procs);

    double best = 0;
    bool all_good = true;
    for (int run = 0; run < 3; ++run) {
        warm(dir);
        const auto start = Clock::now();
        auto result = qf::check_all_pieces(layout, m);
        const double secs = seconds_since(start);
        if (!result || std::count(result->begin(), result->end(), true) != static_cast<long>(m.pieces.size())) {
            all_good = false;
        }
        best = std::max(best, static_cast<double>(total) / secs);
        std::printf("check run %d: %.3f s, %.0f MiB/s\n", run + 1, secs, static_cast<double>(total) / secs / (1 << 20));
    }
    fs::remove_all(dir);

    const double baseline = procs * single;
    std::printf("single-core SHA-1:     %.0f MiB/s\n", single / (1 << 20));
    std::printf("processors:            %u\n", procs);
    std::printf("baseline (procs x 1):  %.0f MiB/s\n", baseline / (1 << 20));
    std::printf("check (best of 3):     %.0f MiB/s\n", best / (1 << 20));
    std::printf("ratio:                 %.2f (target >= 0.60)\n", best / baseline);
    std::printf("parallel SHA-1 now:    %.0f MiB/s (check / that: %.2f; %.2f of the baseline)\n",
                parallel / (1 << 20), best / parallel, parallel / baseline);
    if (!all_good) {
        std::printf("error: the check did not find every piece good\n");
        return 1;
    }
    return 0;
}

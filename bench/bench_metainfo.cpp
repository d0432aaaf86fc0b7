// Metadata formats on a large, real-shaped .torrent (thousands of files, tens of thousands of
// pieces): bencode decode throughput and load_torrent_file time, each also as a ratio to SHA-1 over
// the same bytes measured in the same run. Before the timings it prints how much heap a decode takes
// per input byte for that torrent and for the densest inputs the decoder accepts or refuses.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <string>

#include "engine/bencode.hpp"
#include "engine/metainfo.hpp"
#include "tests/support/torrent_builder.hpp"

// Heap accounting for the memory table: every operator new/delete of the program passes here, and
// is counted while g_counting is set (only around the table, so that the timings pay nothing).
namespace {
std::atomic<bool> g_counting{false};
std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};

// What a block really costs: the allocator's usable size plus its one-word chunk header.
std::size_t block_cost(void* p) { return malloc_usable_size(p) + sizeof(std::size_t); }

// Kept out of line so that the compiler does not pair a visible malloc with operator delete.
[[gnu::noinline]] void* counted_alloc(std::size_t n) {
    void* p = std::malloc(n == 0 ? 1 : n);
    if (p == nullptr) throw std::bad_alloc();
    if (!g_counting.load(std::memory_order_relaxed)) return p;
    const std::size_t live = g_live += block_cost(p);
    std::size_t peak = g_peak.load();
    while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
    }
    return p;
}
[[gnu::noinline]] void counted_free(void* p) {
    if (p == nullptr) return;
    if (g_counting.load(std::memory_order_relaxed)) g_live -= block_cost(p);
    std::free(p);
}
}  // namespace

void* operator new(std::size_t n) { return counted_alloc(n); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }

namespace {

using qf::test::TorrentBuilder;

// A season-box style torrent: 4,000 files in nested folders, 1 MiB pieces, ~40,000 pieces.
const std::string& large_torrent() {
    static const std::string bytes = [] {
        TorrentBuilder b;
        b.name("Nature Documentaries Collection (1080p)").piece_length(1 << 20).fake_piece_hashes();
        std::uint64_t seed = 12345;
        const auto next = [&] {
            seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
            return seed >> 33;
        };
        for (int i = 0; i < 4000; ++i) {
            const std::string season = "Season " + std::to_string(1 + i / 200);
            const std::string episode = "Episode " + std::to_string(i) + " - The Living Planet part " +
                                        std::to_string(next() % 100) + ".mkv";
            const std::uint64_t length = 1'000'000 + next() % 20'000'000;
            if (i % 10 == 0) {
                b.file({season, "Extras", "Subtitles", "episode-" + std::to_string(i) + ".en.srt"}, next() % 90'000);
            } else {
                b.file({season, episode}, length);
            }
        }
        b.announce("http://tracker.example.org:6969/announce");
        std::vector<std::vector<std::string>> tiers;
        for (int t = 0; t < 10; ++t) tiers.push_back({"udp://tracker" + std::to_string(t) + ".example.net:1337/announce"});
        b.announce_list(tiers);
        qf::BencodeValue top = b.torrent();
        auto& d = std::get<qf::BencodeDict>(top.v);
        d["comment"] = qf::test::bstr("Benchmark fixture");
        d["created by"] = qf::test::bstr("bench_metainfo");
        d["creation date"] = qf::test::bint(1700000000);
        return qf::bencode_encode(top);
    }();
    return bytes;
}

std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    out.reserve(s.size() * n + 2);
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

// Unique 2-byte keys in order, each with an empty list: 6 input bytes per entry.
std::string dict_of_empty_lists(std::size_t entries) {
    std::string out = "d";
    for (std::size_t i = 0; i < entries; ++i) {
        out += "2:";
        out.push_back(static_cast<char>(0x20 + i / 90));
        out.push_back(static_cast<char>(0x20 + i % 90));
        out += "le";
    }
    return out + "e";
}

void print_memory_table() {
    constexpr std::size_t TARGET = 1 << 20;
    const std::vector<std::pair<std::string, std::string>> inputs = {
        {"real-shaped torrent", large_torrent()},
        {"run of empty lists (refused)", "l" + repeat("le", TARGET / 2) + "e"},
        {"list of i0e (accepted)", "l" + repeat("i0e", TARGET / 3) + "e"},
        {"nested singletons li10ee (accepted)", "l" + repeat("li10ee", TARGET / 6) + "e"},
        {"dict of 2-byte keys to empty lists", dict_of_empty_lists(std::min<std::size_t>(TARGET / 6, 8100))},
        {"list of those dicts (accepted)", "l" + repeat(dict_of_empty_lists(1000), TARGET / 6000) + "e"},
    };
    std::printf("%-38s %10s %12s %12s %8s %8s  %s\n", "bencode_decode memory", "input B", "peak heap B",
                "tree heap B", "peak/B", "tree/B", "result");
    for (const auto& [name, in] : inputs) {
        // Counting covers the decode and the release of its result; nothing older is freed inside.
        std::string result;
        result.reserve(64);
        g_live.store(0);
        g_peak.store(0);
        g_counting.store(true);
        std::size_t tree = 0;
        {
            auto r = qf::bencode_decode(in);
            tree = g_live.load();
            if (!r) result = r.error();
        }
        const std::size_t peak = g_peak.load();
        g_counting.store(false);
        if (result.empty()) result = "ok";
        const double size = static_cast<double>(in.size());
        std::printf("%-38s %10zu %12zu %12zu %8.1f %8.1f  %s\n", name.c_str(), in.size(), peak, tree,
                    static_cast<double>(peak) / size, static_cast<double>(tree) / size, result.c_str());
    }
    std::printf("\n");
}

void BM_Sha1Baseline(benchmark::State& state) {
    const std::string& in = large_torrent();
    for (auto _ : state) benchmark::DoNotOptimize(qf::sha1(in));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_Sha1Baseline)->Unit(benchmark::kMillisecond);

void BM_BencodeDecode(benchmark::State& state) {
    const std::string& in = large_torrent();
    for (auto _ : state) {
        auto r = qf::bencode_decode(in);
        if (!r) state.SkipWithError(r.error().c_str());
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_BencodeDecode)->Unit(benchmark::kMillisecond);

void BM_BencodeMeasure(benchmark::State& state) {
    const std::string& in = large_torrent();
    for (auto _ : state) benchmark::DoNotOptimize(qf::bencode_measure(in));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_BencodeMeasure)->Unit(benchmark::kMillisecond);

void BM_BencodeEncode(benchmark::State& state) {
    const std::string& in = large_torrent();
    const auto value = qf::bencode_decode(in).value().value;
    for (auto _ : state) benchmark::DoNotOptimize(qf::bencode_encode(value));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_BencodeEncode)->Unit(benchmark::kMillisecond);

void BM_LoadTorrentFile(benchmark::State& state) {
    const std::string& in = large_torrent();
    for (auto _ : state) {
        auto r = qf::load_torrent_file(in);
        if (!r) state.SkipWithError(r.error().c_str());
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_LoadTorrentFile)->Unit(benchmark::kMillisecond);

// Keeps the console output and remembers each benchmark's time per iteration for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            if (r.iterations > 0) seconds_[r.benchmark_name()] = r.real_accumulated_time / static_cast<double>(r.iterations);
        }
    }
    double seconds(const std::string& name) const {
        const auto it = seconds_.find(name);
        return it == seconds_.end() ? 0 : it->second;
    }

private:
    std::map<std::string, double> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
    const std::string& torrent = large_torrent();
    const auto meta = qf::load_torrent_file(torrent);
    if (!meta) {
        std::fprintf(stderr, "fixture does not load: %s\n", meta.error().c_str());
        return 1;
    }
    std::printf("fixture: %zu bytes, %zu files, %zu pieces, %zu trackers\n\n", torrent.size(), meta->files.size(),
                meta->pieces.size(), meta->trackers.size());
    print_memory_table();

    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const double mb = static_cast<double>(torrent.size()) / 1e6;
    const double sha = reporter.seconds("BM_Sha1Baseline");
    const double decode = reporter.seconds("BM_BencodeDecode");
    const double load = reporter.seconds("BM_LoadTorrentFile");
    if (sha > 0 && decode > 0 && load > 0) {
        std::printf("\nbencode decode: %.0f MB/s (%.2fx the time of SHA-1 over the same bytes)\n", mb / decode,
                    decode / sha);
        std::printf("load_torrent_file: %.2f ms (%.2fx the time of SHA-1 over the same bytes)\n", load * 1e3,
                    load / sha);
    }
    return 0;
}

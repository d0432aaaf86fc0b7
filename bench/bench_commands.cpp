// get_state, get_details and a phone's list with N torrents in the list (N the first argument, 1,000 when not
// given), as the page calls them once a second:
// microseconds per call through the dispatcher (records built under the locks, then encoded), the
// calling thread's processor time for get_state (on a shared machine the wall time also holds the
// waits for a processor), and the longest time the list lock is held while the records are built.
// The baseline, measured in the same run, is a bare walk that locks every torrent once and reads one
// field: what any answer that looks at every torrent costs at least. The page faults of a call (first touches of the memory of
// the records and the answer) are counted and priced at what a fault costs on this machine.
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/commands.hpp"
#include "desktop/remote/handler.hpp"
#include "engine/engine.hpp"
#include "engine/control.hpp"
#include "tests/support/torrent_builder.hpp"

namespace {

using namespace qf;
using Clock = std::chrono::steady_clock;

constexpr int PEERS_PER_TORRENT = 12;
constexpr int ROUNDS = 200;

double micros(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

// One shape for every torrent: a 2 GiB season of 40 files in 1 MiB pieces (2,048 pieces), two
// trackers; each copy gets an info hash of its own.
Metainfo shape() {
    test::TorrentBuilder b;
    b.name("Some Series Season 1 (1080p)").piece_length(1 << 20).fake_piece_hashes();
    for (int i = 0; i < 40; ++i)
        b.file({"Episode " + std::to_string(i) + ".mkv"}, (std::uint64_t{1} << 30) / 20);
    b.announce_list(
        {{"http://tracker.example.org:6969/announce"}, {"udp://tracker.example.net:1337/announce"}});
    return load_torrent_file(b.torrent_bytes()).value();
}

// Half the pieces had, a dozen peers, answers from the trackers, rates: a download under way.
void fill(Torrent& t, int n) {
    t.checked = true;
    for (std::uint64_t i = 0; i < t.piece_count; i += 2) mark_piece_had(t, i);
    t.status = TorrentStatus::Downloading;
    t.dl_rate = 1000.0 * n;
    t.ul_rate = 10.0 * n;
    t.downloaded = t.verified + 12345;
    t.uploaded = t.verified / 3;
    for (auto& tr : t.trackers) {
        tr.seeders = 10 + n % 7;
        tr.leechers = 40 + n % 11;
        tr.status = "working";
    }
    for (int p = 0; p < PEERS_PER_TORRENT; ++p) {
        PeerEntry e;
        e.addr = SocketAddr(asio::ip::address_v4(0x7f000000u + static_cast<unsigned>(p + 2)),
                            static_cast<std::uint16_t>(6881 + n % 1000));
        e.client = "Client 1.2." + std::to_string(p);
        e.listed = p % 4 != 0;
        e.progress = p % 3 == 0 ? 1.0 : 0.25 * (p % 4);
        e.dl_rate = 100.0 * p;
        t.peers.insert_or_assign(e.addr, e);
    }
}

struct Figures {
    double median_us = 0;
    double max_us = 0;
    double cpu_median_us = 0;  // processor time of the calling thread
};

double thread_cpu_us() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// The median is the figure to read on a shared machine; the longest shows what a call can cost.
template <class F>
Figures measure(F f) {
    for (int i = 0; i < 5; ++i) f();  // warm-up
    std::vector<double> us;
    std::vector<double> cpu;
    for (int i = 0; i < ROUNDS; ++i) {
        const double cpu_start = thread_cpu_us();
        const auto start = Clock::now();
        f();
        us.push_back(micros(Clock::now() - start));
        cpu.push_back(thread_cpu_us() - cpu_start);
    }
    std::sort(us.begin(), us.end());
    std::sort(cpu.begin(), cpu.end());
    return {us[us.size() / 2], us.back(), cpu[cpu.size() / 2]};
}

// Page faults of the process so far: the first touch of fresh memory, which the answer's text
// and the records cost on every call once the allocator has given the memory back.
long minor_faults() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_minflt;
}

// What one page fault costs on this machine: fresh anonymous pages touched once, best of 20. On a
// virtual machine it can be tens of times what it is on bare metal.
double fault_cost_us() {
    constexpr std::size_t pages = 256;
    constexpr std::size_t len = pages * 4096;
    double best = 1e9;
    for (int r = 0; r < 20; ++r) {
        const auto start = Clock::now();
        auto* p = static_cast<char*>(
            ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        if (p == MAP_FAILED) return 0;
        for (std::size_t i = 0; i < len; i += 4096) p[i] = 1;
        ::munmap(p, len);
        best = std::min(best, micros(Clock::now() - start) / pages);
    }
    return best;
}

class NullDesktop final : public Desktop {
  public:
    Result<void> emit(std::string_view, std::string_view) override { return {}; }
    Result<void> notify(std::string_view, std::string_view) override { return {}; }
    void set_tray_tooltip(std::string_view) override {}
    void reveal(const std::filesystem::path&, std::function<void(Result<void>)> done) override { done({}); }
};

}  // namespace

int main(int argc, char** argv) {
    const int torrents = argc > 1 ? std::atoi(argv[1]) : 1000;
    if (torrents < 1) {
        std::fprintf(stderr, "usage: bench_commands [torrents (1000)]\n");
        return 2;
    }
    const int details_id = torrents / 2 + 1;
    std::string tmpl = (std::filesystem::temp_directory_path() / "qf-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return 1;
    const std::filesystem::path dir = tmpl;
    {
        Runtime runtime(1);
        Engine engine(runtime);
        Settings settings;
        settings.download_dir = (dir / "downloads").string();
        AppState state(engine, dir / "config", settings);
        NullDesktop desktop;
        NoRemote remote;
        EnginePeerListener listener(engine, "127.0.0.1");
        App app{state, desktop, remote, listener};

        const Metainfo base = shape();
        for (int n = 0; n < torrents; ++n) {
            Metainfo m = base;
            m.info_hash = sha1("torrent " + std::to_string(n));
            TorrentHandle h = add_torrent_from_metainfo(engine, std::move(m), dir / "downloads");
            (void)insert_torrent(state, std::move(h), std::nullopt, "tv", 1700000000, false).value();
        }
        // Filled after the insertion, which pauses them and so forgets their swarms.
        {
            int n = 0;
            for (TorrentEntry& e : *state.torrents.lock()) fill(*lock_torrent(e.handle), n++);
        }

        std::size_t bytes = 0;
        const auto call = [&](std::string_view name, std::string_view args) {
            invoke_handler(app, name, args, [&](Reply r) { bytes = r.json.size(); });
        };

        const Figures baseline = measure([&] {
            double sum = 0;
            for (const TorrentEntry& e : *state.torrents.lock()) sum += lock_torrent(e.handle)->dl_rate;
            if (sum < 0) std::puts("");
        });
        const long faults_before = minor_faults();
        const Figures state_call = measure([&] { call("get_state", "{}"); });
        const double faults_per_call = static_cast<double>(minor_faults() - faults_before) / (ROUNDS + 5);
        const std::size_t state_bytes = bytes;
        const Figures state_hold = measure([&] {
            auto list = state.torrents.lock();
            const auto rows = commands::torrent_summaries(*list);
            if (rows.empty()) std::puts("");
        });
        const std::string details_args = "{\"id\":" + std::to_string(details_id) + "}";
        const Figures details_call = measure([&] { call("get_details", details_args); });
        const std::size_t details_bytes = bytes;
        // get_details holds the list lock for its whole build (the encoding comes after).
        const Figures details_hold = measure([&] { (void)commands::get_details(state, details_id).value(); });

        // A paired phone's list: the rows of every torrent, built with the list locked throughout.
        AppRemoteHandler phones(app);
        const Figures list_call = measure([&] {
            const auto rows = phones.list_torrents();
            if (rows.empty()) std::puts("");
        });
        const Figures list_hold = measure([&] {
            auto list = state.torrents.lock();
            std::vector<remote::RemoteTorrent> rows;
            rows.reserve(list->size());
            for (const TorrentEntry& e : *list) rows.push_back(remote_row(e, torrent_snapshot(e.handle)));
            if (rows.empty()) std::puts("");
        });

        std::printf("list: %d torrents of %llu pieces, %d peers each\n", torrents,
                    static_cast<unsigned long long>(base.pieces.size()), PEERS_PER_TORRENT);
        std::printf("baseline (lock every torrent once):  %9.1f us per walk (median)\n", baseline.median_us);
        std::printf(
            "get_state:                           %9.1f us per call, median (%.1f x baseline; target <= %d "
            "us, 2 us a torrent), answer %zu bytes\n",
            state_call.median_us, state_call.median_us / baseline.median_us, 2 * torrents, state_bytes);
        std::printf("  processor time of the call:        %9.1f us median (the thread's own, waits excluded)\n",
                    state_call.cpu_median_us);
        std::printf("  list lock held while building:     %9.1f us median, %.1f us longest\n",
                    state_hold.median_us, state_hold.max_us);
        const double fault_us = fault_cost_us();
        std::printf(
            "  page faults per call:              %9.1f, at %.2f us each here: %.1f us; the call without "
            "them: %.1f us\n",
            faults_per_call, fault_us, faults_per_call * fault_us,
            state_call.median_us - faults_per_call * fault_us);
        std::printf("get_details (40 files, %d peers):    %9.1f us per call, answer %zu bytes\n",
                    PEERS_PER_TORRENT, details_call.median_us, details_bytes);
        std::printf("  list lock held while building:     %9.1f us median, %.1f us longest\n",
                    details_hold.median_us, details_hold.max_us);
        std::printf("phone list (list_torrents):          %9.1f us per call, median (%.2f x get_state; target <= 1.0)\n",
                    list_call.median_us, list_call.median_us / state_call.median_us);
        std::printf("  list lock held while building:     %9.1f us median (%.2f x get_state's), %.1f us longest\n",
                    list_hold.median_us, list_hold.median_us / state_hold.median_us, list_hold.max_us);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}

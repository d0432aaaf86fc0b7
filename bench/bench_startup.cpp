// The page's add_torrent while a restored session checks its torrents at start-up.
//
// Usage: bench_startup [torrents (default 100)] [MiB each (default 8)] [folder]
// Writes that many finished one-file torrents (256 KiB pieces) with their data, their metadata
// copies and a session.json in a temporary folder (inside `folder` when given), with "Downloads at
// once" 1, and drops the data from the page cache. Then a fresh core restores the session, which
// starts every torrent's check (one in the download slot, the rest checked while they wait), and
// the page's add_torrent (a magnet link, through the command dispatcher as the page calls it) is
// timed at once and then every 0.2 s until the last check has ended; one more add after
// that, with no check under way, is the baseline. Prints each answer's time with the checks still
// to end, the most checks that held a turn of the blocking pool at once, and the time until every
// torrent was checked. Target: every answer within 1 s. The data is deleted afterwards.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/commands.hpp"
#include "core/session.hpp"
#include "engine/control.hpp"
#include "engine/engine.hpp"
#include "tests/support/torrent_builder.hpp"

namespace {

using namespace qf;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

void write_bytes(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Out of the page cache, so that the checks read from the disk as after a reboot.
void drop_cached(const fs::path& p) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
}

class QuietDesktop final : public Desktop {
public:
    Result<void> emit(std::string_view, std::string_view) override { return {}; }
    Result<void> notify(std::string_view, std::string_view) override { return {}; }
    void set_tray_tooltip(std::string_view) override {}
    void reveal(const fs::path&, std::function<void(Result<void>)> done) override { done({}); }
};

class NoListener final : public PeerListener {
public:
    Awaitable<Result<std::uint16_t>> listen_peers(std::uint16_t) override { co_return fail("not listening"); }
};

// Torrents whose check has not ended yet.
std::size_t unchecked(AppState& state) {
    std::size_t n = 0;
    for (const TorrentEntry& e : *state.torrents.lock()) {
        const TorrentGuard t = lock_torrent(e.handle);
        if (t->metainfo && !t->checked) ++n;
    }
    return n;
}

// One add_torrent of a fresh magnet link through the dispatcher; milliseconds to its answer.
double timed_add(App& app, const fs::path& save, int n) {
    char hash[41];
    std::snprintf(hash, sizeof hash, "%040x", 0xadd00000 + n);
    const std::string args = "{\"req\":{\"source\":\"magnet:?xt=urn:btih:" + std::string(hash) +
                             "\",\"save_path\":\"" + save.string() +
                             "\",\"skip_files\":[],\"paused\":false,\"category\":\"\"}}";
    auto answered = std::make_shared<std::promise<Reply>>();
    auto answer = answered->get_future();
    const auto start = Clock::now();
    if (!invoke_handler(app, "add_torrent", args, [answered](Reply r) { answered->set_value(std::move(r)); })) {
        std::fprintf(stderr, "add_torrent: no such command\n");
        std::exit(1);
    }
    const Reply reply = answer.get();
    const double ms = ms_since(start);
    if (!reply.ok) {
        std::fprintf(stderr, "add_torrent failed: %s\n", reply.json.c_str());
        std::exit(1);
    }
    return ms;
}

// The restore, as the driver runs it: on the runtime.
Awaitable<void> restore_on_runtime(AppState& state, std::promise<void>& done) {
    begin_restore(state);
    restore_session(state);
    done.set_value();
    co_return;
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100;
    const std::uint64_t mib = argc > 2 ? std::max(1, std::atoi(argv[2])) : 8;
    std::string tmpl = ((argc > 3 ? fs::path(argv[3]) : fs::temp_directory_path()) / "qf-startup-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path root = tmpl;
    const fs::path config = root / "config";
    const fs::path downloads = root / "downloads";

    std::printf("%d finished torrents of %llu MiB, Downloads at once 1\n", count, static_cast<unsigned long long>(mib));
    std::vector<Saved> records;
    std::string payload;
    for (int i = 0; i < count; ++i) {
        const std::string name = "finished-" + std::to_string(i);
        test::TorrentBuilder b;
        b.name(name).piece_length(256 * 1024).length(mib << 20);
        if (payload.empty()) payload = b.payload();  // the same bytes for every torrent
        write_bytes(downloads / name, payload);
        const Metainfo m = load_torrent_file(b.torrent_bytes()).value();
        write_bytes(metadata_copy_path(config, m.info_hash), b.torrent_bytes());
        Saved s;
        s.info_hash = info_hash_hex(m.info_hash);
        s.save_path = downloads.string();
        s.file_wanted = {true};
        s.completed_on = 1;
        records.push_back(std::move(s));
    }
    write_bytes(config / "session.json", session_file_text(records));
    for (int i = 0; i < count; ++i) drop_cached(downloads / ("finished-" + std::to_string(i)));

    {
        Runtime rt;
        Engine engine{rt};
        Settings settings;
        settings.max_active_downloads = 1;
        settings.download_dir = downloads.string();
        AppState state(engine, config, settings);
        QuietDesktop desktop;
        NoRemote remote;
        NoListener listener;
        App app{state, desktop, remote, listener};
        std::printf("blocking pool %zu threads, checks at once %zu\n", rt.blocking_threads(),
                    engine.check_turns().at_once());

        const auto start = Clock::now();
        std::promise<void> restored;
        rt.spawn(restore_on_runtime(state, restored));
        restored.get_future().get();
        std::printf("restored in %.0f ms\n", ms_since(start));

        double worst = 0.0;
        int adds = 0;
        for (;;) {
            const std::size_t left = unchecked(state);
            if (left == 0) break;
            const double ms = timed_add(app, root / "added", adds++);
            worst = std::max(worst, ms);
            std::printf("  at %6.0f ms, %3zu checks to end: add_torrent answered in %7.1f ms\n", ms_since(start), left,
                        ms);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        const double all_checked = ms_since(start);
        const double baseline = timed_add(app, root / "added", adds++);
        std::printf("every torrent checked after %.1f s (%.0f MiB/s); most checks at once %zu\n", all_checked / 1000.0,
                    static_cast<double>(count) * static_cast<double>(mib) / (all_checked / 1000.0),
                    engine.check_turns().most_held());
        std::printf("add_torrent during the checks: worst %.1f ms over %d calls; with no check under way %.1f ms "
                    "(%.1fx); target 1000 ms: %s\n",
                    worst, adds - 1, baseline, baseline > 0 ? worst / baseline : 0.0, worst <= 1000.0 ? "PASS" : "FAIL");
    }
    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}

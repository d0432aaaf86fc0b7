// Two engines exchanging a torrent over loopback, and the two command-line tools they are made of.
//
//   bench_swarm [--size MiB (1024)] [--piece KiB (1024)] [--dir folder]
//       The benchmark: writes a torrent's data (it stays in the page cache), runs a seeder and a
//       downloader as child processes and prints download speed, CPU seconds per GiB on each side,
//       peak memory of each side and the time to the first received block, against single-core
//       SHA-1 speed measured in the same run.
//   bench_swarm seed <file.torrent> <folder> [--port N] [--bind address]
//       Serves the torrent from the folder (checked first) on port N (0: any; the default 0) of the
//       address (default: every IPv4 interface). Prints "port N" once it serves, and on SIGINT or
//       SIGTERM one JSON line of its figures.
//   bench_swarm get <file.torrent | magnet link> <folder> [--bind address] [host:port ...]
//       Downloads into the folder from the given peers and the torrent's trackers (listening on a
//       port of the system's choice on the address, default every IPv4 interface; the port is
//       announced), prints progress to standard error, and ends with one JSON line of its figures.
//       Progress is looked at every 20 ms, which is also the resolution of the first block's time.
//   bench_swarm make <folder> [--size MiB] [--piece KiB]
// The environment variable QF_IO_THREADS sets the engine's worker threads (default: one per
// processor) in both tools, for comparisons.
//       Writes the benchmark's data to <folder>/seed/bench.bin and its torrent to
//       <folder>/bench.torrent, for runs of the two tools by hand or against other clients.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <openssl/evp.h>

#include "engine/engine.hpp"
#include "engine/bencode.hpp"
#include "engine/control.hpp"
#include "engine/torrent_task.hpp"
#include "engine/listener.hpp"
#include "engine/magnet.hpp"
#include "bench/process_usage.hpp"
#include "engine/metainfo.hpp"
#include "async/runtime.hpp"
#include "engine/torrent.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using qf::bench::cpu_seconds;
using qf::bench::peak_rss_bytes;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Worker threads of the engine's runtime: QF_IO_THREADS when set (for comparing), else the engine's
// own default (one per processor).
std::size_t io_threads() {
    const char* v = std::getenv("QF_IO_THREADS");
    return v ? std::strtoul(v, nullptr, 10) : 0;
}

int usage() {
    std::fprintf(stderr,
                 "usage: bench_swarm [--size MiB] [--piece KiB] [--dir folder]\n"
                 "       bench_swarm seed <file.torrent> <folder> [--port N] [--bind address]\n"
                 "       bench_swarm get <file.torrent | magnet link> <folder> [--bind address] [host:port ...]\n"
                 "       bench_swarm make <folder> [--size MiB] [--piece KiB]\n");
    return 2;
}

// Runs a coroutine on the runtime and waits for it on this thread.
template <class T>
T run_sync(qf::Runtime& rt, qf::Awaitable<T> body) {
    std::promise<T> done;
    auto fut = done.get_future();
    rt.spawn([](qf::Awaitable<T> body, std::promise<T>& done) -> qf::Awaitable<void> {
        done.set_value(co_await std::move(body));
    }(std::move(body), done));
    return fut.get();
}

std::optional<std::string> read_whole_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// ---- the engine side shared by both tools --------------------------------------------------------

struct Figures {
    std::uint64_t total = 0, downloaded = 0, uploaded = 0, verified = 0;
    qf::TorrentStatus status;
    std::size_t peers = 0;
    bool listed_peer = false;
    std::optional<std::string> last_peer_error;
};

Figures figures(const qf::TorrentHandle& h) {
    auto g = qf::lock_torrent(h);
    Figures f;
    f.total = g->total_length;
    f.downloaded = g->downloaded;
    f.uploaded = g->uploaded;
    f.verified = g->verified;
    f.status = g->status;
    f.peers = g->peers.size();
    for (const auto& [addr, e] : g->peers) f.listed_peer |= e.listed;
    f.last_peer_error = g->last_peer_error;
    return f;
}

const char* status_text(const qf::TorrentStatus& s) {
    switch (s.kind) {
        case qf::TorrentStatus::FetchingMetadata: return "fetching metadata";
        case qf::TorrentStatus::Checking: return "checking";
        case qf::TorrentStatus::Downloading: return "downloading";
        case qf::TorrentStatus::Seeding: return "seeding";
        case qf::TorrentStatus::Paused: return "paused";
        case qf::TorrentStatus::Error: return "error";
    }
    return "?";
}

std::optional<qf::Metainfo> load_metainfo(const std::string& path) {
    auto bytes = read_whole_file(path);
    if (!bytes) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        return std::nullopt;
    }
    auto mi = qf::load_torrent_file(*bytes);
    if (!mi) {
        std::fprintf(stderr, "%s: %s\n", path.c_str(), mi.error().c_str());
        return std::nullopt;
    }
    return std::move(*mi);
}

// Signals that end a tool are taken by sigwait on one thread; every thread inherits the mask.
sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

// The address of --bind; false (after saying why) when it is none.
bool parse_bind_address(const char* text, boost::asio::ip::address& address) {
    boost::system::error_code ec;
    address = boost::asio::ip::make_address(text, ec);
    if (ec) std::fprintf(stderr, "not an address to listen on: %s\n", text);
    return !ec;
}

int seed_main(int argc, char** argv) {
    if (argc < 2) return usage();
    std::uint16_t port = 0;
    boost::asio::ip::address listen = boost::asio::ip::address_v4::any();
    for (int i = 2; i + 1 < argc; i += 2) {
        if (std::string(argv[i]) == "--port") port = static_cast<std::uint16_t>(std::atoi(argv[i + 1]));
        if (std::string(argv[i]) == "--bind" && !parse_bind_address(argv[i + 1], listen)) return 2;
    }
    sigset_t sigs = stop_signals();
    pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
    auto mi = load_metainfo(argv[0]);
    if (!mi) return 1;
    (void)qf::raise_open_file_limit();
    qf::Runtime rt(io_threads());
    qf::Engine engine(rt);
    auto bound = run_sync(rt, engine.listen(port, listen));
    if (!bound) {
        std::fprintf(stderr, "cannot listen: %s\n", bound.error().c_str());
        return 1;
    }
    auto handle = qf::add_torrent_from_metainfo(engine, std::move(*mi), argv[1]);
    qf::resume_torrent(handle);
    for (;;) {
        const auto f = figures(handle);
        if (f.status.kind == qf::TorrentStatus::Seeding) break;
        if (f.status.kind == qf::TorrentStatus::Error) {
            std::fprintf(stderr, "error: %s\n", f.status.error.c_str());
            return 1;
        }
        if (f.status.kind == qf::TorrentStatus::Downloading) {
            std::fprintf(stderr, "the folder does not hold the whole torrent (%.1f%% present)\n",
                         100.0 * static_cast<double>(f.verified) / static_cast<double>(std::max<std::uint64_t>(1, f.total)));
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const double cpu_start = cpu_seconds();
    std::printf("port %u\n", static_cast<unsigned>(*bound));
    std::fflush(stdout);
    std::fprintf(stderr, "seeding on port %u\n", static_cast<unsigned>(*bound));

    int sig = 0;
    sigwait(&sigs, &sig);
    const auto f = figures(handle);
    const double cpu = cpu_seconds() - cpu_start;
    const double gib = static_cast<double>(f.uploaded) / (1u << 30);
    std::printf("{\"role\":\"seed\",\"uploaded\":%llu,\"cpu_seconds\":%.3f,\"cpu_s_per_gib\":%.3f,\"peak_rss_bytes\":%llu}\n",
                static_cast<unsigned long long>(f.uploaded), cpu, gib > 0 ? cpu / gib : 0.0,
                static_cast<unsigned long long>(peak_rss_bytes()));
    std::fflush(stdout);
    qf::pause_torrent(handle);
    return 0;
}

std::optional<qf::SocketAddr> resolve_peer(const std::string& text) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    std::string host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    boost::asio::io_context io;
    boost::asio::ip::tcp::resolver resolver(io);
    boost::system::error_code ec;
    auto results = resolver.resolve(host, text.substr(colon + 1), ec);
    if (ec || results.empty()) return std::nullopt;
    return results.begin()->endpoint();
}

int get_main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string source = argv[0];
    std::vector<qf::SocketAddr> peers;
    boost::asio::ip::address listen = boost::asio::ip::address_v4::any();
    for (int i = 2; i < argc; ++i) {
        if (std::string(argv[i]) == "--bind" && i + 1 < argc) {
            if (!parse_bind_address(argv[++i], listen)) return 2;
            continue;
        }
        auto addr = resolve_peer(argv[i]);
        if (!addr) {
            std::fprintf(stderr, "not a peer address: %s\n", argv[i]);
            return 2;
        }
        peers.push_back(*addr);
    }
    (void)qf::raise_open_file_limit();
    qf::Runtime rt(io_threads());
    qf::Engine engine(rt);
    // Listening too, so that the port announced to trackers is one where this tool answers.
    if (auto bound = run_sync(rt, engine.listen(0, listen)); !bound) {
        std::fprintf(stderr, "cannot listen: %s\n", bound.error().c_str());
        return 1;
    }
    qf::TorrentHandle handle;
    if (source.rfind("magnet:", 0) == 0) {
        auto link = qf::parse_magnet(source);
        if (!link) {
            std::fprintf(stderr, "%s\n", link.error().c_str());
            return 2;
        }
        handle = qf::add_torrent_from_magnet(engine, *link, argv[1]);
    } else {
        auto mi = load_metainfo(source);
        if (!mi) return 1;
        handle = qf::add_torrent_from_metainfo(engine, std::move(*mi), argv[1]);
    }
    {
        auto g = qf::lock_torrent(handle);
        for (const auto& p : peers) g->candidates.push_back(p);
    }
    const auto start = Clock::now();
    qf::resume_torrent(handle);

    std::optional<Clock::time_point> connected, first_block;
    double cpu_at_connect = 0;
    auto last_report = Clock::now();
    std::uint64_t last_downloaded = 0;
    Figures f;
    for (;;) {
        f = figures(handle);
        if (!connected && f.listed_peer) {
            connected = Clock::now();
            cpu_at_connect = cpu_seconds();
        }
        if (!first_block && f.downloaded > 0) first_block = Clock::now();
        if (f.status.kind == qf::TorrentStatus::Seeding) break;
        if (f.status.kind == qf::TorrentStatus::Error) {
            std::fprintf(stderr, "error: %s\n", f.status.error.c_str());
            return 1;
        }
        if (since(last_report) >= 1.0) {
            const double rate = static_cast<double>(f.downloaded - last_downloaded) / since(last_report) / (1 << 20);
            std::fprintf(stderr, "%-17s %6.2f%%  %8.1f MiB/s  %zu peers%s%s\n", status_text(f.status),
                         f.total ? 100.0 * static_cast<double>(f.verified) / static_cast<double>(f.total) : 0.0, rate,
                         f.peers, f.last_peer_error ? "  last peer error: " : "",
                         f.last_peer_error ? f.last_peer_error->c_str() : "");
            last_report = Clock::now();
            last_downloaded = f.downloaded;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const auto done = Clock::now();
    if (!connected) connected = start;
    if (!first_block) first_block = done;
    const double seconds = std::chrono::duration<double>(done - *connected).count();
    const double cpu = cpu_seconds() - cpu_at_connect;
    const double gib = static_cast<double>(f.total) / (1u << 30);
    std::fprintf(stderr, "done: %.1f MiB in %.2f s\n", static_cast<double>(f.total) / (1 << 20), seconds);
    std::printf("{\"role\":\"get\",\"bytes\":%llu,\"downloaded\":%llu,\"seconds\":%.3f,\"mib_per_s\":%.1f,"
                "\"cpu_seconds\":%.3f,\"cpu_s_per_gib\":%.3f,\"peak_rss_bytes\":%llu,\"first_block_s\":%.4f}\n",
                static_cast<unsigned long long>(f.total), static_cast<unsigned long long>(f.downloaded), seconds,
                seconds > 0 ? static_cast<double>(f.total) / (1 << 20) / seconds : 0.0, cpu,
                gib > 0 ? cpu / gib : 0.0, static_cast<unsigned long long>(peak_rss_bytes()),
                std::chrono::duration<double>(*first_block - *connected).count());
    std::fflush(stdout);
    qf::pause_torrent(handle);
    return 0;
}

// ---- the benchmark -------------------------------------------------------------------------------

// Data that differs from block to block, quick to make.
void fill_pattern(char* out, std::size_t n, std::uint64_t seed) {
    std::uint64_t x = seed * 0x9E3779B97F4A7C15ULL + 0x632BE59BD9B4E019ULL;
    for (std::size_t i = 0; i + 8 <= n; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(out + i, &x, 8);
    }
}

// Single-core SHA-1 throughput (bytes per second) on piece-sized buffers, through OpenSSL's EVP.
double single_core_sha1(std::size_t piece) {
    std::string buf(piece, '\0');
    fill_pattern(buf.data(), buf.size(), 7);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    std::uint64_t hashed = 0;
    const auto t0 = Clock::now();
    do {
        for (int k = 0; k < 8; ++k) {
            EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
            EVP_DigestUpdate(ctx, buf.data(), buf.size());
            EVP_DigestFinal_ex(ctx, md, &len);
            hashed += buf.size();
        }
    } while (since(t0) < 1.5);
    EVP_MD_CTX_free(ctx);
    return static_cast<double>(hashed) / since(t0);
}

// Writes `size` bytes to `file` and returns the .torrent's bytes (pieces hashed on every processor).
std::string make_torrent(const fs::path& file, std::uint64_t size, std::uint64_t piece) {
    fs::create_directories(file.parent_path());
    const std::uint64_t count = (size + piece - 1) / piece;
    std::string hashes(count * 20, '\0');
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        std::string buf(piece, '\0');
        for (std::uint64_t i = 0; i < count; ++i) {
            const std::uint64_t n = std::min(piece, size - i * piece);
            fill_pattern(buf.data(), n, i);
            out.write(buf.data(), static_cast<std::streamsize>(n));
        }
    }
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::thread> pool;
    std::atomic<std::uint64_t> next{0};
    for (unsigned t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
            const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
            std::string buf(piece, '\0');
            for (std::uint64_t i = next++; i < count; i = next++) {
                const std::uint64_t n = std::min(piece, size - i * piece);
                if (::pread(fd, buf.data(), n, static_cast<off_t>(i * piece)) != static_cast<ssize_t>(n)) std::abort();
                const auto d = qf::sha1(std::string_view(buf.data(), n));
                std::memcpy(hashes.data() + i * 20, d.data(), 20);
            }
            ::close(fd);
        });
    }
    for (auto& t : pool) t.join();
    qf::BencodeDict info;
    info["length"] = qf::BencodeValue(static_cast<std::int64_t>(size));
    info["name"] = qf::BencodeValue(file.filename().string());
    info["piece length"] = qf::BencodeValue(static_cast<std::int64_t>(piece));
    info["pieces"] = qf::BencodeValue(std::move(hashes));
    qf::BencodeDict top;
    top["info"] = qf::BencodeValue(std::move(info));
    return qf::bencode_encode(qf::BencodeValue(std::move(top)));
}

// Speed (bytes per second) of writing `size` bytes to a new file through the page cache in 1 MiB
// writes: the ceiling for a download into the page cache. On a virtual machine, pages the guest
// never touched before cost far more than reused ones, so it moves from run to run like the
// download does.
double page_cache_write_speed(const fs::path& file, std::uint64_t size) {
    std::string buf(1 << 20, '\0');
    fill_pattern(buf.data(), buf.size(), 11);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return 0;
    const auto t0 = Clock::now();
    for (std::uint64_t at = 0; at < size; at += buf.size()) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), size - at));
        if (::pwrite(fd, buf.data(), n, static_cast<off_t>(at)) != static_cast<ssize_t>(n)) break;
    }
    const double seconds = since(t0);
    ::close(fd);
    fs::remove(file);
    return static_cast<double>(size) / seconds;
}

struct Child {
    pid_t pid = -1;
    FILE* out = nullptr;  // the child's standard output
};

Child spawn_self(const std::vector<std::string>& args) {
    int fds[2];
    if (pipe(fds) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    std::vector<char*> argv;
    std::string self = fs::read_symlink("/proc/self/exe").string();
    argv.push_back(self.data());
    std::vector<std::string> copies = args;
    for (auto& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    Child c;
    if (posix_spawn(&c.pid, self.c_str(), &actions, nullptr, argv.data(), environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    c.out = fdopen(fds[0], "r");
    return c;
}

std::string read_line(FILE* f) {
    std::string line;
    for (int ch = std::fgetc(f); ch != EOF && ch != '\n'; ch = std::fgetc(f)) line.push_back(static_cast<char>(ch));
    return line;
}

// The number after "key": in a flat JSON line.
double json_number(const std::string& line, const std::string& key) {
    const auto at = line.find("\"" + key + "\":");
    if (at == std::string::npos) return -1;
    return std::strtod(line.c_str() + at + key.size() + 3, nullptr);
}

bool same_contents(const fs::path& a, const fs::path& b) {
    std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
    std::string bx(1 << 20, '\0'), by(1 << 20, '\0');
    for (;;) {
        x.read(bx.data(), static_cast<std::streamsize>(bx.size()));
        y.read(by.data(), static_cast<std::streamsize>(by.size()));
        if (x.gcount() != y.gcount()) return false;
        if (x.gcount() == 0) return true;
        if (std::memcmp(bx.data(), by.data(), static_cast<std::size_t>(x.gcount())) != 0) return false;
    }
}

struct DataOptions {
    std::uint64_t size_mib = 1024, piece_kib = 1024;
    fs::path dir = fs::temp_directory_path();
};

// --size, --piece and --dir; false on anything else.
bool parse_data_options(int argc, char** argv, DataOptions& o) {
    if (argc % 2 != 0) return false;
    for (int i = 0; i + 1 < argc; i += 2) {
        const std::string opt = argv[i];
        if (opt == "--size") o.size_mib = std::strtoull(argv[i + 1], nullptr, 10);
        else if (opt == "--piece") o.piece_kib = std::strtoull(argv[i + 1], nullptr, 10);
        else if (opt == "--dir") o.dir = argv[i + 1];
        else return false;
    }
    return o.size_mib != 0 && o.piece_kib >= 16;
}

void write_data(const fs::path& dir, const DataOptions& o) {
    std::fprintf(stderr, "writing %llu MiB in pieces of %llu KiB to %s\n", static_cast<unsigned long long>(o.size_mib),
                 static_cast<unsigned long long>(o.piece_kib), dir.c_str());
    const std::string bytes = make_torrent(dir / "seed" / "bench.bin", o.size_mib << 20, o.piece_kib << 10);
    std::ofstream out(dir / "bench.torrent", std::ios::binary);
    out << bytes;
}

int make_main(int argc, char** argv) {
    DataOptions o;
    if (argc < 1 || !parse_data_options(argc - 1, argv + 1, o)) return usage();
    write_data(argv[0], o);
    return 0;
}

int bench_main(int argc, char** argv) {
    DataOptions o;
    if (!parse_data_options(argc, argv, o)) return usage();
    std::string tmpl = (o.dir / "qf-bench-swarm-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path dir = tmpl;
    const fs::path torrent = dir / "bench.torrent";
    write_data(dir, o);
    const std::uint64_t piece_kib = o.piece_kib;
    std::fprintf(stderr, "measuring single-core SHA-1 speed\n");
    const double sha1 = single_core_sha1(piece_kib << 10);

    Child seeder = spawn_self({"seed", torrent.string(), (dir / "seed").string(), "--port", "0", "--bind", "127.0.0.1"});
    const std::string port_line = read_line(seeder.out);
    if (port_line.rfind("port ", 0) != 0) {
        std::fprintf(stderr, "the seeder did not start\n");
        kill(seeder.pid, SIGTERM);
        waitpid(seeder.pid, nullptr, 0);
        fs::remove_all(dir);
        return 1;
    }
    Child getter = spawn_self(
        {"get", torrent.string(), (dir / "get").string(), "--bind", "127.0.0.1", "127.0.0.1:" + port_line.substr(5)});
    const std::string get_line = read_line(getter.out);
    int status = 0;
    waitpid(getter.pid, &status, 0);
    kill(seeder.pid, SIGTERM);
    const std::string seed_line = read_line(seeder.out);
    waitpid(seeder.pid, nullptr, 0);
    std::fclose(getter.out);
    std::fclose(seeder.out);

    const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && !get_line.empty();
    const bool identical = ok && same_contents(dir / "seed" / "bench.bin", dir / "get" / "bench.bin");
    // Measured after the download, with its file still there, so that it finds memory as it was.
    const double write_mib = page_cache_write_speed(dir / "write-reference.bin", o.size_mib << 20) / (1 << 20);
    fs::remove_all(dir);
    if (!ok) {
        std::fprintf(stderr, "the download failed\n");
        return 1;
    }

    const double speed = json_number(get_line, "mib_per_s");
    const double sha1_mib = sha1 / (1 << 20);
    const double get_cpu = json_number(get_line, "cpu_s_per_gib");
    const double seed_cpu = json_number(seed_line, "cpu_s_per_gib");
    const double first = json_number(get_line, "first_block_s");
    auto verdict = [](bool met) { return met ? "ok" : "MISSED"; };
    std::printf("%-34s %12s %14s\n", "figure", "measured", "target");
    std::printf("%-34s %12.1f %14s\n", "single-core SHA-1 (MiB/s)", sha1_mib, "reference");
    std::printf("%-34s %12.1f %14s\n", "new file into page cache (MiB/s)", write_mib, "ceiling");
    std::printf("%-34s %12.1f %10.1f %s\n", "download speed (MiB/s)", speed, 0.35 * sha1_mib,
                verdict(speed >= 0.35 * sha1_mib));
    std::printf("%-34s %12.3f %10.3f\n", "  ratio to SHA-1", speed / sha1_mib, 0.35);
    std::printf("%-34s %12.3f %14s\n", "  ratio to the page-cache write", speed / write_mib, "-");
    std::printf("%-34s %12.2f %10.2f %s\n", "downloader CPU s/GiB", get_cpu, 4.0, verdict(get_cpu <= 4.0));
    std::printf("%-34s %12.2f %10.2f %s\n", "seeder CPU s/GiB", seed_cpu, 2.5, verdict(seed_cpu <= 2.5));
    std::printf("%-34s %12.1f %14s\n", "downloader peak memory (MiB)", json_number(get_line, "peak_rss_bytes") / (1 << 20), "-");
    std::printf("%-34s %12.1f %14s\n", "seeder peak memory (MiB)", json_number(seed_line, "peak_rss_bytes") / (1 << 20), "-");
    std::printf("%-34s %12.3f %10.3f %s\n", "first block after connecting (s)", first, 0.5, verdict(first <= 0.5));
    std::printf("%-34s %12s\n", "files identical", identical ? "yes" : "NO");
    std::printf("downloader: %s\nseeder: %s\n", get_line.c_str(), seed_line.c_str());
    return identical ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::string(argv[1]) == "seed") return seed_main(argc - 2, argv + 2);
    if (argc >= 2 && std::string(argv[1]) == "get") return get_main(argc - 2, argv + 2);
    if (argc >= 2 && std::string(argv[1]) == "make") return make_main(argc - 2, argv + 2);
    if (argc >= 2 && (std::string(argv[1]) == "-h" || std::string(argv[1]) == "--help")) return usage();
    return bench_main(argc - 1, argv + 1);
}

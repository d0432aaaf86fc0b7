// Our engine against another client: Transmission from Debian (transmission-cli), with opentracker
// on loopback between them. Each case runs a fresh Transmission (it tells peers apart by address
// alone, and every peer here is 127.0.0.1), with DHT, local peer discovery, peer exchange, uTP and
// port mapping off and plain connections allowed, all on 127.0.0.1.
//
// Transmission never dials loopback addresses that a tracker gives it, so our engine always dials
// it: Transmission announces first (the test waits until the tracker lists it), then our engine
// announces, finds it and connects.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "engine/control.hpp"
#include "engine/torrent_task.hpp"
#include "engine/listener.hpp"
#include "engine/magnet.hpp"
#include "engine/metainfo.hpp"
#include "engine/tracker.hpp"
#include "tests/engine/torrent_fixture.hpp"
#include "engine/engine.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/engine_support.hpp"
#include "tests/support/opentracker.hpp"
#include "tests/support/torrent_builder.hpp"

namespace qf {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* TRANSMISSION = "/usr/bin/transmission-cli";
// Transmission unchokes every ten seconds and announces after checking its data; a case takes
// about half a minute, and these limits leave room for a loaded machine.
constexpr auto ANNOUNCED_LIMIT = 90s;
constexpr auto TRANSFER_LIMIT = 180s;
// Polling interval of those waits (comparing files reads them whole).
constexpr auto POLL = 100ms;

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// transmission-cli with its own settings folder, download folder and peer port.
class Transmission {
public:
    // `source` is a .torrent file or a magnet link. Data already in the download folder is checked
    // when the torrent is added, so a Transmission given the files seeds them. Not with -v: that
    // asks for a second check, and transmission-cli quits when it finds its torrent stopped, which
    // it is for a moment between the two checks.
    Transmission(const fs::path& dir, const std::string& source)
        : dir_(dir), port_(test::unused_loopback_port(SOCK_STREAM)) {
        fs::create_directories(config());
        fs::create_directories(downloads());
        std::ofstream(config() / "settings.json")
            << "{\n"
               "  \"bind-address-ipv4\": \"127.0.0.1\",\n"
               "  \"bind-address-ipv6\": \"::1\",\n"
               "  \"blocklist-enabled\": false,\n"
               "  \"dht-enabled\": false,\n"
               "  \"download-dir\": \""
            << downloads().string()
            << "\",\n"
               "  \"encryption\": 1,\n"
               "  \"idle-seeding-limit-enabled\": false,\n"
               "  \"incomplete-dir-enabled\": false,\n"
               "  \"lpd-enabled\": false,\n"
               "  \"message-level\": 2,\n"
               "  \"peer-port\": "
            << port_
            << ",\n"
               "  \"peer-port-random-on-start\": false,\n"
               "  \"pex-enabled\": false,\n"
               "  \"port-forwarding-enabled\": false,\n"
               "  \"ratio-limit-enabled\": false,\n"
               "  \"rename-partial-files\": true,\n"
               "  \"rpc-enabled\": false,\n"
               "  \"speed-limit-down-enabled\": false,\n"
               "  \"speed-limit-up-enabled\": false,\n"
               "  \"utp-enabled\": false\n"
               "}\n";
        std::vector<std::string> args = {TRANSMISSION, "-g", config().string(), "-w", downloads().string(),
                                          "-p",         std::to_string(port_), "-M", "-D", "-U", "-ep"};
        args.push_back(source);
        process_.emplace(std::move(args), dir, dir / "transmission.log");
    }
    static bool installed() { return ::access(TRANSMISSION, X_OK) == 0; }

    std::uint16_t port() const { return port_; }
    fs::path downloads() const { return downloads(dir_); }
    // Where a Transmission run in `dir` saves its data.
    static fs::path downloads(const fs::path& dir) { return dir / "downloads"; }
    bool running() { return process_->running(); }
    // Its log without the progress line it keeps rewriting: the last lines, for a failure's message.
    std::string log() const {
        std::vector<std::string> lines;
        std::string line;
        std::istringstream in(process_->output());
        while (std::getline(in, line)) {
            std::istringstream parts(line);
            std::string part;
            while (std::getline(parts, part, '\r')) {
                if (!part.empty() && !part.starts_with("Progress:") && !part.starts_with("Seeding,")) lines.push_back(part);
            }
        }
        std::string out = "Transmission's log:\n";
        for (std::size_t i = lines.size() > 60 ? lines.size() - 60 : 0; i < lines.size(); ++i) out += lines[i] + "\n";
        return out;
    }

private:
    fs::path config() const { return dir_ / "config"; }

    fs::path dir_;
    std::uint16_t port_;
    std::optional<test::ChildProcess> process_;
};

class TransmissionInterop : public testing::Test {
protected:
    void SetUp() override {
        if (!Transmission::installed() || !test::Opentracker::installed()) {
            GTEST_SKIP() << "transmission-cli or opentracker is not installed (scripts/install-deps installs both)";
        }
        ASSERT_TRUE(raise_open_file_limit().ok());
        // The info hash does not depend on the trackers, so the tracker can be started with it
        // before they are written into the .torrent.
        test::TorrentBuilder b;
        shape(b);
        payload = b.payload();
        auto bare = load_torrent_file(b.torrent_bytes());
        ASSERT_TRUE(bare.ok()) << bare.error();
        tracker = test::Opentracker::start(tracker_dir.path(), {info_hash_hex(bare->info_hash)});
        ASSERT_NE(tracker, nullptr) << "opentracker did not start";
        // HTTP and UDP in tiers of their own, so that both clients announce to both.
        b.announce(tracker->http_url()).announce_list({{tracker->http_url()}, {tracker->udp_url()}});
        const std::string bytes = b.torrent_bytes();
        auto mi = load_torrent_file(bytes);
        ASSERT_TRUE(mi.ok()) << mi.error();
        meta = *mi;
        ASSERT_EQ(meta.info_hash, bare->info_hash);
        ASSERT_EQ(meta.pieces.size(), b.piece_count());
        torrent_file = dir.path() / "interop.torrent";
        std::ofstream(torrent_file, std::ios::binary) << bytes;
        ASSERT_TRUE(tracker->wait_serving(rt, meta.info_hash)) << "opentracker never served the torrent";

        auto port = test::block_on(rt, [this] { return engine.listen(0, asio::ip::address_v4::loopback()); });
        ASSERT_TRUE(port.ok()) << port.error();
    }
    // Three files, one of them empty, and a short last piece: 40 pieces of 32 KiB, the last of
    // 2,161 bytes.
    virtual void shape(test::TorrentBuilder& b) {
        b.name("interop").piece_length(32768).file({"a.bin"}, 250000).file({"empty"}, 0).file({"sub", "b.bin"}, 1030113);
    }
    void TearDown() override {
        if (handle.torrent) pause_torrent(handle);
        drop_torrent_handle(std::move(handle));
    }

    // Until the tracker hands out Transmission's address (it announces once it has checked its data).
    void wait_announced(Transmission& tr) {
        bool listed = false;
        const auto end = std::chrono::steady_clock::now() + ANNOUNCED_LIMIT;
        while (!listed && tr.running() && std::chrono::steady_clock::now() < end) {
            auto reply = tracker->probe(rt, meta.info_hash, std::nullopt);
            listed = reply.ok() && std::any_of(reply->peers.begin(), reply->peers.end(),
                                               [&](const PeerAddr& p) { return p.port() == tr.port(); });
            if (!listed) std::this_thread::sleep_for(200ms);
        }
        (void)tracker->probe(rt, meta.info_hash, "stopped");
        ASSERT_TRUE(listed) << "Transmission never announced itself" << (tr.running() ? "" : " (it had ended)") << "\n"
                            << tr.log();
    }

    // Our engine's torrent, started.
    void start(TorrentHandle h) {
        handle = std::move(h);
        resume_torrent(handle);
    }
    template <class F>
    auto locked(F f) const {
        std::lock_guard lk(handle.torrent->mutex);
        return f(*handle.torrent);
    }
    bool seeding() const {
        return locked([](Torrent& t) { return t.status.kind == TorrentStatus::Seeding; });
    }
    // What our side knows, for a failing case's message.
    std::string engine_state() const {
        return locked([](Torrent& t) {
            std::string s = "status " + std::to_string(static_cast<int>(t.status.kind)) + " " + t.status.error +
                            ", verified " + std::to_string(t.verified) + ", last peer error: " +
                            t.last_peer_error.value_or("none");
            for (const auto& e : t.trackers) s += "\n  tracker " + e.url + ": " + e.status;
            return s;
        });
    }
    // Both trackers answered our engine (HTTP and UDP announces both worked).
    void expect_trackers_working() const {
        locked([](Torrent& t) {
            ASSERT_EQ(t.trackers.size(), 2u);
            for (const auto& e : t.trackers) EXPECT_EQ(e.status, "working") << e.url;
        });
    }
    // Every file of the torrent under `root` holds exactly its bytes. Transmission does not create
    // empty files; ours must be there.
    ::testing::AssertionResult files_match(const fs::path& root, bool empty_files_may_be_missing = false) const {
        for (const auto& f : meta.files) {
            const fs::path p = root / f.path;
            if (f.length == 0 && empty_files_may_be_missing && !fs::exists(p)) continue;
            if (!fs::is_regular_file(p)) return ::testing::AssertionFailure() << p << " is missing";
            if (read_file(p) != payload.substr(f.offset, f.length)) {
                return ::testing::AssertionFailure() << p << " differs";
            }
        }
        return ::testing::AssertionSuccess();
    }
    void write_payload(const fs::path& root) const {
        for (const auto& f : meta.files) test::write_file(root / f.path, payload.substr(f.offset, f.length));
    }
    std::string magnet_link() const {
        return "magnet:?xt=urn:btih:" + info_hash_hex(meta.info_hash) + "&dn=interop&tr=" +
               tracker->http_url() + "&tr=" + tracker->udp_url();
    }

    test::TempDir dir;
    test::TempDir tracker_dir;
    test::TempDir ours;  // our engine's save folder
    std::string payload;
    Metainfo meta;
    fs::path torrent_file;
    std::unique_ptr<test::Opentracker> tracker;
    Runtime rt{4, 2};
    Engine engine{rt};
    TorrentHandle handle;
};

TEST_F(TransmissionInterop, WeDownloadATorrentThatTransmissionSeeds) {
    write_payload(Transmission::downloads(dir.path() / "tr"));
    Transmission tr(dir.path() / "tr", torrent_file.string());
    ASSERT_NO_FATAL_FAILURE(wait_announced(tr));
    start(add_torrent_from_metainfo(engine, meta, ours.path()));
    ASSERT_TRUE(test::wait_until([&] { return seeding(); }, TRANSFER_LIMIT, POLL)) << engine_state() << "\n" << tr.log();
    EXPECT_TRUE(files_match(ours.path()));
    expect_trackers_working();
}

TEST_F(TransmissionInterop, TransmissionDownloadsFromUs) {
    Transmission tr(dir.path() / "tr", torrent_file.string());
    ASSERT_NO_FATAL_FAILURE(wait_announced(tr));
    write_payload(ours.path());
    start(add_torrent_from_metainfo(engine, meta, ours.path()));
    ASSERT_TRUE(test::wait_until([&] { return files_match(tr.downloads(), true); }, TRANSFER_LIMIT, POLL))
        << files_match(tr.downloads(), true).message() << "\n" << engine_state() << "\n" << tr.log();
    EXPECT_TRUE(seeding());
    expect_trackers_working();
    EXPECT_GE(locked([](Torrent& t) { return t.uploaded; }), meta.total_length);
}

TEST_F(TransmissionInterop, WeFetchAMagnetLinksMetadataFromTransmissionAndDownload) {
    write_payload(Transmission::downloads(dir.path() / "tr"));
    Transmission tr(dir.path() / "tr", torrent_file.string());
    ASSERT_NO_FATAL_FAILURE(wait_announced(tr));
    auto link = parse_magnet(magnet_link());
    ASSERT_TRUE(link.ok()) << link.error();
    start(add_torrent_from_magnet(engine, *link, ours.path()));
    ASSERT_TRUE(test::wait_until([&] { return seeding(); }, TRANSFER_LIMIT, POLL)) << engine_state() << "\n" << tr.log();
    EXPECT_TRUE(files_match(ours.path()));
    EXPECT_TRUE(locked([](Torrent& t) { return t.metainfo != nullptr && t.metainfo->info_hash == t.info_hash; }));
    expect_trackers_working();
}


constexpr bool built_with_sanitizer() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}

// Copies what one socket receives to the other until either side ends.
Awaitable<void> pump(asio::ip::tcp::socket& from, asio::ip::tcp::socket& to) {
    auto token = asio::as_tuple(asio::use_awaitable);
    std::vector<char> buf(256 * 1024);
    for (;;) {
        auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), token);
        if (ec) co_return;
        auto [wec, w] = co_await asio::async_write(to, asio::buffer(buf.data(), n), token);
        if (wec) co_return;
    }
}

// Transmission dials no loopback address, so two of them meet through this relay: it dials both,
// opens towards the seeder as a downloader would, hands the seeder's handshake to the leecher as if
// the seeder had dialled it, drops the leecher's answer and then copies bytes both ways. `met` is
// set once both handshakes went through.
Awaitable<void> relay(std::uint16_t seeder_port, std::uint16_t leecher_port, InfoHash hash,
                      std::atomic<bool>& met) {
    using namespace asio::experimental::awaitable_operators;
    const auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::socket seeder(ex), leecher(ex);
    co_await seeder.async_connect(test::v4("127.0.0.1", seeder_port), asio::use_awaitable);
    co_await leecher.async_connect(test::v4("127.0.0.1", leecher_port), asio::use_awaitable);
    // The extension protocol and the fast extension, as Transmission itself sets them.
    std::string opening = std::string("\x13") + "BitTorrent protocol" + std::string("\0\0\0\0\0\x10\0\x04", 8);
    opening.append(reinterpret_cast<const char*>(hash.data()), hash.size());
    opening += "-XX0000-relay0000000";
    co_await asio::async_write(seeder, asio::buffer(opening), asio::use_awaitable);
    std::array<char, 68> handshake{};
    co_await asio::async_read(seeder, asio::buffer(handshake), asio::use_awaitable);
    co_await asio::async_write(leecher, asio::buffer(handshake), asio::use_awaitable);
    co_await asio::async_read(leecher, asio::buffer(handshake), asio::use_awaitable);
    met = true;
    co_await (pump(seeder, leecher) || pump(leecher, seeder));
}

// A 256 MiB single file in 1,024 pieces: Transmission keeps thousands of requests outstanding on a
// fast connection, far more than a small torrent ever shows.
class TransmissionLargeInterop : public TransmissionInterop {
protected:
    void shape(test::TorrentBuilder& b) override { b.name("large.bin").piece_length(262144).length(256ull << 20); }

    // Until Transmission has the whole file (it renames it once complete), then whether it holds
    // exactly the torrent's bytes; the time it took from `since`.
    ::testing::AssertionResult downloaded(Transmission& tr, std::chrono::steady_clock::time_point since,
                                          double& seconds) {
        const fs::path file = tr.downloads() / meta.name;
        if (!test::wait_until([&] { return fs::exists(file) || !tr.running(); }, TRANSFER_LIMIT, POLL) ||
            !fs::exists(file)) {
            return ::testing::AssertionFailure() << file << " never completed";
        }
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
        if (read_file(file) != payload) return ::testing::AssertionFailure() << file << " differs";
        return ::testing::AssertionSuccess();
    }
};

TEST_F(TransmissionLargeInterop, TransmissionDownloadsALargeFileFromUsAsFastAsFromAnotherTransmission) {
    // The baseline: one Transmission seeds, another downloads from it through the relay.
    double theirs = 0;
    {
        write_payload(Transmission::downloads(dir.path() / "seed"));
        Transmission seed(dir.path() / "seed", torrent_file.string());
        ASSERT_NO_FATAL_FAILURE(wait_announced(seed));
        Transmission leech(dir.path() / "leech1", torrent_file.string());
        ASSERT_NO_FATAL_FAILURE(wait_announced(leech));
        std::atomic<bool> met{false};
        Task link = rt.spawn(relay(seed.port(), leech.port(), meta.info_hash, met));
        ASSERT_TRUE(test::wait_until([&] { return met.load(); }, ANNOUNCED_LIMIT, POLL)) << seed.log() << leech.log();
        const auto since = std::chrono::steady_clock::now();
        ASSERT_TRUE(downloaded(leech, since, theirs)) << leech.log() << "\nseeder's " << seed.log();
        std::printf("Transmission took %.1f s from Transmission\n", theirs);
        link.abort();
    }

    // Our engine seeds the same data; a fresh Transmission downloads it once our engine dials it.
    write_payload(ours.path());
    start(add_torrent_from_metainfo(engine, meta, ours.path()));
    ASSERT_TRUE(test::wait_until([&] { return seeding(); }, TRANSFER_LIMIT, POLL)) << engine_state();
    Transmission leech(dir.path() / "leech2", torrent_file.string());
    ASSERT_NO_FATAL_FAILURE(wait_announced(leech));
    const auto since = std::chrono::steady_clock::now();
    locked([&](Torrent& t) {
        t.candidates.push_back(test::v4("127.0.0.1", leech.port()));
        wake_torrent_task(t);
    });
    double ours_took = 0;
    ASSERT_TRUE(downloaded(leech, since, ours_took)) << engine_state() << "\n" << leech.log();
    std::printf("Transmission took %.1f s from us (%.2f times as long)\n", ours_took, ours_took / theirs);
    RecordProperty("seconds_from_transmission", std::to_string(theirs));
    RecordProperty("seconds_from_us", std::to_string(ours_took));
    // Times are compared in optimised and debug builds; a sanitizer slows our side alone.
    if (!built_with_sanitizer()) {
        EXPECT_LE(ours_took, 2 * theirs);
    }
    EXPECT_GE(locked([](Torrent& t) { return t.uploaded; }), meta.total_length);
}

}  // namespace
}  // namespace qf

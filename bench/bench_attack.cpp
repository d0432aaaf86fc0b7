// A good leecher against hostile peers that try to keep it away from a seeding engine, at the
// default limits, on loopback.
//
//   bench_attack [--size MiB (1024)] [--dir folder]
//
// One seeding engine; a good leecher (our own engine, a fresh one for each run, which dials the
// seed again every second while it is not connected, as a peer that learns of the seed from a
// tracker would) downloads the whole torrent, unattacked and then during each attack:
//   interested     as many peers as the torrent has places, each from an address of its own,
//                  send Interested and ask for four blocks, never read, and send keep-alives;
//   keep-alive     as many peers, not interested, only send keep-alives;
//   slow handshake 300 connections from 300 addresses send their handshakes a byte a second
//                  (longer than the whole-handshake deadline allows) and reconnect at once.
// Every attacker that loses its connection reconnects. The leecher starts once the attack holds
// every place: for the first two, once every place has been held for longer than the turnover
// grace (the attack has settled); for the last, two seconds after the handshake places are full.
// Printed: each download time and its ratio to the unattacked time, the mean of the unattacked
// runs just before and just after that attack (a machine whose load changes during the benchmark
// shifts both alike); the exit status is 1 when a ratio is above 2.0 or a run times out.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "async/runtime.hpp"
#include "engine/bencode.hpp"
#include "engine/control.hpp"
#include "engine/engine.hpp"
#include "engine/listener.hpp"
#include "engine/metainfo.hpp"
#include "engine/peer_task.hpp"
#include "engine/torrent.hpp"
#include "engine/torrent_task.hpp"
#include "engine/wire.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::uint64_t PIECE = 1 << 20;
constexpr auto RUN_LIMIT = 120s;  // a leecher kept out this long counts as locked out

// The torrent's one file, of pseudo-random bytes, written to `file`; its metainfo.
qf::Metainfo make_data(const fs::path& file, std::uint64_t size) {
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    std::string hashes;
    std::string buf;
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (std::uint64_t at = 0; at < size; at += PIECE) {
        buf.resize(std::min(PIECE, size - at));
        for (std::size_t i = 0; i + 8 <= buf.size(); i += 8) {
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            std::memcpy(buf.data() + i, &x, 8);
        }
        out.write(buf.data(), static_cast<std::streamsize>(buf.size()));
        const auto d = qf::sha1(buf);
        hashes.append(reinterpret_cast<const char*>(d.data()), d.size());
    }
    qf::BencodeDict info;
    info["length"] = qf::BencodeValue(static_cast<std::int64_t>(size));
    info["name"] = qf::BencodeValue(file.filename().string());
    info["piece length"] = qf::BencodeValue(static_cast<std::int64_t>(PIECE));
    info["pieces"] = qf::BencodeValue(std::move(hashes));
    qf::BencodeDict top;
    top["info"] = qf::BencodeValue(std::move(info));
    auto mi = qf::load_torrent_file(qf::bencode_encode(qf::BencodeValue(std::move(top))));
    if (!mi) {
        std::fprintf(stderr, "bad torrent: %s\n", mi.error().c_str());
        std::exit(1);
    }
    return std::move(*mi);
}

// Reads the file through, so that every run starts with the seed's data in the page cache: during
// an attack's set-up the machine's other work may push it out, which is not the attack's doing.
void warm(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::string buf(PIECE, '\0');
    while (in.read(buf.data(), static_cast<std::streamsize>(buf.size()))) {
    }
}

template <class Pred>
bool wait_for(Pred pred, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (!pred()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Seconds a fresh leecher takes for the whole torrent, or nothing when it does not finish in time;
// says on standard error how many dials it took and when the seed took it in.
std::optional<double> leech(qf::Runtime& rt, const qf::Metainfo& mi, const fs::path& dir, const qf::SocketAddr& seed) {
    std::optional<double> seconds;
    std::optional<double> in_at;
    int dials = 0;
    {
        qf::Engine engine(rt);
        auto handle = qf::add_torrent_from_metainfo(engine, mi, dir);
        const auto start = Clock::now();
        qf::resume_torrent(handle);
        auto last_dial = start - 1s;
        const bool done = wait_for(
            [&] {
                auto g = qf::lock_torrent(handle);
                if (g->status.kind == qf::TorrentStatus::Seeding) return true;
                const auto entry = g->peers.find(seed);
                if (!in_at && entry != g->peers.end() && entry->second.listed) {
                    in_at = std::chrono::duration<double>(Clock::now() - start).count();
                }
                if (Clock::now() - last_dial >= 1s && entry == g->peers.end() && g->candidates.empty()) {
                    g->candidates.push_back(seed);
                    qf::wake_torrent_task(*g);
                    last_dial = Clock::now();
                    ++dials;
                }
                return false;
            },
            RUN_LIMIT);
        if (done) seconds = std::chrono::duration<double>(Clock::now() - start).count();
        std::fprintf(stderr, "  %d dial(s), in after %.2f s\n", dials, in_at.value_or(-1.0));
        qf::pause_torrent(handle);
        qf::drop_torrent_handle(std::move(handle));
    }
    fs::remove_all(dir);
    return seconds;
}

enum class Shape { Interested, KeepAlive, SlowHandshake };

// One attacker from `from`, until `stop`: connects, behaves as its shape says, and reconnects
// whenever it loses the connection.
qf::Awaitable<void> attacker(Shape shape, asio::ip::address from, qf::SocketAddr seed, std::string handshake,
                             std::shared_ptr<std::atomic<bool>> stop) {
    auto token = asio::as_tuple(asio::use_awaitable);
    while (!*stop) {
        tcp::socket s(co_await asio::this_coro::executor);
        boost::system::error_code ec;
        s.open(tcp::v4(), ec);
        if (!ec) s.bind(tcp::endpoint(from, 0), ec);
        if (!ec) std::tie(ec) = co_await s.async_connect(seed, token);
        if (ec) {
            co_await qf::sleep_for(200ms);
            continue;
        }
        if (shape == Shape::SlowHandshake) {
            for (std::size_t i = 0; i < handshake.size() && !*stop; ++i) {
                if (std::get<0>(co_await asio::async_write(s, asio::buffer(handshake.data() + i, 1), token))) break;
                co_await qf::sleep_for(1s);
            }
            continue;
        }
        std::string answer(qf::HANDSHAKE_LENGTH, '\0');
        if (std::get<0>(co_await asio::async_write(s, asio::buffer(handshake), token)) ||
            std::get<0>(co_await asio::async_read(s, asio::buffer(answer), token))) {
            co_await qf::sleep_for(200ms);  // refused: the torrent is full
            continue;
        }
        std::string opening;
        if (shape == Shape::Interested) {
            opening = qf::encode_message(qf::PeerMessage::Interested{});
            for (std::uint32_t i = 0; i < 4; ++i) opening += qf::encode_message(qf::PeerMessage::Request{i, 0, 16384});
        }
        // From here on it never reads; a keep-alive every two seconds finds out when it was dropped.
        const std::string keep_alive = qf::encode_message(qf::PeerMessage::KeepAlive{});
        if (!opening.empty() && std::get<0>(co_await asio::async_write(s, asio::buffer(opening), token))) continue;
        while (!*stop) {
            co_await qf::sleep_for(2s);
            if (std::get<0>(co_await asio::async_write(s, asio::buffer(keep_alive), token))) break;
        }
    }
}

struct Attack {
    const char* name;
    Shape shape;
    std::size_t count;
};

// Attacker i's own loopback address: 127.1.x.y for the peers, 127.2.x.y for the handshakes.
asio::ip::address attacker_address(Shape shape, std::size_t i) {
    const unsigned second = shape == Shape::SlowHandshake ? 2 : 1;
    return asio::ip::make_address_v4((127u << 24) | (second << 16) | static_cast<unsigned>((i / 250) << 8) |
                                     static_cast<unsigned>(i % 250 + 1));
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t size_mib = 1024;
    fs::path base = fs::temp_directory_path();
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--size") size_mib = std::strtoull(argv[i + 1], nullptr, 10);
        else if (a == "--dir") base = argv[i + 1];
        else {
            std::fprintf(stderr, "usage: bench_attack [--size MiB] [--dir folder]\n");
            return 2;
        }
    }
    if (size_mib == 0) return 2;
    std::string tmpl = (base / "qf-bench-attack-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path dir = tmpl;
    (void)qf::raise_open_file_limit();
    std::fprintf(stderr, "writing %llu MiB\n", static_cast<unsigned long long>(size_mib));
    const qf::Metainfo mi = make_data(dir / "seed" / "attack.bin", size_mib << 20);

    qf::Runtime seed_rt(4), leech_rt(4), attack_rt(2);
    int status = 0;
    {
        qf::Engine seed_engine(seed_rt);
        std::promise<qf::Result<std::uint16_t>> bound;
        seed_rt.spawn([](qf::Engine& e, std::promise<qf::Result<std::uint16_t>>& p) -> qf::Awaitable<void> {
            p.set_value(co_await e.listen(0, asio::ip::address_v4::loopback()));
        }(seed_engine, bound));
        const auto port = bound.get_future().get();
        if (!port) {
            std::fprintf(stderr, "cannot listen: %s\n", port.error().c_str());
            return 1;
        }
        const qf::SocketAddr seed(asio::ip::address_v4::loopback(), *port);
        auto seeding = qf::add_torrent_from_metainfo(seed_engine, mi, dir / "seed");
        qf::resume_torrent(seeding);
        const auto seed_status = [&] { return qf::lock_torrent(seeding)->status.kind; };
        if (!wait_for([&] { return seed_status() == qf::TorrentStatus::Seeding; }, 300s)) {
            std::fprintf(stderr, "the seed did not finish its check\n");
            return 1;
        }
        const auto held = [&] {
            auto g = qf::lock_torrent(seeding);
            return g->peers.listed_peers() + g->peers.listed_seeds();
        };
        int run = 0;
        const auto timed = [&](const char* what) {
            warm(dir / "seed" / "attack.bin");
            auto s = leech(leech_rt, mi, dir / ("get" + std::to_string(run++)), seed);
            if (s) std::fprintf(stderr, "%-16s %7.2f s\n", what, *s);
            else std::fprintf(stderr, "%-16s locked out for %lld s\n", what, static_cast<long long>(RUN_LIMIT.count()));
            return s;
        };

        (void)timed("warm-up");
        std::vector<std::optional<double>> unattacked = {timed("unattacked")};
        const std::string handshake = qf::encode_handshake(mi.info_hash, qf::PeerId{'-', 'X', 'X', '0', '0', '0', '1', '-'});
        const std::vector<Attack> attacks = {
            {"interested", Shape::Interested, qf::DEFAULT_MAX_PEERS_PER_TORRENT},
            {"keep-alive", Shape::KeepAlive, qf::DEFAULT_MAX_PEERS_PER_TORRENT},
            {"slow handshake", Shape::SlowHandshake, 300},
        };
        std::vector<std::optional<double>> attacked;
        for (const Attack& a : attacks) {
            auto stop = std::make_shared<std::atomic<bool>>(false);
            std::vector<qf::Task> tasks;
            for (std::size_t i = 0; i < a.count; ++i) {
                tasks.push_back(attack_rt.spawn(attacker(a.shape, attacker_address(a.shape, i), seed, handshake, stop)));
            }
            const bool settled =
                a.shape == Shape::SlowHandshake
                    ? wait_for([&] { return seed_engine.inbound_handshakes_in_progress() == qf::MAX_INBOUND_HANDSHAKES; }, 60s)
                    : wait_for([&] { return held() >= qf::DEFAULT_MAX_PEERS_PER_TORRENT; }, 60s);
            if (!settled) std::fprintf(stderr, "%s: the attack did not fill the places\n", a.name);
            std::this_thread::sleep_for(a.shape == Shape::SlowHandshake ? 2s : qf::PEER_TURNOVER_GRACE + 2s);
            std::fprintf(stderr, "%s: %zu peers, %zu handshakes in progress when the leecher starts\n", a.name, held(),
                         seed_engine.inbound_handshakes_in_progress());
            attacked.push_back(settled ? timed(a.name) : std::nullopt);
            *stop = true;
            for (const auto& t : tasks) t.abort();
            wait_for([&] { return std::all_of(tasks.begin(), tasks.end(), [](const qf::Task& t) { return t.is_finished(); }); },
                     30s);
            wait_for([&] { return held() == 0 && seed_engine.inbound_handshakes_in_progress() == 0; }, 30s);
            unattacked.push_back(timed("unattacked"));
        }

        for (std::size_t i = 0; i < attacks.size(); ++i) {
            const auto& b = unattacked[i];
            const auto& a = unattacked[i + 1];
            if (!b || !a) {
                std::fprintf(stderr, "the unattacked leecher did not finish\n");
                status = 1;
                continue;
            }
            const double base_s = (*b + *a) / 2;
            const double ratio = attacked[i] ? *attacked[i] / base_s : INFINITY;
            std::printf("%-16s %7.2f s against %.2f s unattacked (%.2f, %.2f)  ratio %.2f\n", attacks[i].name,
                        attacked[i].value_or(INFINITY), base_s, *b, *a, ratio);
            if (!(ratio <= 2.0)) status = 1;
        }
        qf::pause_torrent(seeding);
        qf::drop_torrent_handle(std::move(seeding));
    }
    fs::remove_all(dir);
    return status;
}

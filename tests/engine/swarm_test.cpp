// Whole engines exchanging a torrent over loopback, and misbehaving peers among them.
//
// Every node here is an engine of its own with one torrent, its own save folder and its own listener
// on 127.0.0.1, all in this process on one runtime: everything is the engine as the application
// runs it.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/os_error.hpp"
#include "engine/control.hpp"
#include "engine/torrent_task.hpp"
#include "engine/engine.hpp"
#include "engine/listener.hpp"
#include "engine/magnet.hpp"
#include "engine/peer_task.hpp"
#include "engine/rate_limiter.hpp"
#include "engine/storage.hpp"
#include "tests/engine/torrent_fixture.hpp"
#include "tests/support/engine_support.hpp"
#include "tests/support/fake_peer.hpp"
#include "tests/support/opentracker.hpp"
#include "tests/support/torrent_builder.hpp"

namespace qf {
namespace {

using namespace std::chrono_literals;
using M = PeerMessage;
using test::FakePeer;

struct Node {
    std::unique_ptr<Engine> engine;  // goes after the handle
    test::TempDir dir;
    TorrentHandle handle;
    std::uint16_t port = 0;

    SocketAddr addr() const { return test::v4("127.0.0.1", port); }
    SharedTorrent t() const { return handle.torrent; }
    template <class F>
    auto locked(F f) const {
        std::lock_guard lk(handle.torrent->mutex);
        return f(*handle.torrent);
    }
    TorrentStatus::Kind status() const {
        return locked([](Torrent& t) { return t.status.kind; });
    }
    void dial(const SocketAddr& peer) {
        locked([&](Torrent& t) {
            t.candidates.push_back(peer);
            wake_torrent_task(t);
        });
    }
};

class SwarmTest : public testing::Test {
protected:
    void SetUp() override {
        // Ticks of 100 ms; every timeout still lasts seconds of real time.
        ScaledClock::set_scale(5.0);
        ASSERT_TRUE(raise_open_file_limit().ok());
        // Three files, one of them empty, and a short last piece: 13 pieces of 32 KiB, the last of 6,785 bytes.
        test::TorrentBuilder b;
        b.name("swarm").piece_length(32768).file({"a.bin"}, 100000).file({"empty"}, 0).file({"sub", "b.bin"}, 300001);
        payload = b.payload();
        auto mi = load_torrent_file(b.torrent_bytes());
        ASSERT_TRUE(mi.ok()) << mi.error();
        meta = *mi;
        ASSERT_EQ(meta.pieces.size(), 13u);
    }
    void TearDown() override {
        // Engines stop while the runtime runs.
        for (auto& e : engines) {
            if (e.handle.torrent) pause_torrent(e.handle);
            drop_torrent_handle(std::move(e.handle));
        }
        engines.clear();
        rt.reset();
        ScaledClock::set_scale(1.0);
    }

    Node& engine() {
        Node& e = engines.emplace_back();
        e.engine = std::make_unique<Engine>(*rt);
        auto port = test::block_on(*rt, [&] { return e.engine->listen(0, asio::ip::address_v4::loopback()); });
        EXPECT_TRUE(port.ok());
        e.port = port.ok() ? *port : 0;
        return e;
    }
    void start(Node& e, TorrentHandle h) {
        e.handle = std::move(h);
        resume_torrent(e.handle);
    }
    Node& seeder() {
        Node& e = engine();
        for (const auto& f : meta.files) test::write_file(e.dir.path() / f.path, payload.substr(f.offset, f.length));
        start(e, add_torrent_from_metainfo(*e.engine, meta, e.dir.path()));
        EXPECT_TRUE(test::wait_until([&] { return e.status() == TorrentStatus::Seeding; }));
        return e;
    }
    Node& leecher() {
        Node& e = engine();
        start(e, add_torrent_from_metainfo(*e.engine, meta, e.dir.path()));
        return e;
    }
    Node& magnet_leecher() {
        Node& e = engine();
        auto link = parse_magnet("magnet:?xt=urn:btih:" + info_hash_hex(meta.info_hash) + "&dn=swarm");
        EXPECT_TRUE(link.ok());
        start(e, add_torrent_from_magnet(*e.engine, *link, e.dir.path()));
        return e;
    }
    static bool seeding(const Node& e) { return e.status() == TorrentStatus::Seeding; }
    static bool wait_seeding(const Node& e) {
        return test::wait_until([&] { return seeding(e); }, 20s);
    }
    // Every file of the torrent in the engine's folder holds exactly its bytes.
    void expect_files(const Node& e) const {
        for (const auto& f : meta.files) {
            const auto path = e.dir.path() / f.path;
            EXPECT_TRUE(std::filesystem::is_regular_file(path)) << path;
            EXPECT_TRUE(test::read_file(path) == payload.substr(f.offset, f.length)) << path;
        }
    }
    static std::string last_error(const Node& e) {
        return e.locked([](Torrent& t) { return t.last_peer_error.value_or(""); });
    }
    // What a node's torrent is doing, for the message of a wait that ran out.
    static std::string state(const Node& e) {
        return e.locked([](Torrent& t) {
            std::string s = "status " + std::to_string(static_cast<int>(t.status.kind)) + " '" + t.status.error +
                            "', checked " + std::to_string(t.checked) + ", have " + std::to_string(t.have.count()) +
                            ", in flight " + std::to_string(t.in_flight.size()) + ", candidates " +
                            std::to_string(t.candidates.size()) + ", incoming " + std::to_string(t.incoming.size()) +
                            ", last peer error '" + t.last_peer_error.value_or("") + "', peers:";
            for (const auto& [addr, p] : t.peers) {
                s += " [" + socket_addr_text(addr) + " " + p.client + " listed " + std::to_string(p.listed) +
                     " progress " + std::to_string(p.progress) + " down " + std::to_string(p.downloaded) + " up " +
                     std::to_string(p.uploaded) + " choking " + std::to_string(p.am_choking) + " interested " +
                     std::to_string(p.am_interested) + " choked " + std::to_string(p.peer_choking) +
                     " wanted " + std::to_string(p.peer_interested) + "]";
            }
            return s;
        });
    }

    std::optional<Runtime> rt{std::in_place, 4};
    std::deque<Node> engines;
    std::string payload;
    Metainfo meta;
};

TEST_F(SwarmTest, EnginesShareATorrentFromAFileAndAMagnetLinkAndAFinishedLeecherServesAThird) {
    Node& seed = seeder();
    Node& from_file = leecher();
    Node& from_magnet = magnet_leecher();
    // Outbound from the leechers, inbound at the seeder.
    from_file.dial(seed.addr());
    from_magnet.dial(seed.addr());
    ASSERT_TRUE(wait_seeding(from_file)) << last_error(from_file);
    ASSERT_TRUE(wait_seeding(from_magnet)) << last_error(from_magnet);
    expect_files(from_file);
    expect_files(from_magnet);

    // The seeder goes away; a third engine gets everything from the leecher that finished, which
    // takes its connection inbound.
    pause_torrent(seed.handle);
    Node& third = leecher();
    third.dial(from_file.addr());
    ASSERT_TRUE(wait_seeding(third)) << "third: " << state(third) << "\nserving: " << state(from_file);
    expect_files(third);

    const std::uint64_t total = meta.total_length;
    EXPECT_GE(from_file.locked([](Torrent& t) { return t.uploaded; }), total);
    EXPECT_GE(seed.locked([](Torrent& t) { return t.uploaded; }), 2 * total);
    for (const Node* e : {&from_file, &from_magnet, &third}) {
        e->locked([&](Torrent& t) {
            EXPECT_EQ(t.hash_failures, 0u);
            EXPECT_EQ(t.verified, total);
            EXPECT_GE(t.downloaded, total);
        });
    }
    EXPECT_TRUE(seeding(from_file));
    EXPECT_TRUE(seeding(from_magnet));
    EXPECT_TRUE(seeding(third));
}

// A seeder whose data went away while it ran (a file moved out of its folder, then a pause and a
// resume) fails with the read's text once a leecher asks for a piece of that file, rather than go
// on "seeding" what it cannot send; a resume checks its data again and it holds what is left.
TEST_F(SwarmTest, ASeederWhoseDataIsGoneFailsWithTheReadErrorAndAResumeChecksAgain) {
    Node& seed = seeder();
    const test::TempDir elsewhere;
    std::filesystem::rename(seed.dir.path() / meta.files[0].path, elsewhere.path() / "a.bin");
    pause_torrent(seed.handle);
    resume_torrent(seed.handle);
    ASSERT_TRUE(seeding(seed));
    Node& leech = leecher();
    leech.dial(seed.addr());
    const std::string text = "disk read failed: " + os_error_text(ENOENT);
    ASSERT_TRUE(test::wait_until([&] { return seed.status() == TorrentStatus::Error; }, 20s));
    EXPECT_EQ(seed.locked([](Torrent& t) { return t.status.error; }), text);
    EXPECT_TRUE(test::wait_until([&] { return seed.handle.task->is_finished(); }));
    EXPECT_TRUE(seed.locked([](Torrent& t) { return t.peers.empty(); }));

    // Pieces 0 to 3 hold bytes of a.bin; the other nine are still there.
    resume_torrent(seed.handle);
    ASSERT_TRUE(test::wait_until([&] { return seed.locked([](Torrent& t) { return t.checked; }); }));
    seed.locked([](Torrent& t) {
        EXPECT_EQ(t.status.kind, TorrentStatus::Downloading);
        EXPECT_EQ(t.have.count(), 9u);
    });
}

// Descriptors this process holds now: all of them, and those of files under `dir`.
struct Descriptors {
    std::size_t all = 0;
    std::size_t under = 0;
};
Descriptors descriptors(const std::vector<std::filesystem::path>& dirs) {
    Descriptors d;
    std::error_code ec;
    std::vector<std::string> prefixes;
    for (const auto& dir : dirs) prefixes.push_back(std::filesystem::weakly_canonical(dir).string() + "/");
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        ++d.all;
        const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
        if (ec) continue;
        for (const auto& p : prefixes) d.under += target.starts_with(p) ? 1 : 0;
    }
    return d;
}

TEST_F(SwarmTest, FiveThousandFilesMoveWithinTheDescriptorBoundAndAStoppedTorrentKeepsNone) {
    // 5,000 small files in 50 folders: each 16 KiB piece spans about 150 of them.
    test::TorrentBuilder b;
    b.name("many").piece_length(16384);
    for (int i = 0; i < 5000; ++i) b.file({"d" + std::to_string(i / 100), "f" + std::to_string(i)}, 60 + i % 80);
    payload = b.payload();
    auto mi = load_torrent_file(b.torrent_bytes());
    ASSERT_TRUE(mi.ok()) << mi.error();
    meta = *mi;

    const std::size_t before = descriptors({}).all;
    Node& seed = seeder();
    Node& get = leecher();
    const std::vector<std::filesystem::path> dirs = {seed.dir.path(), get.dir.path()};
    std::atomic<bool> done{false};
    Descriptors peak;
    std::thread sampler([&] {
        while (!done) {
            const Descriptors now = descriptors(dirs);
            peak.all = std::max(peak.all, now.all);
            peak.under = std::max(peak.under, now.under);
            std::this_thread::sleep_for(1ms);
        }
    });
    get.dial(seed.addr());
    const bool finished = test::wait_until([&] { return seeding(get); }, 120s);
    done = true;
    sampler.join();
    ASSERT_TRUE(finished) << last_error(get);
    expect_files(get);

    // Each engine has its own cache; each disk job running at the moment holds one more descriptor,
    // and the rest of the process (sockets, the runtime, the sampler's own) a few dozen.
    const std::size_t bound = seed.engine->file_cache()->max_open() + get.engine->file_cache()->max_open();
    EXPECT_LE(peak.under, bound + 16);
    EXPECT_LE(peak.all, before + bound + 64);
    // The leecher's cache keeps its files open between jobs.
    EXPECT_GT(descriptors({get.dir.path()}).under, 0u);

    // Paused: none of its files stays open; resumed, it serves again, then released: none either.
    pause_torrent(seed.handle);
    EXPECT_TRUE(test::wait_until([&] { return descriptors({seed.dir.path()}).under == 0; }));
    resume_torrent(seed.handle);
    ASSERT_TRUE(wait_seeding(seed));
    Node& third = leecher();
    third.dial(seed.addr());
    ASSERT_TRUE(test::wait_until([&] { return seeding(third); }, 120s)) << last_error(third);
    expect_files(third);
    // Resumed, its files are cached again.
    const auto storage = seed.locked([](Torrent& t) { return t.storage; });
    ASSERT_TRUE(read_range(*storage, 0, meta.total_length));
    EXPECT_GT(descriptors({seed.dir.path()}).under, 0u);
    drop_torrent_handle(std::move(seed.handle));
    EXPECT_TRUE(test::wait_until([&] { return descriptors({seed.dir.path()}).under == 0; }));
    pause_torrent(get.handle);
    EXPECT_TRUE(test::wait_until([&] { return descriptors({get.dir.path()}).under == 0; }));
}

// Plays a peer that has every piece and answers each request with bytes that fail the hash check.
Awaitable<void> corrupt_seeder(test::FakePeerListener& listener, const InfoHash& hash, std::uint64_t pieces,
                               std::atomic<int>& requests) {
    FakePeer peer = co_await listener.accept();
    if (!(co_await peer.read_handshake()).ok()) co_return;
    co_await peer.send_handshake(hash, test::peer_id_of("-XX0001-corrupt00000"), false);
    std::string all((pieces + 7) / 8, '\xFF');
    if (pieces % 8) all.back() = static_cast<char>(0xFF << (8 - pieces % 8));
    M bitfield = M::Bitfield{all};
    co_await peer.send(std::move(bitfield));
    co_await peer.send(M::Unchoke{});
    for (;;) {
        auto m = co_await peer.next();
        if (!m) co_return;
        if (const auto* req = m->get_if<M::Request>()) {
            ++requests;
            M piece = M::Piece{req->index, req->begin, std::string(req->length, 'x')};
            if (!co_await peer.send(std::move(piece))) co_return;
        }
    }
}

TEST_F(SwarmTest, CorruptDataEndsThatConnectionAndThePieceComesFromAGoodPeer) {
    Node& seed = seeder();
    Node& l = leecher();
    test::FakePeerListener bad(rt->executor());
    std::atomic<int> requests{0};
    Task fake = rt->spawn(corrupt_seeder(bad, meta.info_hash, meta.pieces.size(), requests));
    l.dial(bad.addr());
    // The good peer joins once the corrupt one's connection has ended: dialled earlier, it could
    // complete every piece before a corrupt one is whole, and nothing would be checked.
    ASSERT_TRUE(test::wait_until([&] { return l.locked([](Torrent& t) { return t.last_peer_error.has_value(); }); }));
    EXPECT_GT(requests.load(), 0);
    l.dial(seed.addr());
    ASSERT_TRUE(wait_seeding(l)) << last_error(l);
    expect_files(l);
    l.locked([&](Torrent& t) {
        EXPECT_GE(t.hash_failures, 1u);
        ASSERT_TRUE(t.last_peer_error);
        EXPECT_TRUE(t.last_peer_error->starts_with(socket_addr_text(bad.addr()) + ": sent corrupt data for piece "))
            << *t.last_peer_error;
    });
    fake.abort();
}

// A peer that dials the engine's listener and completes both handshakes; the engine's session
// then starts with its bitfield.
Awaitable<FakePeer> inbound_peer(const Node& e, const InfoHash& hash, SocketAddr& from) {
    asio::ip::tcp::socket s(co_await asio::this_coro::executor);
    co_await s.async_connect(e.addr(), asio::use_awaitable);
    from = s.local_endpoint();
    FakePeer peer(std::move(s));
    co_await peer.send_handshake(hash, test::peer_id_of("-XX0001-hostile00000"), false);
    EXPECT_TRUE((co_await peer.read_handshake()).ok());
    co_return std::move(peer);  // clang 14 mishandles co_return of a named local
}

// Polls `pred` from a coroutine until it holds or `limit` of real time has passed.
template <class P>
Awaitable<bool> eventually(P pred, std::chrono::milliseconds limit = 5000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) co_return false;
        co_await sleep_for(std::chrono::duration_cast<Duration>(2ms * ScaledClock::scale()));
    }
    co_return true;
}

// The torrent's task takes a queued inbound peer at once instead of at its next tick: with ticks
// slowed to 50 s of real time, the peer is in session within two seconds.
TEST_F(SwarmTest, AnInboundPeerIsTakenAtOnceNotAtTheNextTick) {
    Node& seed = seeder();
    ScaledClock::set_scale(0.01);
    std::this_thread::sleep_for(300ms);  // the tick armed at the old pace passes
    test::block_on(*rt, [&]() -> Awaitable<void> {
        SocketAddr from;
        FakePeer peer = co_await inbound_peer(seed, meta.info_hash, from);
        EXPECT_TRUE(co_await eventually([&] { return seed.locked([&](Torrent& t) { return t.peers.contains(from); }); },
                                        2000ms));
    });
}

TEST_F(SwarmTest, HostilePeersLoseTheirConnectionWithItsTextAndHarmNobodyElse) {
    struct Case {
        const char* name;
        std::string bytes;  // sent once the session is under way
        std::string text;
    };
    const std::vector<Case> cases = {
        {"oversized frame", be_u32_bytes(MAX_MESSAGE_LENGTH + 1) + "x", "message length 1048577 exceeds limit 1048576"},
        {"bitfield too short", encode_message(M::Bitfield{std::string(1, '\xFF')}), "bitfield is 1 bytes, expected 2"},
        {"bitfield spare bits", encode_message(M::Bitfield{std::string("\x00\x04", 2)}), "bitfield has spare bits set"},
        {"have beyond the torrent", encode_message(M::Have{13}), "HAVE for piece 13 of 13"},
    };
    Node& seed = seeder();
    test::block_on(*rt, [&]() -> Awaitable<void> {
        // A well-behaved peer stays connected through it all.
        SocketAddr good_addr;
        FakePeer good = co_await inbound_peer(seed, meta.info_hash, good_addr);
        EXPECT_TRUE((co_await good.next())->is<M::Bitfield>());
        co_await good.send(M::Interested{});
        EXPECT_EQ(*co_await good.next(), M(M::Unchoke{}));
        for (const auto& c : cases) {
            SocketAddr from;
            FakePeer peer = co_await inbound_peer(seed, meta.info_hash, from);
            auto first = co_await peer.next();
            EXPECT_TRUE(first && first->is<M::Bitfield>()) << c.name;
            co_await peer.send_raw(c.bytes);
            EXPECT_EQ(co_await peer.drain(), "early eof") << c.name;
            const std::string expected = socket_addr_text(from) + ": " + c.text;
            EXPECT_TRUE(co_await eventually([&] { return last_error(seed) == expected; }))
                << c.name << ": " << last_error(seed);
        }
        co_await good.send(M::Request{3, 16384, 100});
        M block = M::Piece{3, 16384, payload.substr(3 * 32768 + 16384, 100)};
        EXPECT_EQ(*co_await good.next(), block);
    });
    // And a leecher is served in full afterwards.
    EXPECT_EQ(seed.status(), TorrentStatus::Seeding);
    Node& l = leecher();
    l.dial(seed.addr());
    ASSERT_TRUE(wait_seeding(l)) << last_error(l);
    expect_files(l);
}

// Peers that fill every place of a seeding torrent and then trade no piece data keep newcomers out
// for the turnover grace at most: after that a peer that wants data takes the place of the one
// without data the longest, and downloads everything.
struct HoggingShape {
    const char* name;
    // After the peer's bitfield came: what it does once.
    Awaitable<void> (*start)(FakePeer&);
    // What it does every 30 s from then on.
    Awaitable<void> (*repeat)(FakePeer&);
};

Awaitable<void> nothing(FakePeer&) { co_return; }
Awaitable<void> keep_alive(FakePeer& p) { co_await p.send(M::KeepAlive{}); }
// Interested, and a few blocks asked for that fit the socket buffers; it never reads them.
Awaitable<void> interested_never_reading(FakePeer& p) {
    co_await p.send(M::Interested{});
    for (std::uint32_t i = 0; i < 4; ++i) co_await p.send(M::Request{i, 0, 16384});
}

void PrintTo(const HoggingShape& shape, std::ostream* os) { *os << shape.name; }

class HoggedSwarmTest : public SwarmTest, public testing::WithParamInterface<HoggingShape> {};

TEST_P(HoggedSwarmTest, PeersThatTradeNoDataGiveWayToAPeerThatWantsIt) {
    const HoggingShape& shape = GetParam();
    // The grace takes 20 real seconds: filling the torrent fits well inside it even on a busy
    // machine.
    ScaledClock::set_scale(test::clock_scale(1.0));
    Node& seed = seeder();
    const auto holding = [&] { return seed.locked([](Torrent& t) { return peers_holding_places(t); }); };
    const auto evictable = [&] {
        return seed.locked([](Torrent& t) { return peers_to_turn_over(t, ScaledClock::now()); });
    };
    auto hogs = std::make_shared<std::vector<FakePeer>>();
    std::vector<SocketAddr> hog_addrs(DEFAULT_MAX_PEERS_PER_TORRENT);
    test::block_on(*rt, [&]() -> Awaitable<void> {
        for (auto& from : hog_addrs) {
            hogs->push_back(co_await inbound_peer(seed, meta.info_hash, from));
            EXPECT_TRUE((co_await hogs->back().next())->is<M::Bitfield>());
            co_await shape.start(hogs->back());
        }
    });
    ASSERT_TRUE(test::wait_until([&] { return holding() == DEFAULT_MAX_PEERS_PER_TORRENT; }));
    const Instant filled = ScaledClock::now();
    Task repeat = rt->spawn([](std::shared_ptr<std::vector<FakePeer>> peers, HoggingShape shape) -> Awaitable<void> {
        for (;;) {
            co_await sleep_for(30s);
            for (auto& p : *peers) co_await shape.repeat(p);
        }
    }(hogs, shape));

    // Full, and nobody past the grace yet: a newcomer is not even answered. (Should the grace run
    // out while it dials, an answer is right, and the peer that gave way shows it.)
    ASSERT_EQ(evictable(), 0u) << "filling the torrent took longer than the grace";
    auto early = test::block_on(*rt, [&]() -> Awaitable<Result<std::string>> {
        FakePeer peer = co_await test::dial_fake_peer(seed.addr());
        co_await peer.send_handshake(meta.info_hash, test::peer_id_of("-XX0001-early0000000"), false);
        co_return co_await peer.read_bytes(HANDSHAKE_LENGTH);
    });
    if (early.ok()) {
        EXPECT_GT(evictable(), 0u) << "answered while every peer was within its grace";
    }

    // Every hog may give way well inside a minute (the grace and a rate sample), whatever it does.
    const auto minute = std::chrono::duration_cast<std::chrono::milliseconds>(ScaledClock::to_real(60s));
    ASSERT_TRUE(test::wait_until([&] { return evictable() == DEFAULT_MAX_PEERS_PER_TORRENT; }, minute + 30s))
        << shape.name << ": " << evictable() << " of " << holding() << ": " << last_error(seed);
    EXPECT_LT(ScaledClock::now() - filled, 60s) << shape.name;
    Node& l = leecher();
    l.dial(seed.addr());
    ASSERT_TRUE(wait_seeding(l)) << shape.name << ": " << last_error(l);
    expect_files(l);
    // One hog made room; the others are still there.
    const auto hogs_left = [&] {
        return seed.locked([&](Torrent& t) {
            return std::count_if(hog_addrs.begin(), hog_addrs.end(), [&](const SocketAddr& a) { return t.peers.contains(a); });
        });
    };
    EXPECT_TRUE(test::wait_until([&] { return hogs_left() == DEFAULT_MAX_PEERS_PER_TORRENT - 1; }))
        << shape.name << ": " << hogs_left();
    repeat.abort();
}

INSTANTIATE_TEST_SUITE_P(Shapes, HoggedSwarmTest,
                         testing::Values(HoggingShape{"keep-alives only", nothing, keep_alive},
                                         HoggingShape{"interested, never reading", interested_never_reading, nothing}),
                         [](const testing::TestParamInfo<HoggingShape>& info) {
                             return std::string(info.param.name[0] == 'k' ? "KeepAlivesOnly" : "InterestedNeverReading");
                         });

// A full torrent makes room for a newcomer only at the cost of a peer that moves no data: one that
// keeps downloading, however slowly and however long it has been there, stays.
TEST_F(SwarmTest, APeerThatMovesDataIsNeverDroppedForANewcomer) {
    ScaledClock::set_scale(test::clock_scale(2.0));
    Node& seed = seeder();
    seed.engine->set_max_peers_per_torrent(2);
    SocketAddr mover_addr, idle_addr;
    std::atomic<std::uint64_t> blocks{0};
    // A block every real second, for as long as it runs.
    Task mover = rt->spawn([](const Node& seed, const InfoHash hash, SocketAddr& from,
                              std::atomic<std::uint64_t>& blocks) -> Awaitable<void> {
        FakePeer peer = co_await inbound_peer(seed, hash, from);
        co_await peer.send(M::Interested{});
        for (std::uint32_t i = 0;; i = (i + 1) % 12) {
            co_await peer.send(M::Request{i, 0, 16384});
            for (;;) {  // past the bitfield, the unchoke and any keep-alive
                auto m = co_await peer.next();
                if (!m) co_return;
                if (m->is<M::Piece>()) break;
            }
            ++blocks;
            co_await sleep_for(std::chrono::duration_cast<Duration>(1s * ScaledClock::scale()));
        }
    }(seed, meta.info_hash, mover_addr, blocks));
    ASSERT_TRUE(test::wait_until([&] { return blocks.load() > 0; }));
    const Instant moving_since = ScaledClock::now();
    auto idle = test::block_on(*rt, [&]() -> Awaitable<FakePeer> {
        co_return co_await inbound_peer(seed, meta.info_hash, idle_addr);
    });
    const auto connected = [&](const SocketAddr& a) { return seed.locked([&](Torrent& t) { return t.peers.contains(a); }); };
    const auto evictable = [&] {
        return seed.locked([](Torrent& t) { return peers_to_turn_over(t, ScaledClock::now()); });
    };
    // Both have been there for longer than the grace; only the idle one may give way.
    ASSERT_TRUE(test::wait_until([&] { return evictable() == 1; }, 60s));
    ASSERT_TRUE(test::wait_until([&] { return ScaledClock::now() - moving_since > PEER_TURNOVER_GRACE; }, 60s));
    EXPECT_EQ(evictable(), 1u);
    Node& l = leecher();
    l.dial(seed.addr());
    ASSERT_TRUE(wait_seeding(l)) << last_error(l);
    EXPECT_TRUE(test::wait_until([&] { return !connected(idle_addr); })) << last_error(seed);

    // With the mover alone in the only place, newcomers are not even answered.
    seed.engine->set_max_peers_per_torrent(1);
    ASSERT_TRUE(test::wait_until([&] { return seed.locked([](Torrent& t) { return t.peers.size(); }) == 1; }));
    for (int i = 0; i < 3; ++i) {
        auto answer = test::block_on(*rt, [&]() -> Awaitable<Result<std::string>> {
            FakePeer peer = co_await test::dial_fake_peer(seed.addr());
            co_await peer.send_handshake(meta.info_hash, test::peer_id_of("-XX0001-newcomer0000"), false);
            co_return co_await peer.read_bytes(HANDSHAKE_LENGTH);
        });
        EXPECT_FALSE(answer.ok()) << i;
    }
    const std::uint64_t before = blocks.load();
    EXPECT_TRUE(test::wait_until([&] { return blocks.load() > before; }));
    EXPECT_TRUE(connected(mover_addr)) << last_error(seed);
    mover.abort();
}

TEST_F(SwarmTest, RequestsOutsideTheTorrentGetNoAnswerAndTheConnectionGoesOn) {
    Node& seed = seeder();
    const std::uint64_t last = meta.total_length - 12 * 32768;
    test::block_on(*rt, [&]() -> Awaitable<void> {
        SocketAddr from;
        FakePeer peer = co_await inbound_peer(seed, meta.info_hash, from);
        EXPECT_TRUE((co_await peer.next())->is<M::Bitfield>());
        co_await peer.send(M::Interested{});
        EXPECT_EQ(*co_await peer.next(), M(M::Unchoke{}));
        const std::vector<M::Request> outside = {
            {13, 0, 16384},                                           // no such piece
            {0xFFFFFFFF, 0, 1},                                       // nor this
            {12, static_cast<std::uint32_t>(last - 100), 101},        // past the short last piece
            {0, 0xFFFFFFFF, 2},                                       // begin + length wraps in 32 bits
            {0, 0, 131073},                                           // longer than served
            {0, 0, 0},                                                // empty
        };
        for (const auto& r : outside) co_await peer.send(r);
        co_await peer.send(M::Request{12, static_cast<std::uint32_t>(last - 100), 100});
        M expected = M::Piece{12, static_cast<std::uint32_t>(last - 100), payload.substr(payload.size() - 100)};
        EXPECT_EQ(*co_await peer.next(), expected);
        co_await peer.send(M::KeepAlive{});
        co_await peer.send(M::Request{0, 0, 10});
        M first = M::Piece{0, 0, payload.substr(0, 10)};
        EXPECT_EQ(*co_await peer.next(), first);
        EXPECT_EQ(last_error(seed), "");  // still connected
    });
}


using SteadyTime = std::chrono::steady_clock::time_point;

double ms_between(SteadyTime from, SteadyTime to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// Stretches the engines' clocks so that their deadlines, ticks and any timed redial last minutes:
// what happens within seconds then follows from events alone.
void stretch_engine_clocks() {
    ScaledClock::set_scale(test::clock_scale(0.01));
    std::this_thread::sleep_for(1500ms);  // what was armed at the old pace passes
}

// A magnet download from our own seeder: once the metadata is in, the same connection goes on into
// the session, so the first block follows at once, whichever side dialled.
TEST_F(SwarmTest, AMagnetDownloadGetsItsFirstBlockRightAfterTheMetadataWhicheverSideDialled) {
    Node& seed = seeder();
    stretch_engine_clocks();
    for (const bool we_dial : {true, false}) {
        Node& m = magnet_leecher();
        if (we_dial) {
            m.dial(seed.addr());
        } else {
            seed.dial(m.addr());
        }
        std::optional<SteadyTime> metadata, first_block;
        ASSERT_TRUE(test::wait_until(
            [&] {
                const auto now = std::chrono::steady_clock::now();
                const auto [has_meta, has_block] =
                    m.locked([](Torrent& t) { return std::pair(t.metainfo != nullptr, t.downloaded > 0); });
                if (has_meta && !metadata) metadata = now;
                if (has_block && !first_block) first_block = now;
                return first_block.has_value();
            },
            20s))
            << last_error(m);
        ASSERT_TRUE(metadata);
        const double ms = ms_between(*metadata, *first_block);
        std::printf("first block %.0f ms after the metadata (%s)\n", ms, we_dial ? "we dialled" : "the seeder dialled");
        EXPECT_LT(ms, 5000.0) << (we_dial ? "we dialled" : "the seeder dialled");
        ASSERT_TRUE(wait_seeding(m)) << last_error(m);
        expect_files(m);
        EXPECT_EQ(last_error(m), "");
    }
}

// Serves the blocks of the first piece the engine asks for and nothing else; `served` becomes that
// piece's index.
Awaitable<void> one_piece_seeder(test::FakePeerListener& listener, const InfoHash& hash, const Metainfo& meta,
                                 const std::string& payload, std::atomic<std::int64_t>& served) {
    FakePeer peer = co_await listener.accept();
    if (!(co_await peer.read_handshake()).ok()) co_return;
    co_await peer.send_handshake(hash, test::peer_id_of("-XX0001-onepiece0000"), false);
    const std::uint64_t pieces = meta.pieces.size();
    std::string all((pieces + 7) / 8, '\xFF');
    if (pieces % 8) all.back() = static_cast<char>(0xFF << (8 - pieces % 8));
    M bitfield = M::Bitfield{all};
    co_await peer.send(std::move(bitfield));
    co_await peer.send(M::Unchoke{});
    std::optional<std::uint32_t> chosen;
    for (;;) {
        auto m = co_await peer.next();
        if (!m) co_return;
        const auto* req = m->get_if<M::Request>();
        if (req == nullptr) continue;
        if (!chosen) chosen = req->index;
        if (req->index != *chosen) continue;
        M piece = M::Piece{req->index, req->begin, payload.substr(req->index * meta.piece_length + req->begin, req->length)};
        if (!co_await peer.send(std::move(piece))) co_return;
        served = *chosen;
    }
}

// Records when the first Have arrives on a connection and for which piece.
struct HaveWatch {
    std::mutex m;
    std::optional<std::uint32_t> piece;
    SteadyTime at;
};

// A third engine that reaches only a downloading engine gets each piece as soon as that engine has
// it: the Have goes out on completion to every connection (here also to an idle watcher), not at a
// connection's next deadline, which is minutes away.
TEST_F(SwarmTest, PiecesReachAThirdEngineWhileTheMiddleOneIsStillDownloading) {
    Node& middle = leecher();
    Node& third = leecher();
    ASSERT_TRUE(test::wait_until([&] {
        return middle.status() == TorrentStatus::Downloading && third.status() == TorrentStatus::Downloading;
    }));
    third.dial(middle.addr());
    auto watch = std::make_shared<HaveWatch>();
    SocketAddr watcher_addr;
    Task watcher = rt->spawn([](const Node& e, InfoHash hash, std::shared_ptr<HaveWatch> w, SocketAddr& from) -> Awaitable<void> {
        FakePeer peer = co_await inbound_peer(e, hash, from);
        for (;;) {
            auto m = co_await peer.next();
            if (!m) co_return;
            if (const auto* have = m->get_if<M::Have>()) {
                std::lock_guard lk(w->m);
                if (!w->piece) {
                    w->piece = have->index;
                    w->at = std::chrono::steady_clock::now();
                }
            }
        }
    }(middle, meta.info_hash, watch, watcher_addr));
    ASSERT_TRUE(test::wait_until([&] {
        return middle.locked([](Torrent& t) { return t.peers.size() == 2; }) &&
               third.locked([](Torrent& t) { return t.peers.size() == 1; });
    })) << last_error(middle) << " / " << last_error(third);

    stretch_engine_clocks();
    test::FakePeerListener source(rt->executor());
    std::atomic<std::int64_t> served{-1};
    Task fake = rt->spawn(one_piece_seeder(source, meta.info_hash, meta, payload, served));
    middle.dial(source.addr());
    std::optional<SteadyTime> middle_has, third_has;
    ASSERT_TRUE(test::wait_until(
        [&] {
            const auto now = std::chrono::steady_clock::now();
            const std::int64_t p = served.load();
            if (p < 0) return false;
            const auto index = static_cast<std::uint64_t>(p);
            if (!middle_has && middle.locked([&](Torrent& t) { return t.have.get(index); })) middle_has = now;
            if (!third_has && third.locked([&](Torrent& t) { return t.have.get(index); })) third_has = now;
            return middle_has && third_has;
        },
        20s))
        << last_error(middle) << " / " << last_error(third);
    EXPECT_EQ(middle.status(), TorrentStatus::Downloading);
    // The Have is on its way to the watcher too; its time is taken when it arrives.
    EXPECT_TRUE(test::wait_until([&] {
        std::lock_guard lk(watch->m);
        return watch->piece.has_value();
    }));
    {
        std::lock_guard lk(watch->m);
        ASSERT_TRUE(watch->piece) << "no Have reached the watcher";
        EXPECT_EQ(*watch->piece, static_cast<std::uint32_t>(served.load()));
        const double have_ms = ms_between(*middle_has, watch->at);
        std::printf("Have %.0f ms after the piece was complete; the third engine had it %.0f ms after\n", have_ms,
                    ms_between(*middle_has, *third_has));
        EXPECT_LT(have_ms, 5000.0);
    }

    // The rest from a real seeder, through the middle engine.
    ScaledClock::set_scale(5.0);
    fake.abort();
    watcher.abort();
    Node& seed = seeder();
    middle.dial(seed.addr());
    ASSERT_TRUE(wait_seeding(middle)) << last_error(middle);
    ASSERT_TRUE(wait_seeding(third)) << last_error(third);
    expect_files(third);
}

// A download from the one seeder a tracker knows, as a user runs it: a download limit, a file
// skipped on the way, and a pause once the tracker's long interval holds, then a resume. The seeder
// never dials us (it announced first and learns no listening port from a connection), so only the
// tracker can give it back: the resumed download asks at once rather than at the tracker's next
// turn, half an hour away, and finishes what it still wants.
TEST_F(SwarmTest, AResumedDownloadFindsItsOnlySeederAgainThroughTheTracker) {
    if (!test::Opentracker::installed()) GTEST_SKIP() << "opentracker is not installed";
    // A minute passes in six real seconds; a connection still has a real second for its handshake.
    ScaledClock::set_scale(10.0);
    test::TempDir tracker_dir;
    const auto tracker = test::Opentracker::start(tracker_dir.path(), {info_hash_hex(meta.info_hash)});
    ASSERT_NE(tracker, nullptr) << "opentracker did not start";
    ASSERT_TRUE(tracker->wait_serving(*rt, meta.info_hash));

    Node& seed = seeder();
    AnnounceRequest seed_says;
    seed_says.info_hash = meta.info_hash;
    seed_says.peer_id.fill(static_cast<std::uint8_t>('S'));
    seed_says.port = seed.port;
    seed_says.event = "started";
    const std::string url = tracker->http_url();
    const auto seed_announced = test::block_on(
        *rt, [&]() -> Awaitable<Result<AnnounceResponse>> { co_return co_await announce(url, seed_says); });
    ASSERT_TRUE(seed_announced.ok()) << seed_announced.error();

    // 3 KiB per scaled second: the wanted part takes well over the minute until the second announce.
    Node& leech = engine();
    leech.engine->download_limiter().set_rate(3072);
    TorrentHandle handle = add_torrent_from_metainfo(*leech.engine, meta, leech.dir.path());
    add_trackers(*handle.torrent, {url});
    start(leech, std::move(handle));
    const auto verified = [&] { return leech.locked([](Torrent& t) { return t.verified; }); };
    ASSERT_TRUE(test::wait_until([&] { return verified() != 0; })) << last_error(leech);
    leech.locked([](Torrent& t) { set_torrent_file_wanted(t, 0, false); });  // a.bin

    // The second announce came back with the seeder connected: the tracker's interval holds now.
    ASSERT_TRUE(test::wait_until([&] {
        return leech.locked([](Torrent& t) { return t.next_announce - ScaledClock::now() > 10min; });
    }));
    ASSERT_EQ(leech.status(), TorrentStatus::Downloading);
    const std::uint64_t before_pause = verified();
    pause_torrent(leech.handle);
    std::this_thread::sleep_for(ScaledClock::to_real(30s));
    resume_torrent(leech.handle);

    ASSERT_TRUE(test::wait_until([&] { return seeding(leech); }, 40s)) << last_error(leech) << "; peers "
                                     << leech.locked([](Torrent& t) { return t.peers.size(); });
    EXPECT_GT(verified(), before_pause);
    const auto& b = meta.files[2];
    EXPECT_TRUE(test::read_file(leech.dir.path() / b.path) == payload.substr(b.offset, b.length));
    leech.locked([](Torrent& t) { EXPECT_EQ(t.hash_failures, 0u); });
}

// Two engines in one process, each with its own limits, port and registry: both register the same
// info hash; from one seeder, the one with a slow download limit keeps to it while the other,
// unlimited, fetches the whole torrent meanwhile.
TEST_F(SwarmTest, TwoEnginesInOneProcessEachKeepToTheirOwnLimitsAndPort) {
    Node& seed = seeder();
    Node& slow = leecher();
    Node& fast = leecher();
    EXPECT_NE(slow.port, fast.port);
    EXPECT_EQ(slow.engine->listen_port(), slow.port);
    EXPECT_EQ(fast.engine->listen_port(), fast.port);
    EXPECT_EQ(slow.engine->registry().lookup(meta.info_hash), slow.t());
    EXPECT_EQ(fast.engine->registry().lookup(meta.info_hash), fast.t());
    EXPECT_NE(slow.engine->file_cache(), fast.engine->file_cache());

    // 4 KiB per scaled second: the whole torrent would take 20 real seconds at this clock.
    constexpr std::uint64_t slow_rate = 4096;
    slow.engine->download_limiter().set_rate(slow_rate);
    slow.engine->set_max_peers_per_torrent(1);
    EXPECT_EQ(fast.engine->download_limiter().rate(), 0u);
    EXPECT_EQ(fast.engine->max_peers_per_torrent(), 40u);
    const Instant start = ScaledClock::now();
    slow.dial(seed.addr());
    fast.dial(seed.addr());
    ASSERT_TRUE(wait_seeding(fast)) << last_error(fast);
    // The limiter lets at most the rate, a second's worth and one block through.
    const double elapsed = std::chrono::duration<double>(ScaledClock::now() - start).count();
    const double slow_cap = static_cast<double>(slow_rate) * (elapsed + 1.0) + BLOCK_SIZE;
    EXPECT_LE(static_cast<double>(slow.locked([](Torrent& t) { return t.downloaded; })), slow_cap);
    expect_files(fast);
    EXPECT_GT(static_cast<double>(meta.total_length), slow_cap) << "the unlimited engine took " << elapsed << " s";
    EXPECT_EQ(slow.status(), TorrentStatus::Downloading);
}

}  // namespace
}  // namespace qf

#include "engine/listener.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "engine/engine.hpp"

#include "common/os_error.hpp"
#include "engine/peer_session.hpp"
#include "engine/peer_task.hpp"
#include "engine/rate_limiter.hpp"
#include "support/engine_support.hpp"
#include "support/fake_peer.hpp"
#include "tests/engine/torrent_fixture.hpp"
#include "tests/support/torrent_builder.hpp"

namespace qf {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using asio::ip::tcp;
using test::FakePeer;
using test::peer_id_of;

const PeerId TORRENT_ID = peer_id_of("-TW1300-torrent00000");
const PeerId THEIR_ID = peer_id_of("-qB4500-theirs000000");

class ListenerTest : public test::EngineTest {
protected:
    // The 10-second handshake timeout takes a real second.
    ListenerTest() : EngineTest(10.0) {}
    void SetUp() override {
        EngineTest::SetUp();
        ASSERT_TRUE(raise_open_file_limit().ok());
    }

    std::uint16_t listen() {
        auto port = test::block_on(rt, [this] {
            return engine.listen(0, asio::ip::address_v4::loopback());
        });
        EXPECT_TRUE(port.ok());
        return port.ok() ? *port : 0;
    }
    // A magnet torrent in our engine's registry, answering inbound connections with TORRENT_ID.
    SharedTorrent torrent(const InfoHash& hash) {
        SharedTorrent t(new_torrent("t", hash, {}, dir.path()));
        t->peer_id = TORRENT_ID;
        t->engine = &engine;
        engine.registry().enter(hash, t);
        return t;
    }
    static std::size_t incoming(const SharedTorrent& t) {
        std::lock_guard lk(t->mutex);
        return t->incoming.size();
    }
};

Awaitable<FakePeer> dial(std::uint16_t port) { return test::dial_fake_peer(test::v4("127.0.0.1", port)); }

TEST_F(ListenerTest, BindsAPortOnceAndRecordsIt) {
    const std::uint16_t port = listen();
    ASSERT_NE(port, 0);
    EXPECT_EQ(engine.listen_port(), port);
    auto again = run([&] { return engine.listen(port, asio::ip::address_v4::loopback()); });
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), os_error_text(EADDRINUSE));
    EXPECT_EQ(engine.listen_port(), port);
}

// The handshake arrives in pieces over 4 seconds; the answer is ours for that torrent, and the
// queued stream starts right after the 68 bytes, so a message sent behind them is not lost.
TEST_F(ListenerTest, AHandshakeIsAnsweredAndTheConnectionQueuedForItsTorrent) {
    // The pieces are in after 4 of the 10 scaled seconds allowed: 1.5 real seconds to spare.
    ScaledClock::set_scale(test::clock_scale(4.0));
    const std::uint16_t port = listen();
    const InfoHash hash = test::unique_info_hash();
    auto t = torrent(hash);
    SocketAddr from;
    run([&]() -> Awaitable<void> {
        FakePeer peer = co_await dial(port);
        const std::string hs = test::handshake_bytes(hash, THEIR_ID);
        const std::vector<std::string> parts = {hs.substr(0, 1), hs.substr(1, 40), hs.substr(41)};
        for (const auto& part : parts) {
            co_await peer.send_raw(part);
            co_await sleep_for(2s);
        }
        PeerMessage have = PeerMessage::Have{5};
        co_await peer.send_raw(encode_message(have));
        auto answer = co_await peer.read_bytes(HANDSHAKE_LENGTH);
        EXPECT_TRUE(answer.ok());
        if (answer.ok()) {
            EXPECT_EQ(*answer, encode_handshake(hash, TORRENT_ID));
        }
    });
    ASSERT_TRUE(test::wait_until([&] { return incoming(t) == 1; }));
    IncomingPeer in = [&] {
        std::lock_guard lk(t->mutex);
        return std::move(t->incoming.front());
    }();
    EXPECT_EQ(in.addr.address(), asio::ip::make_address("127.0.0.1"));
    EXPECT_EQ(in.handshake.info_hash, hash);
    EXPECT_EQ(in.handshake.peer_id, THEIR_ID);
    EXPECT_TRUE(supports_extension_protocol(in.handshake));
    auto next = run([&]() -> Awaitable<Result<PeerMessage>> {
        auto [r, w] = split_connection(std::move(in.stream));
        co_return co_await read_message(r, MAX_MESSAGE_LENGTH);
    });
    ASSERT_TRUE(next.ok()) << next.error();
    EXPECT_EQ(*next, PeerMessage(PeerMessage::Have{5}));
}

// Connections that are closed without an answer, and the torrent states that do answer.
TEST_F(ListenerTest, OnlyConnectionsTheTorrentCanAdmitAreAnswered) {
    const std::uint16_t port = listen();
    struct Case {
        const char* name;
        std::function<void(Torrent&, const SocketAddr& peer)> setup;
        bool answered;
        bool register_torrent = true;
        bool bad_protocol = false;
    };
    const std::string info = test::TorrentBuilder().info_bytes();
    const auto with_metadata = [info](Torrent& t, bool checked) {
        install_metadata(t, *parse_info_dictionary(info, {}));
        t.checked = checked;
    };
    const Case cases[] = {
        {"fetching metadata", [](Torrent&, const SocketAddr&) {}, true},
        {"downloading", [&](Torrent& t, const SocketAddr&) { with_metadata(t, true); t.status = TorrentStatus::Downloading; }, true},
        {"seeding", [&](Torrent& t, const SocketAddr&) { with_metadata(t, true); t.status = TorrentStatus::Seeding; }, true},
        {"unknown info hash", [](Torrent&, const SocketAddr&) {}, false, false},
        {"bad protocol", [](Torrent&, const SocketAddr&) {}, false, true, true},
        {"paused", [](Torrent& t, const SocketAddr&) { t.status = TorrentStatus::Paused; }, false},
        {"failed", [](Torrent& t, const SocketAddr&) { t.status = TorrentStatus::failed("x"); }, false},
        {"checking", [&](Torrent& t, const SocketAddr&) { with_metadata(t, false); }, false},
        {"already connected",
         [](Torrent& t, const SocketAddr& peer) {
             PeerEntry e;
             e.addr = peer;
             t.peers.emplace(peer, e);
         },
         false},
        {"full",
         [](Torrent& t, const SocketAddr&) {
             t.engine->set_max_peers_per_torrent(1);
             t.peers.emplace(test::v4("127.0.0.9", 9), PeerEntry{});
         },
         false},
    };
    for (const auto& c : cases) {
        engine.set_max_peers_per_torrent(40);
        const InfoHash hash = test::unique_info_hash();
        auto t = torrent(hash);
        std::string reply;
        run([&]() -> Awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            tcp::socket s(ex);
            s.open(tcp::v4());
            s.bind(test::v4("127.0.0.1", 0));
            {
                std::lock_guard lk(t->mutex);
                c.setup(*t, s.local_endpoint());
            }
            co_await s.async_connect(test::v4("127.0.0.1", port), asio::use_awaitable);
            FakePeer peer(std::move(s));
            std::string hs = test::handshake_bytes(c.register_torrent ? hash : test::test_sha1("nobody"), THEIR_ID);
            if (c.bad_protocol) hs[5] = 'x';
            co_await peer.send_raw(hs);
            auto answer = co_await peer.read_bytes(HANDSHAKE_LENGTH);
            reply = answer.ok() ? *answer : answer.error();
        });
        EXPECT_EQ(reply, c.answered ? encode_handshake(hash, TORRENT_ID) : "early eof") << c.name;
        if (c.answered) {
            EXPECT_TRUE(test::wait_until([&] { return incoming(t) == 1; })) << c.name;
        }
        EXPECT_EQ(incoming(t), c.answered ? 1u : 0u) << c.name;
    }
}

// A client that opens with an encrypted handshake (96 bytes of key, then it waits for ours) is
// hung up on as soon as the 68 bytes are in, not after the handshake timeout, and its retry in
// plain is answered and queued.
TEST_F(ListenerTest, AnEncryptedOpeningIsRefusedAtOnceAndThePlainRetryIsQueued) {
    // Real time, nearly: "at once" is told from the 10-second timeout with seconds to spare.
    ScaledClock::set_scale(test::clock_scale(2.0));
    const std::uint16_t port = listen();
    const InfoHash hash = test::unique_info_hash();
    auto t = torrent(hash);
    const Instant began = ScaledClock::now();
    std::string first, retry;
    run([&]() -> Awaitable<void> {
        FakePeer encrypted = co_await dial(port);
        co_await encrypted.send_raw(test::pattern_bytes(96, 7));
        auto answer = co_await encrypted.read_bytes(96);
        first = answer.ok() ? "answered" : answer.error();
    });
    // An end or a reset (we close with its bytes unread): either way, hung up on.
    EXPECT_TRUE(first == "early eof" || first == os_error_text(ECONNRESET)) << first;
    EXPECT_LT(ScaledClock::now() - began, INBOUND_HANDSHAKE_TIMEOUT / 2);
    run([&]() -> Awaitable<void> {
        FakePeer plain = co_await dial(port);
        co_await plain.send_raw(test::handshake_bytes(hash, THEIR_ID));
        auto answer = co_await plain.read_bytes(HANDSHAKE_LENGTH);
        retry = answer.ok() ? *answer : answer.error();
    });
    EXPECT_EQ(retry, encode_handshake(hash, TORRENT_ID));
    EXPECT_TRUE(test::wait_until([&] { return incoming(t) == 1; }));
}

TEST_F(ListenerTest, AStaleRegistryEntryIsNoTorrent) {
    const std::uint16_t port = listen();
    const InfoHash hash = test::unique_info_hash();
    torrent(hash);  // dropped at once: only the registry's weak entry is left
    auto reply = run([&]() -> Awaitable<Result<std::string>> {
        FakePeer peer = co_await dial(port);
        co_await peer.send_handshake(hash, THEIR_ID);
        co_return co_await peer.read_bytes(HANDSHAKE_LENGTH);
    });
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error(), "early eof");
}

TEST_F(ListenerTest, AnIncompleteHandshakeIsDroppedAfterTenSeconds) {
    // 10 scaled seconds take a real second, so the upper bound leaves a real second to spare.
    ScaledClock::set_scale(test::clock_scale(10.0));
    const std::uint16_t port = listen();
    const InfoHash hash = test::unique_info_hash();
    auto t = torrent(hash);
    // The deadline is for the whole handshake: a sender that keeps trickling bytes misses it too.
    const std::vector<std::pair<const char*, Duration>> cases = {{"67 bytes, then nothing", Duration::max()},
                                                                 {"a byte every 200 ms", 200ms}};
    for (const auto& c : cases) {
        const char* const name = c.first;
        const Duration every = c.second;  // a local of its own: clang 14 cannot capture a binding
        Duration waited{};
        auto reply = run([&]() -> Awaitable<Result<std::string>> {
            // Measured from before the dial, so from before the listener's own timer started.
            const Instant start = ScaledClock::now();
            FakePeer peer = co_await dial(port);
            const std::string bytes = test::handshake_bytes(hash, THEIR_ID).substr(0, 67);
            if (every == Duration::max()) {
                co_await peer.send_raw(bytes);
            } else {
                for (const char b : bytes) {
                    if (!co_await peer.send_raw(std::string(1, b))) break;
                    co_await sleep_for(every);
                }
            }
            auto r = co_await peer.read_bytes(1);
            waited = ScaledClock::now() - start;
            co_return r;
        });
        ASSERT_FALSE(reply.ok()) << name;
        EXPECT_TRUE(reply.error() == "early eof" || reply.error() == os_error_text(ECONNRESET)) << name << ": " << reply.error();
        EXPECT_GE(waited, INBOUND_HANDSHAKE_TIMEOUT) << name;
        EXPECT_LT(waited, 2 * INBOUND_HANDSHAKE_TIMEOUT) << name;
    }
    EXPECT_EQ(incoming(t), 0u);
}

// A connection to the listener from the local address `from` (any 127.x.y.z is ours).
Awaitable<FakePeer> dial_from(const char* from, std::uint16_t port) {
    tcp::socket s(co_await asio::this_coro::executor);
    s.open(tcp::v4());
    s.bind(test::v4(from, 0));
    co_await s.async_connect(test::v4("127.0.0.1", port), asio::use_awaitable);
    co_return FakePeer(std::move(s));
}

// Dials from `from` and sends a whole handshake at once: the listener's answer, or how it failed.
Awaitable<std::string> handshake_from(const char* from, std::uint16_t port, InfoHash hash) {
    FakePeer peer = co_await dial_from(from, port);
    co_await peer.send_handshake(hash, THEIR_ID);
    auto r = co_await peer.read_bytes(HANDSHAKE_LENGTH);
    co_return r.ok() ? *r : r.error();
}

// How a connection the listener should refuse at once ends: "early eof" or the reset, or "still
// open" when it is not closed within 5 seconds (the handshake timeout takes at least 10 real
// seconds in the tests that use this).
Awaitable<std::string> how_it_ends(FakePeer& peer) {
    using namespace asio::experimental::awaitable_operators;
    auto r = co_await (peer.read_bytes(1) || sleep_for(5s));
    if (r.index() == 1) co_return "still open";
    co_return std::get<0>(r).ok() ? "answered" : std::get<0>(r).error();
}

bool closed(const std::string& how) { return how == "early eof" || how == os_error_text(ECONNRESET); }

// Silent connections hold at most MAX_INBOUND_HANDSHAKES places; one more takes the place of the
// oldest, which is closed, and the places come back when the silent ones time out.
TEST_F(ListenerTest, HandshakesInProgressAreCapped) {
    // Half speed while the places fill: the silent connections time out after 20 real seconds,
    // which the dialling and the checks up to the count stay well within even on a busy machine
    // under a sanitizer (9 seconds seen).
    ScaledClock::set_scale(0.5);
    const std::uint16_t port = listen();
    static_assert(MAX_INBOUND_HANDSHAKES % MAX_INBOUND_HANDSHAKES_PER_ADDRESS == 0);
    std::vector<std::string> from;
    for (std::size_t i = 0; i < MAX_INBOUND_HANDSHAKES / MAX_INBOUND_HANDSHAKES_PER_ADDRESS; ++i) {
        from.push_back("127.0.1." + std::to_string(i + 1));
    }
    auto silent = run([&]() -> Awaitable<std::vector<FakePeer>> {
        std::vector<FakePeer> out;
        for (const auto& address : from) {
            for (std::size_t i = 0; i < MAX_INBOUND_HANDSHAKES_PER_ADDRESS; ++i) {
                out.push_back(co_await dial_from(address.c_str(), port));
            }
        }
        co_return out;
    });
    ASSERT_TRUE(test::wait_until([&] { return engine.inbound_handshakes_in_progress() == MAX_INBOUND_HANDSHAKES; }));
    auto extra = run([&]() -> Awaitable<FakePeer> { co_return co_await dial_from("127.0.2.1", port); });
    const std::string oldest = run([&]() -> Awaitable<std::string> { co_return co_await how_it_ends(silent.front()); });
    EXPECT_TRUE(closed(oldest)) << oldest;
    EXPECT_EQ(engine.inbound_handshakes_in_progress(), MAX_INBOUND_HANDSHAKES);
    const std::string newest = run([&]() -> Awaitable<std::string> { co_return co_await how_it_ends(extra); });
    EXPECT_EQ(newest, "still open");
    // Now let the silent ones time out quickly; a timer armed afterwards makes the reactor look at
    // the waits again at the new speed.
    ScaledClock::set_scale(100.0);
    run([]() -> Awaitable<void> { co_await sleep_for(std::chrono::milliseconds(1)); });
    EXPECT_TRUE(test::wait_until([&] { return engine.inbound_handshakes_in_progress() == 0; }));
}

// Slow handshakes from many addresses, a byte at a time, holding every place and taking each one
// that frees, cannot keep out a peer that sends its handshake at once.
TEST_F(ListenerTest, SlowHandshakesFromManyAddressesCannotKeepAQuickOneOut) {
    ScaledClock::set_scale(1.0);  // the whole handshake may take 10 real seconds
    const std::uint16_t port = listen();
    const InfoHash hash = test::unique_info_hash();
    auto t = torrent(hash);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    std::vector<Task> slow;
    for (int i = 0; i < 200; ++i) {
        slow.push_back(rt.spawn([](std::string from, std::uint16_t port, std::string bytes,
                                   std::shared_ptr<std::atomic<bool>> stop) -> Awaitable<void> {
            while (!*stop) {
                FakePeer peer = co_await dial_from(from.c_str(), port);
                for (std::size_t sent = 0; !*stop && sent < bytes.size(); ++sent) {
                    if (!co_await peer.send_raw(bytes.substr(sent, 1))) break;
                    co_await sleep_for(1s);  // 68 bytes would take over a minute
                }
            }
        }("127.0.4." + std::to_string(i + 1), port, test::handshake_bytes(hash, THEIR_ID), stop)));
    }
    ASSERT_TRUE(test::wait_until([&] { return engine.inbound_handshakes_in_progress() == MAX_INBOUND_HANDSHAKES; }));
    // As a peer would, it tries again should it lose its place before its bytes are read (on a
    // busy machine); refused at once each time, it never gets in.
    std::string answer;
    for (int attempt = 0; attempt < 3 && answer != encode_handshake(hash, TORRENT_ID); ++attempt) {
        answer = run([&] { return handshake_from("127.0.5.1", port, hash); });
    }
    EXPECT_EQ(answer, encode_handshake(hash, TORRENT_ID));
    EXPECT_TRUE(test::wait_until([&] { return incoming(t) == 1; }));
    *stop = true;
    for (const Task& task : slow) task.abort();
    EXPECT_TRUE(test::wait_until([&] {
        return std::all_of(slow.begin(), slow.end(), [](const Task& task) { return task.is_finished(); });
    }));
    EXPECT_TRUE(test::wait_until([&] { return engine.inbound_handshakes_in_progress() == 0; }, 30s));
}

// One address that keeps its share of places filled (a flood of reconnects, or a handshake sent a
// byte at a time) is refused more at once, and cannot keep another address from being answered.
TEST_F(ListenerTest, OneAddressCannotHoldMoreThanItsShareOfHandshakes) {
    ScaledClock::set_scale(1.0);  // the silent ones stay for 10 real seconds
    const std::uint16_t port = listen();
    const InfoHash hash = test::unique_info_hash();
    auto t = torrent(hash);
    auto hostile = run([&]() -> Awaitable<std::vector<FakePeer>> {
        std::vector<FakePeer> out;
        for (std::size_t i = 0; i < MAX_INBOUND_HANDSHAKES_PER_ADDRESS; ++i) {
            out.push_back(co_await dial_from("127.0.3.1", port));
            co_await out.back().send_raw(test::handshake_bytes(hash, THEIR_ID).substr(0, 1));
        }
        co_return out;
    });
    ASSERT_TRUE(
        test::wait_until([&] { return engine.inbound_handshakes_in_progress() == MAX_INBOUND_HANDSHAKES_PER_ADDRESS; }));
    // Many more from the same address: each closed at once, none holds a place.
    for (int i = 0; i < 50; ++i) {
        const std::string more = run([&]() -> Awaitable<std::string> {
            FakePeer peer = co_await dial_from("127.0.3.1", port);
            co_return co_await how_it_ends(peer);
        });
        ASSERT_TRUE(closed(more)) << i << ": " << more;
    }
    EXPECT_EQ(engine.inbound_handshakes_in_progress(), MAX_INBOUND_HANDSHAKES_PER_ADDRESS);
    // Another address is answered and queued meanwhile.
    const std::string answer = run([&] { return handshake_from("127.0.3.2", port, hash); });
    EXPECT_EQ(answer, encode_handshake(hash, TORRENT_ID));
    EXPECT_TRUE(test::wait_until([&] { return incoming(t) == 1; }));
    hostile.clear();  // their places come back as the connections close
    EXPECT_TRUE(test::wait_until([&] { return engine.inbound_handshakes_in_progress() == 0; }));
}

TEST(HandshakeShares, AnIPv4AddressOrAnIPv6SixtyFourIsOneShare) {
    const auto a = [](const char* text) { return asio::ip::make_address(text); };
    const struct {
        const char* x;
        const char* y;
        bool same;
    } cases[] = {
        {"192.0.2.1", "192.0.2.1", true},
        {"192.0.2.1", "192.0.2.2", false},
        {"192.0.2.1", "::ffff:192.0.2.1", true},
        {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:ffff", true},
        {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
        {"::1", "::2", true},
        {"::ffff:192.0.2.1", "::ffff:192.0.2.2", false},
        {"0.0.0.1", "::1", false},
    };
    for (const auto& c : cases) EXPECT_EQ(same_address_share(a(c.x), a(c.y)), c.same) << c.x << " " << c.y;
}

// A tracker may hand us our own address: the dialling side and, once admitted, the accepting side
// both find themselves.
TEST_F(ListenerTest, ConnectingToOurselvesEndsOnBothSides) {
    const std::uint16_t port = listen();
    const InfoHash hash = test::unique_info_hash();
    auto t = torrent(hash);
    const auto last_error = [&] {
        std::lock_guard lk(t->mutex);
        return t->last_peer_error;
    };
    run([&]() -> Awaitable<void> {
        PeerSource dial_ourselves = test::v4("127.0.0.1", port);
        co_await peer_task(std::move(dial_ourselves), t, TORRENT_ID, t->run);
    });
    ASSERT_TRUE(test::wait_until([&] { return incoming(t) == 1; }));
    EXPECT_EQ(last_error(), "127.0.0.1:" + std::to_string(port) + ": connected to ourselves");

    PeerSource admitted = [&] {
        std::lock_guard lk(t->mutex);
        return PeerSource(std::move(t->incoming.front()));
    }();
    const SocketAddr addr = peer_source_addr(admitted);
    run([&]() -> Awaitable<void> { co_await peer_task(std::move(admitted), t, TORRENT_ID, t->run); });
    EXPECT_EQ(last_error(), socket_addr_text(addr) + ": connected to ourselves");
}

TEST(OpenFileLimit, TheSoftLimitIsRaisedToTheHardLimit) {
    auto raised = raise_open_file_limit();
    ASSERT_TRUE(raised.ok()) << raised.error();
    rlimit lim{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
    EXPECT_EQ(lim.rlim_cur, *raised);
    if (lim.rlim_max != RLIM_INFINITY) {
        EXPECT_EQ(lim.rlim_cur, lim.rlim_max);
    }
}

}  // namespace
}  // namespace qf

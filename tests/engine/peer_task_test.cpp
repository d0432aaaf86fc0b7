/*
 * Exercises peer_task end to end over loopback sockets. A fixture builds magnet or metadata-known
 * torrents, and a FakePeerListener or loopback pair plays the remote peer. Each test spawns the
 * task, scripts the peer's side as coroutines, joins the task, then inspects the torrent's shared
 * fields under its mutex. The cases cover dial and handshake failures and the "address: text"
 * recorded in last_peer_error, timeouts measured on the scaled clock, addresses that must never be
 * dialled, and the hand-off from fetching metadata into the session on the same connection. The
 * plain TEST cases at the end check the handshake encoder, parser and address helpers without any
 * connection.
 */
#include "engine/peer_task.hpp"

#include <cerrno>
#include <functional>
#include <mutex>
#include <numeric>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "engine/engine.hpp"

#include "common/os_error.hpp"
#include "engine/extension_handshake.hpp"
#include "engine/metadata.hpp"
#include "engine/peer_session.hpp"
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
using test::FakePeerListener;
using test::peer_extension_handshake;
using test::peer_id_of;

// The two ids differ, so a reply carrying OUR_ID is the "connected to ourselves" case, while
// THEIR_TASK_ID is an ordinary remote peer whose client name later shows up in its entry.
const PeerId OUR_ID = peer_id_of("-TW1300-ourselves0000");
const PeerId THEIR_TASK_ID = peer_id_of("-TR3000-theirs0000000");

// Adds helpers that touch a torrent only while holding its mutex, because the peer task reads and
// writes the same fields from its own coroutine.
class PeerTaskTest : public test::EngineTest {
protected:
    // The 10-second connect and handshake timeouts take a real second.
    PeerTaskTest() : EngineTest(10.0) {}

    // A torrent whose metadata is known but which has no storage, so that a session ends at once
    // with "no storage": enough to see that the connection reached the session.
    SharedTorrent known(const std::string& info) {
        SharedTorrent t(new_torrent("known", sha1(info), {}, dir.path()));
        t->engine = &engine;
        install_metadata(*t, *parse_info_dictionary(info, {}));
        // Storage is dropped only after install_metadata, so metainfo stays set while the session
        // finds nothing to store into.
        t->storage.reset();
        return t;
    }
    // Lists addr in peers as a connection manager would; the tests then expect the task to remove
    // this entry once its connection ends, unless it was aborted.
    static void enter(const SharedTorrent& t, const SocketAddr& addr) {
        std::lock_guard lk(t->mutex);
        PeerEntry e;
        e.addr = addr;
        t->peers.emplace(addr, e);
    }
    // Returns a copy taken under the lock; nullopt means the task recorded no peer error.
    static std::optional<std::string> last_error(const SharedTorrent& t) {
        std::lock_guard lk(t->mutex);
        return t->last_peer_error;
    }

    // A bencoded info dictionary whose SHA-1 serves as the info hash wherever a test must hand out
    // real metadata.
    const std::string info = test::TorrentBuilder().info_bytes();
};

// Checks the 68 bytes a dialling peer task sends first.
Awaitable<void> expect_our_handshake(FakePeer& peer, const InfoHash& hash) {
    // On a failed read the EXPECT fails and the function returns before indexing into bytes.
    auto bytes = co_await peer.read_bytes(HANDSHAKE_LENGTH);
    EXPECT_TRUE(bytes.ok());
    if (!bytes) co_return;
    // The 28 bytes are the length byte 19, the 19-character protocol text, and 8 reserved bytes in
    // which only 0x10 of byte 5 is set: the extension-protocol bit checked by the last tests.
    EXPECT_EQ(bytes->substr(0, 28), "\x13"s + "BitTorrent protocol" + "\0\0\0\0\0\x10\0\0"s);
    EXPECT_EQ(bytes->substr(28, 20), std::string(hash.begin(), hash.end()));
    EXPECT_EQ(bytes->substr(48, 20), std::string(OUR_ID.begin(), OUR_ID.end()));
}

TEST_F(PeerTaskTest, HandshakeFailuresEndTheConnectionWithTheAddressAndText) {
    using Script = std::function<Awaitable<void>(FakePeer&, const InfoHash&)>;
    struct Case {
        const char* name;
        Script script;
        std::string error;
    };
    const Case cases[] = {
        {"wrong length byte",
         [](FakePeer& p, const InfoHash& h) -> Awaitable<void> {
             std::string hs = test::handshake_bytes(h, THEIR_TASK_ID);
             // Byte 0 becomes 18 instead of 19, so the identifier check fails even though the text
             // itself is intact.
             hs[0] = 18;
             co_await p.send_raw(hs);
         },
         "Invalid handshake protocol identifier"},
        {"wrong protocol text",
         [](FakePeer& p, const InfoHash& h) -> Awaitable<void> {
             std::string hs = test::handshake_bytes(h, THEIR_TASK_ID);
             // Index 19 is the last character of the protocol text, after the length byte at 0, so
             // only the text comparison can catch it.
             hs[19] = 'L';
             co_await p.send_raw(hs);
         },
         "Invalid handshake protocol identifier"},
        {"other torrent",
         [](FakePeer& p, const InfoHash&) -> Awaitable<void> {
             co_await p.send_handshake(test::test_sha1("other"), THEIR_TASK_ID);
         },
         "peer answered for a different torrent"},
        {"ourselves",
         [](FakePeer& p, const InfoHash& h) -> Awaitable<void> { co_await p.send_handshake(h, OUR_ID); },
         "connected to ourselves"},
        {"67 bytes",
         [](FakePeer& p, const InfoHash& h) -> Awaitable<void> {
             // One byte short of the 68-byte handshake, followed by a close, so the task's read
             // ends in EOF rather than in the handshake timeout.
             co_await p.send_raw(test::handshake_bytes(h, THEIR_TASK_ID).substr(0, 67));
             p.close();
         },
         "early eof"},
        {"no extension protocol for a magnet",
         [](FakePeer& p, const InfoHash& h) -> Awaitable<void> { co_await p.send_handshake(h, THEIR_TASK_ID, false); },
         "peer lacks the extension protocol needed for magnet metadata"},
    };
    for (const auto& c : cases) {
        // Each case gets its own hash, so no torrent state carries from one iteration into the
        // next.
        const InfoHash hash = test::unique_info_hash();
        auto t = magnet(hash);
        SocketAddr addr;
        run([&]() -> Awaitable<void> {
            FakePeerListener listener(co_await asio::this_coro::executor);
            addr = listener.addr();
            enter(t, addr);
            // The task dials the listener's own address, so the accept below returns the task's
            // connection.
            Task task = spawn(peer_task(addr, t, OUR_ID, t->run));
            FakePeer peer = co_await listener.accept();
            co_await expect_our_handshake(peer, hash);
            co_await c.script(peer, hash);
            // Joining before run returns ensures the task has already written its error when
            // last_error reads it.
            co_await task.join();
        });
        EXPECT_EQ(last_error(t), "127.0.0.1:" + std::to_string(addr.port()) + ": " + c.error) << c.name;
        std::lock_guard lk(t->mutex);
        EXPECT_TRUE(t->peers.empty()) << c.name;
        // A failed address must not be left behind as a candidate either.
        EXPECT_TRUE(t->candidates.empty()) << c.name;
    }
}

// The peer reads our handshake but never replies, so only the handshake timer can end the task.
TEST_F(PeerTaskTest, ASilentPeerTimesOutTenSecondsAfterOurHandshake) {
    // 10 scaled seconds take a real second, so the upper bound leaves a real second to spare.
    ScaledClock::set_scale(test::clock_scale(10.0));
    const InfoHash hash = test::unique_info_hash();
    auto t = magnet(hash);
    Duration waited{};
    run([&]() -> Awaitable<void> {
        FakePeerListener listener(co_await asio::this_coro::executor);
        // Measured from before the task starts, so from before its timer started.
        const Instant spawned = ScaledClock::now();
        Task task = spawn(peer_task(listener.addr(), t, OUR_ID, t->run));
        FakePeer peer = co_await listener.accept();
        co_await expect_our_handshake(peer, hash);
        co_await task.join();
        // Both instants come from ScaledClock, so waited compares directly with HANDSHAKE_TIMEOUT.
        waited = ScaledClock::now() - spawned;
    });
    ASSERT_TRUE(last_error(t));
    EXPECT_TRUE(last_error(t)->ends_with(": handshake timed out")) << *last_error(t);
    EXPECT_GE(waited, HANDSHAKE_TIMEOUT);
    // Together the two checks require between one and two timeouts, that is from 10 up to 20
    // scaled seconds.
    EXPECT_LT(waited, 2 * HANDSHAKE_TIMEOUT);
}

TEST_F(PeerTaskTest, ConnectFailuresGiveTheSystemTextOrTheTimeout) {
    // Refused: a port that nothing listens on any more.
    auto refused = magnet(test::unique_info_hash());
    SocketAddr closed_addr;
    run([&]() -> Awaitable<void> {
        {
            // The listener is destroyed at the end of this block, so closed_addr names a port that
            // was just bound and now has no listener.
            FakePeerListener gone(co_await asio::this_coro::executor);
            closed_addr = gone.addr();
        }
        co_await peer_task(closed_addr, refused, OUR_ID, refused->run);
    });
    // The recorded text is the system's own message for ECONNREFUSED, produced by os_error_text,
    // after the address.
    EXPECT_EQ(last_error(refused), socket_addr_text(closed_addr) + ": " + os_error_text(ECONNREFUSED));

    // Not answered: a listener whose accept queue is full drops further connection attempts.
    auto unanswered = magnet(test::unique_info_hash());
    run([&]() -> Awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        auto ex = co_await asio::this_coro::executor;
        tcp::acceptor full(ex);
        full.open(tcp::v4());
        full.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        // A backlog of 0 asks for the smallest accept queue, so it fills after only a few
        // connections.
        full.listen(0);
        // The sockets are kept in the vector so that their connections keep occupying the queue
        // until the task has timed out.
        std::vector<tcp::socket> queued;
        for (;;) {
            queued.emplace_back(ex);
            // This is a real steady_timer, not the scaled clock: it only has to notice that a
            // connect no longer completes.
            asio::steady_timer real(ex, std::chrono::milliseconds(300));
            auto first = co_await (queued.back().async_connect(full.local_endpoint(), asio::use_awaitable) ||
                                   real.async_wait(asio::use_awaitable));
            // Index 1 means the 300 ms timer finished first, so the queue is full and further
            // connection attempts go unanswered.
            if (first.index() == 1) break;
        }
        // The task's own connect then hangs until its connect timeout ends it with "connect timed
        // out".
        co_await peer_task(full.local_endpoint(), unanswered, OUR_ID, unanswered->run);
    });
    ASSERT_TRUE(last_error(unanswered));
    EXPECT_TRUE(last_error(unanswered)->ends_with(": connect timed out")) << *last_error(unanswered);
}

// Each address fails the dialable check, so the task must record an error without connecting. The
// listener then waits a second to show that no connection arrived.
TEST_F(PeerTaskTest, UnusableAddressesAreNeverDialled) {
    run([&]() -> Awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        FakePeerListener listener(co_await asio::this_coro::executor);
        const std::uint16_t port = listener.addr().port();
        // On Linux a connection to 0.0.0.0 reaches the local listener, which must not happen.
        for (const SocketAddr& addr : {test::v4("0.0.0.0", port), test::v4("127.0.0.1", 0),
                                       test::v4("255.255.255.255", port), test::v4("224.0.0.1", port)}) {
            auto t = magnet(test::unique_info_hash());
            // Awaited directly rather than spawned: with no dial the task ends at once.
            co_await peer_task(addr, t, OUR_ID, t->run);
            EXPECT_EQ(last_error(t),
                      socket_addr_text(addr) + ": not a peer address (port 0, unspecified, broadcast or multicast)");
        }
        Timer wait(co_await asio::this_coro::executor);
        wait.expires_after(1s);
        // Index 1 means the one-second timer won the race, so accept saw nothing. Index 0 would
        // mean one of the addresses got through.
        auto first = co_await (listener.accept() || wait.async_wait(asio::use_awaitable));
        EXPECT_EQ(first.index(), 1u) << "a connection reached the listener";
    });
}

// Plays a peer that has the metadata: answers our requests for it and, once it is installed,
// marks the torrent checked and tells its listeners, as the torrent task would.
Awaitable<void> give_metadata(FakePeer& peer, const std::string& info, const SharedTorrent& t) {
    // Ceiling division: an info exactly METADATA_PIECE_SIZE bytes long needs 1 piece, and one byte
    // longer needs 2.
    const std::uint64_t pieces = (info.size() + METADATA_PIECE_SIZE - 1) / METADATA_PIECE_SIZE;
    // The peer's extension handshake announces 3 as its ut_metadata id and gives the metadata
    // size. Our requests therefore arrive under id 3, and the answers go back under
    // OUR_UT_METADATA_ID.
    co_await peer.send_extended(0, peer_extension_handshake(3, static_cast<std::int64_t>(info.size()), 7));
    for (std::uint64_t answered = 0; answered < pieces;) {
        auto m = co_await peer.next_extended();
        // The connection ended: stop here and let the caller's later checks fail.
        if (!m) co_return;
        auto piece = test::requested_piece(m->payload);
        // Other extended messages, or payloads that are not piece requests, are skipped without
        // counting, so the loop ends only after one answer per piece.
        if (m->id != 3 || !piece) continue;
        co_await peer.send_extended(OUR_UT_METADATA_ID, test::metadata_data_message(info, static_cast<std::uint64_t>(*piece)));
        ++answered;
    }
    // Polls every 10 ms until the task has installed the metadata. Setting checked and notifying
    // the piece listeners is what lets the peer task move on into the session.
    for (;;) {
        {
            std::lock_guard lk(t->mutex);
            if (t->metainfo) {
                t->checked = true;
                notify_piece_listeners(*t);
                co_return;
            }
        }
        co_await sleep_for(10ms);
    }
}

// A magnet torrent's connection: the entry is named while it fetches, the metadata is installed,
// and once the files are checked the same connection goes on into the session, which starts from
// what the peer said meanwhile (its pieces, its unchoke, its request queue). Nothing is redialled.
TEST_F(PeerTaskTest, AfterTheMetadataTheSameConnectionGoesOnIntoTheSession) {
    // Runs once with a peers entry and once without; the session must start either way, and the
    // entry count checked later differs.
    for (bool with_entry : {true, false}) {
        const InfoHash hash = sha1(info);
        auto t = magnet(hash);
        SocketAddr addr;
        run([&]() -> Awaitable<void> {
            FakePeerListener listener(co_await asio::this_coro::executor);
            addr = listener.addr();
            if (with_entry) enter(t, addr);
            {
                std::lock_guard lk(t->mutex);
                // A candidate queued before the task starts must still be the only candidate at
                // the end, so the task neither adds nor removes any.
                t->candidates.push_back(test::v4("127.0.0.2", 7));
            }
            Task task = spawn(peer_task(addr, t, OUR_ID, t->run));
            FakePeer peer = co_await listener.accept();
            co_await expect_our_handshake(peer, hash);
            co_await peer.send_handshake(hash, THEIR_TASK_ID);
            auto ours = co_await peer.next();
            // A magnet torrent's extension handshake carries no metadata_size, so it must equal
            // extension_handshake_payload(std::nullopt).
            EXPECT_TRUE(ours.ok() && *ours == PeerMessage(PeerMessage::Extended{0, extension_handshake_payload(std::nullopt)}));
            if (with_entry) {
                std::lock_guard lk(t->mutex);
                EXPECT_EQ(t->peers.size(), 1u);
                // During the fetch, the entry already holds the client name derived from
                // THEIR_TASK_ID and is marked listed.
                for (const auto& [a, e] : t->peers) {
                    EXPECT_EQ(e.client, "Transmission 3000");
                    EXPECT_TRUE(e.listed);
                }
            }
            // All 7 pieces, then Have messages the bitfield already covers, and an unchoke.
            // Named: see "g++ 12 and co_await temporaries" in async/runtime.hpp.
            PeerMessage all = PeerMessage::Bitfield{std::string(1, '\xFE')};
            co_await peer.send(std::move(all));
            co_await peer.send(PeerMessage::Have{2});
            co_await peer.send(PeerMessage::Unchoke{});
            // These three messages arrive during the metadata phase. give_metadata returns only
            // after checked is set, so the session must pick them up from what the task kept
            // meanwhile.
            co_await give_metadata(peer, info, t);
            // The session: we want every piece the peer has, and it has unchoked us.
            auto interested = co_await peer.next();
            EXPECT_TRUE(interested.ok() && interested->is<PeerMessage::Interested>());
            auto request = co_await peer.next();
            EXPECT_TRUE(request.ok() && request->is<PeerMessage::Request>());
            {
                std::lock_guard lk(t->mutex);
                EXPECT_EQ(t->peers.size(), with_entry ? 1u : 0u);
                // The sum is 7: each of the bitfield's seven set bits counts once, and Have{2}
                // adds nothing because the bitfield already covers that piece.
                EXPECT_EQ(std::accumulate(t->availability.counts().begin(), t->availability.counts().end(), 0u), 7u);
            }
            // Closing ends the session with "early eof", the error checked after run.
            peer.close();
            co_await task.join();
        });
        std::lock_guard lk(t->mutex);
        ASSERT_TRUE(t->metainfo);
        EXPECT_EQ(t->last_peer_error, socket_addr_text(addr) + ": early eof");
        EXPECT_TRUE(t->peers.empty());
        ASSERT_EQ(t->candidates.size(), 1u);
        // Once the session ends, the availability this peer contributed is withdrawn again, and
        // every count is back to 0.
        EXPECT_TRUE(std::all_of(t->availability.counts().begin(), t->availability.counts().end(), [](auto a) { return a == 0; }));
    }
}

// With metadata known, the extension handshake carries "metadata_size" and only goes to peers that
// support extensions; then the session starts (and here ends at once: no storage).
TEST_F(PeerTaskTest, AKnownTorrentGoesToTheSessionAfterTheExtensionHandshakeIfAny) {
    // Runs once with the peer's extension bit set and once with it clear. Only with the bit set do
    // we send our extension handshake.
    for (bool extensions : {true, false}) {
        auto t = known(info);
        run([&]() -> Awaitable<void> {
            FakePeerListener listener(co_await asio::this_coro::executor);
            enter(t, listener.addr());
            Task task = spawn(peer_task(listener.addr(), t, OUR_ID, t->run));
            FakePeer peer = co_await listener.accept();
            co_await expect_our_handshake(peer, sha1(info));
            co_await peer.send_handshake(sha1(info), THEIR_TASK_ID, extensions);
            if (extensions) {
                auto ours = co_await peer.next();
                EXPECT_TRUE(ours.ok() &&
                            *ours == PeerMessage(PeerMessage::Extended{0, extension_handshake_payload(info.size())}));
            }
            // Nothing else: with no piece held the session sends no bitfield.
            auto after = co_await peer.next();
            // After the session exits with "no storage" the task closes the socket, so the peer's
            // next read ends in early eof instead of a message.
            EXPECT_FALSE(after.ok());
            if (!after.ok()) {
                EXPECT_EQ(after.error(), "early eof");
            }
            co_await task.join();
        });
        ASSERT_TRUE(last_error(t)) << extensions;
        EXPECT_TRUE(last_error(t)->ends_with(": no storage")) << *last_error(t);
    }
}

// An answered inbound connection skips the dial and the handshake exchange, but its handshake is
// checked all the same.
TEST_F(PeerTaskTest, AnAcceptedConnectionIsCheckedLikeADialledOne) {
    // reserved5 is reserved byte 5 of the incoming handshake; the value 0xff also fills every
    // other reserved byte with 0xff. An empty error means the metadata fetch succeeds.
    struct Case {
        const char* name;
        bool other_hash;
        PeerId peer_id;
        std::uint8_t reserved5;
        std::string error;  // empty: the metadata fetch succeeds
    };
    const Case cases[] = {
        {"other torrent", true, THEIR_TASK_ID, 0x10, "peer answered for a different torrent"},
        {"ourselves", false, OUR_ID, 0x10, "connected to ourselves"},
        {"other reserved bits", false, THEIR_TASK_ID, 0xff, ""},
        {"no extensions", false, THEIR_TASK_ID, 0xef, "peer lacks the extension protocol needed for magnet metadata"},
    };
    for (const auto& c : cases) {
        const InfoHash hash = sha1(info);
        auto t = magnet(hash);
        SocketAddr addr;
        run([&]() -> Awaitable<void> {
            auto [ours, theirs] = co_await test::loopback_pair();
            addr = ours.remote_endpoint();
            enter(t, addr);
            Handshake h;
            h.info_hash = c.other_hash ? test::test_sha1("other") : hash;
            h.peer_id = c.peer_id;
            // With 0xff every reserved bit, including 0x10, is set. Otherwise the bytes are zero
            // except byte 5, and 0xef sets every bit of it but 0x10, so the extension bit is
            // absent.
            h.reserved.fill(c.reserved5 == 0xff ? 0xff : 0);
            h.reserved[5] = c.reserved5;
            // The handshake h stands for the one already read from the remote side; the task
            // checks it just as it would a reply to its own dial.
            PeerSource source = IncomingPeer{std::move(ours), h, addr};
            Task task = spawn(peer_task(std::move(source), t, OUR_ID, t->run));
            FakePeer peer(std::move(theirs));
            if (c.error.empty()) {
                // The metadata, then the session on the same connection, until the peer hangs up.
                co_await give_metadata(peer, info, t);
                peer.close();
            } else {
                // On an error the peer only reads until the task closes the connection.
                co_await peer.drain();
            }
            co_await task.join();
        });
        std::lock_guard lk(t->mutex);
        if (c.error.empty()) {
            EXPECT_EQ(t->last_peer_error, socket_addr_text(addr) + ": early eof") << c.name;
            EXPECT_TRUE(t->metainfo) << c.name;
        } else {
            EXPECT_EQ(t->last_peer_error, socket_addr_text(addr) + ": " + c.error) << c.name;
        }
        EXPECT_TRUE(t->peers.empty()) << c.name;
    }
}

// An aborted task (its torrent stopped) leaves the record to whoever stopped it.
TEST_F(PeerTaskTest, AnAbortedTaskLeavesItsEntry) {
    const InfoHash hash = test::unique_info_hash();
    auto t = magnet(hash);
    run([&]() -> Awaitable<void> {
        FakePeerListener listener(co_await asio::this_coro::executor);
        enter(t, listener.addr());
        Task task = spawn(peer_task(listener.addr(), t, OUR_ID, t->run));
        FakePeer peer = co_await listener.accept();
        co_await expect_our_handshake(peer, hash);
        // Aborted after our handshake was sent but before any reply.
        task.abort();
        const std::string end = co_await peer.drain();
        // Aborting closes the socket, so the peer's drain ends in EOF.
        EXPECT_EQ(end, "early eof");
        co_await task.join();
    });
    std::lock_guard lk(t->mutex);
    EXPECT_EQ(t->peers.size(), 1u);
    // An aborted task leaves the entry in place and records no error.
    EXPECT_FALSE(t->last_peer_error);
}

// Checks the handshake encoder and parser on bytes alone, without a connection.
TEST(PeerTask, HandshakeBytesAndTheirChecks) {
    const InfoHash hash = test::test_sha1("hash");
    const PeerId id = peer_id_of("-TW1300-0123456789ab");
    const std::string ours = encode_handshake(hash, id);
    // 68 = 1 length byte + 19 protocol bytes + 8 reserved + 20 hash + 20 peer id.
    ASSERT_EQ(ours.size(), 68u);
    EXPECT_EQ(ours.substr(0, 20), "\x13"s + "BitTorrent protocol");
    EXPECT_EQ(ours.substr(20, 8), "\0\0\0\0\0\x10\0\0"s);
    EXPECT_EQ(ours.substr(28, 20), std::string(hash.begin(), hash.end()));
    EXPECT_EQ(ours.substr(48, 20), "-TW1300-0123456789ab");

    auto parsed = parse_handshake(ours);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed->info_hash, hash);
    EXPECT_EQ(parsed->peer_id, id);
    EXPECT_TRUE(supports_extension_protocol(*parsed));

    std::string bad_length = ours;
    bad_length[0] = 18;
    std::string bad_text = ours;
    bad_text[1] = 'b';
    for (const auto& bad : {bad_length, bad_text}) {
        auto r = parse_handshake(bad);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "Invalid handshake protocol identifier");
    }

    // Only bit 0x10 of byte 5 says anything.
    std::string others = ours;
    for (int i = 20; i < 28; ++i) others[i] = static_cast<char>(0xff);
    // Index 25 is reserved byte 5 (20 + 5). Every other reserved bit is set, but 0xef lacks 0x10,
    // so the extension protocol is reported as unsupported.
    others[25] = static_cast<char>(0xef);
    EXPECT_FALSE(supports_extension_protocol(*parse_handshake(others)));
}

TEST(PeerTask, AddressesThatAreNeverDialled) {
    using test::v4;
    const auto v6 = [](const char* a, unsigned short port) {
        return SocketAddr(boost::asio::ip::make_address(a), port);
    };
    EXPECT_TRUE(dialable_peer_address(v4("127.0.0.1", 6881)));
    EXPECT_TRUE(dialable_peer_address(v4("192.168.1.20", 6881)));
    // Port 1 is accepted: only port 0 is refused, as the first false case shows.
    EXPECT_TRUE(dialable_peer_address(v4("10.0.0.1", 1)));
    EXPECT_TRUE(dialable_peer_address(v6("::1", 6881)));
    EXPECT_TRUE(dialable_peer_address(v6("fd00::5", 6881)));
    // An IPv4-mapped IPv6 address is judged by the IPv4 address it carries, as the last three
    // false cases confirm for unspecified, broadcast and multicast.
    EXPECT_TRUE(dialable_peer_address(v6("::ffff:192.168.1.20", 6881)));

    EXPECT_FALSE(dialable_peer_address(v4("127.0.0.1", 0)));
    EXPECT_FALSE(dialable_peer_address(v4("0.0.0.0", 6881)));
    EXPECT_FALSE(dialable_peer_address(v4("255.255.255.255", 6881)));
    EXPECT_FALSE(dialable_peer_address(v4("224.0.0.1", 6881)));
    // A second multicast address, on another port, shows that the check is not tied to one fixed
    // address.
    EXPECT_FALSE(dialable_peer_address(v4("239.255.255.250", 1900)));
    EXPECT_FALSE(dialable_peer_address(v6("::", 6881)));
    EXPECT_FALSE(dialable_peer_address(v6("ff02::1", 6881)));
    EXPECT_FALSE(dialable_peer_address(v6("::ffff:0.0.0.0", 6881)));
    EXPECT_FALSE(dialable_peer_address(v6("::ffff:255.255.255.255", 6881)));
    EXPECT_FALSE(dialable_peer_address(v6("::ffff:224.0.0.1", 6881)));
}

TEST(PeerTask, AddressTexts) {
    EXPECT_EQ(socket_addr_text(test::v4("127.0.0.1", 6881)), "127.0.0.1:6881");
    // IPv6 addresses are bracketed so that the port's colon stays unambiguous.
    EXPECT_EQ(socket_addr_text(SocketAddr(boost::asio::ip::make_address("::1"), 80)), "[::1]:80");
}

}  // namespace
}  // namespace qf

// The application's listener is the engine's: what it binds answers peers of registered torrents.
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "core/services.hpp"
#include "engine/engine.hpp"
#include "engine/torrent.hpp"
#include "tests/engine/torrent_fixture.hpp"
#include "tests/support/engine_support.hpp"
#include "tests/support/fake_peer.hpp"

namespace qf {
namespace {

// Registers a torrent with a known peer id, binds the engine's peer listener on loopback, and
// checks that the engine reports the bound port. A fake peer then dials that port and handshakes
// for the torrent, and the test expects back exactly the handshake built from the torrent's hash
// and our id. A listener given an unparseable address must fail to listen.
TEST(EnginePeerListener, AnswersPeersOfRegisteredTorrents) {
    ScaledClock::set_scale(test::clock_scale(10.0));
    Runtime rt(2, 1);
    Engine engine(rt);
    test::TempDir dir;
    const InfoHash hash = test::unique_info_hash();
    TorrentHandle handle = register_torrent(engine, new_torrent("t", hash, {}, dir.path()));
    const PeerId ours = test::peer_id_of("-TW1300-app000000000");
    {
        // The id is set under the torrent's mutex before listening, so the reply compared below
        // carries it.
        std::lock_guard lk(handle.torrent->mutex);
        handle.torrent->peer_id = ours;
    }

    EnginePeerListener listener(engine, "127.0.0.1");
    auto port = test::block_on(rt, [&] { return listener.listen_peers(0); });
    ASSERT_TRUE(port.ok()) << port.error();
    EXPECT_EQ(engine.listen_port(), *port);

    auto answer = test::block_on(rt, [&]() -> Awaitable<Result<std::string>> {
        test::FakePeer peer = co_await test::dial_fake_peer(test::v4("127.0.0.1", *port));
        co_await peer.send_handshake(hash, test::peer_id_of("-qB4500-theirs000000"));
        // A handshake is 1 + 19 + 8 + 20 + 20 = 68 bytes, so this reads exactly one reply.
        co_return co_await peer.read_bytes(68);
    });
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(*answer, encode_handshake(hash, ours));

    EnginePeerListener bad(engine, "not an address");
    EXPECT_FALSE(test::block_on(rt, [&] { return bad.listen_peers(0); }).ok());
    drop_torrent_handle(std::move(handle));
    // The clock scale is process-wide, so it is restored for later tests.
    ScaledClock::set_scale(1.0);
}

}  // namespace
}  // namespace qf

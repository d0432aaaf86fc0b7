/*
 * Tests the metadata fetch that gives a magnet torrent its info dictionary, and metadata_answer,
 * which serves that dictionary to others. Most tests spawn fetch_metadata on one end of a loopback
 * pair. A FakePeer on the other end sends an extension handshake and metadata pieces and reads
 * back the piece requests. Helpers build dictionaries of an exact size and count requests, either
 * by number or within a time window. MetadataTest runs the engine on a scaled clock and checks
 * after every test that no metadata bytes are still held. Several tests run more than one
 * connection for the same torrent to show how pieces, failures and fetch places are shared between
 * them.
 */
#include "engine/metadata.hpp"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/engine.hpp"

#include "common/os_error.hpp"
#include "engine/control.hpp"
#include "engine/extension_handshake.hpp"
#include "engine/torrent_task.hpp"
#include "engine/peer_session.hpp"
#include "support/engine_support.hpp"
#include "support/fake_peer.hpp"
#include "tests/engine/torrent_fixture.hpp"
#include "tests/support/bencode_values.hpp"
#include "tests/support/torrent_builder.hpp"

namespace qf {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using asio::ip::tcp;
using test::bstr;
using test::FakePeer;
using test::FakePeerListener;
using test::metadata_data_message;
using test::peer_extension_handshake;
using test::ut_metadata_message;

// A valid info dictionary of exactly n bytes (n of at least about 200): padded with a key that the
// reader ignores.
std::string info_of_size(std::size_t n, char fill = 'p') {
    // base is the dictionary size with an empty pad. A pad of length p adds p bytes plus the extra
    // digits of its length prefix, so starting at n - base overshoots by those digits. Each step
    // removes one byte until the size equals n. For example, if n - base were 250, a 250-byte pad
    // adds 252 bytes, and 248 gives exactly n.
    const std::size_t base = test::TorrentBuilder().info_key("pad", bstr("")).info_bytes().size();
    for (std::size_t pad = n - base;; --pad) {
        auto bytes = test::TorrentBuilder().info_key("pad", bstr(std::string(pad, fill))).info_bytes();
        if (bytes.size() == n) return bytes;
    }
}

std::uint64_t pieces_of(const std::string& info) {
    // The number of metadata pieces, rounded up. With the 16384-byte pieces that the cases below
    // assume, 16384 bytes give 1 piece and 16385 give 2.
    return (info.size() + METADATA_PIECE_SIZE - 1) / METADATA_PIECE_SIZE;
}

// One fetch running as a task over a loopback connection whose far end the test plays.
struct FetchConn {
    // The test's end of the connection.
    std::shared_ptr<FakePeer> peer;
    // Filled by the spawned task just before it ends, and shared so that it outlives the task's
    // frame.
    std::shared_ptr<std::optional<Result<bool>>> result;
    Task task;

    // Waits for the task, then moves the fetch result out. It relies on the task having stored a
    // result, and it can be used only once per FetchConn.
    Awaitable<Result<bool>> finish() {
        co_await task.join();
        co_return std::move(**result);
    }
};

Awaitable<FetchConn> start_fetch(SharedTorrent t, InfoHash hash) {
    // Our socket goes to the fetch and theirs to the FakePeer that the test drives.
    auto [ours, theirs] = co_await test::loopback_pair();
    FetchConn c{std::make_shared<FakePeer>(std::move(theirs)), std::make_shared<std::optional<Result<bool>>>(), {}};
    // The socket, torrent, hash and result slot are passed as parameters, not captured, so they
    // are copied into the coroutine frame and stay alive after this temporary lambda is gone.
    c.task = spawn([](tcp::socket s, SharedTorrent t, InfoHash h,
                      std::shared_ptr<std::optional<Result<bool>>> out) -> Awaitable<void> {
        // Each fetch has its own split reader/writer and a fresh PeerSession, as one connection of
        // the engine would.
        auto [r, w] = split_connection(std::move(s));
        PeerSession session;
        auto res = co_await fetch_metadata(r, w, std::move(t), h, session);
        out->emplace(std::move(res));
    }(std::move(ours), t, hash, c.result));
    co_return c;
}

// The piece indexes of the next `n` requests, however long they take; fewer only when the
// connection ends first.
Awaitable<std::vector<std::int64_t>> next_requests(FakePeer& peer, std::size_t n) {
    std::vector<std::int64_t> out;
    while (out.size() < n) {
        // Any message that is not a metadata request is skipped and does not count toward n. A
        // failed read ends the list early, which tests detect through its size.
        auto m = co_await read_message(peer.reader(), MAX_MESSAGE_LENGTH);
        if (!m) co_return out;
        if (auto* e = m->get_if<PeerMessage::Extended>()) {
            if (auto p = test::requested_piece(e->payload)) out.push_back(*p);
        }
    }
    co_return out;
}

// The piece indexes of the requests that arrive within `wait` (scaled). Only for showing that
// nothing (more) is asked for: on a busy machine a window may close before a request it should
// have seen, so counting on what arrives in one would make a test depend on the machine's speed.
Awaitable<std::vector<std::int64_t>> requests_within(FakePeer& peer, Duration wait) {
    std::vector<std::int64_t> out;
    // The deadline is fixed once, so the whole window lasts `wait` however many messages arrive.
    const Instant end = ScaledClock::now() + wait;
    for (;;) {
        auto m = co_await read_message_until(peer.reader(), MAX_MESSAGE_LENGTH, end);
        // Returns either on a read failure or when nothing arrives before the deadline.
        if (!m || !*m) co_return out;
        if (auto* e = (*m)->get_if<PeerMessage::Extended>()) {
            if (auto p = test::requested_piece(e->payload)) out.push_back(*p);
        }
    }
}

// Answers every request with data of `info` until the other side closes.
Awaitable<std::string> serve_all(FakePeer& peer, const std::string& info) {
    // Returns the read error text once the fetch side closes. The tests that use it discard that
    // text and then take the fetch's own result.
    for (;;) {
        auto m = co_await peer.next_extended();
        if (!m) co_return m.error();
        if (auto p = test::requested_piece(m->payload)) {
            co_await peer.send_extended(OUR_UT_METADATA_ID, metadata_data_message(info, static_cast<std::uint64_t>(*p)));
        }
    }
}

// Runs every test against a live engine with a scaled clock.
class MetadataTest : public test::EngineTest {
protected:
    // The 60-second fetch timeout takes 1.2 real seconds, time enough for the work between steps.
    MetadataTest() : EngineTest(50.0) {}
    void TearDown() override {
        // Checked after every test, passing or failing, so any fetch that ends and keeps buffered
        // pieces shows up here.
        EXPECT_EQ(engine.metadata_bytes_held(), 0u);
        EngineTest::TearDown();
    }

    // Gives each magnet torrent one tracker, which the first test expects to be copied into the
    // installed metainfo.
    SharedTorrent magnet(const InfoHash& hash) { return EngineTest::magnet(hash, {"http://tracker.example/announce"}); }
};

TEST_F(MetadataTest, InfoDictionariesOfEverySizeArriveInWholePiecesAndAreInstalled) {
    // Sizes chosen around piece boundaries: one short piece, exactly one full piece, a full piece
    // plus a one-byte last piece, and six pieces with a short last one.
    for (std::size_t size : {std::size_t{300}, std::size_t{16384}, std::size_t{16385}, std::size_t{5 * 16384 + 77}}) {
        const std::string info = info_of_size(size);
        const InfoHash hash = sha1(info);
        auto t = magnet(hash);
        std::vector<std::int64_t> requested;
        auto result = run([&]() -> Awaitable<Result<bool>> {
            auto c = co_await start_fetch(t, hash);
            test::MetadataSeedScript script;
            script.requests = &requested;
            co_await test::seed_metadata(*c.peer, info, script);
            co_return co_await c.finish();
        });
        ASSERT_TRUE(result.ok()) << size << ": " << result.error();
        EXPECT_TRUE(*result);
        // Each piece must be requested exactly once and in index order: 0, 1, ... up to
        // pieces_of(info) - 1.
        std::vector<std::int64_t> each(pieces_of(info));
        for (std::size_t i = 0; i < each.size(); ++i) each[i] = static_cast<std::int64_t>(i);
        EXPECT_EQ(requested, each) << size;
        std::lock_guard lk(t->mutex);
        ASSERT_TRUE(t->metainfo);
        EXPECT_EQ(t->metainfo->info_bytes, info);
        EXPECT_EQ(t->metainfo->trackers, std::vector<std::string>{"http://tracker.example/announce"});
        // Installing the metadata moves the torrent on to Checking.
        EXPECT_EQ(t->status, TorrentStatus(TorrentStatus::Checking));
    }
}

TEST_F(MetadataTest, RequestsStayWithinTheWindowAndAreToppedUpAsAnswersArrive) {
    // 40 pieces are many more than the window, so the cap on outstanding requests can be seen.
    const std::string info = info_of_size(40 * 16384);
    const InfoHash hash = sha1(info);
    auto t = magnet(hash);
    auto result = run([&]() -> Awaitable<Result<bool>> {
        auto c = co_await start_fetch(t, hash);
        FakePeer& peer = *c.peer;
        co_await peer.send_extended(0, peer_extension_handshake(2, static_cast<std::int64_t>(info.size())));
        // Four requests are outstanding at once, and no fifth is sent until an answer arrives.
        const auto first = co_await next_requests(peer, 4);
        EXPECT_EQ(first, (std::vector<std::int64_t>{0, 1, 2, 3}));
        EXPECT_TRUE((co_await requests_within(peer, 3s)).empty());
        // Answering piece 2 out of order frees one place, and it is filled with 4, the lowest
        // index not yet asked for.
        co_await peer.send_extended(OUR_UT_METADATA_ID, metadata_data_message(info, 2));
        const auto topped_up = co_await next_requests(peer, 1);
        EXPECT_EQ(topped_up, (std::vector<std::int64_t>{4}));
        EXPECT_TRUE((co_await requests_within(peer, 3s)).empty());
        for (std::uint64_t p : {0, 1, 3, 4}) co_await peer.send_extended(OUR_UT_METADATA_ID, metadata_data_message(info, p));
        // Serves the remaining requests until the fetch, now complete, closes the connection.
        co_await serve_all(peer, info);
        co_return co_await c.finish();
    });
    ASSERT_TRUE(result.ok()) << result.error();
    std::lock_guard lk(t->mutex);
    EXPECT_TRUE(t->metainfo);
}

TEST_F(MetadataTest, AHugeAdvertisedSizeCostsNothingUntilDataArrives) {
    const InfoHash hash = test::unique_info_hash();
    auto t = magnet(hash);
    auto result = run([&]() -> Awaitable<Result<bool>> {
        auto c = co_await start_fetch(t, hash);
        FakePeer& peer = *c.peer;
        // 16777216 is the largest size accepted; the bad-message test refuses one more.
        co_await peer.send_extended(0, peer_extension_handshake(2, 16777216));
        // 1,024 pieces: a window of requests, and no buffer for the size on the peer's word.
        const auto window = co_await next_requests(peer, METADATA_REQUEST_WINDOW);
        EXPECT_EQ(window.size(), METADATA_REQUEST_WINDOW);
        EXPECT_TRUE((co_await requests_within(peer, 3s)).empty());
        // Nothing is held yet, so the advertised size alone allocates no buffer.
        EXPECT_EQ(engine.metadata_bytes_held(), 0u);
        co_await peer.send_extended(OUR_UT_METADATA_ID,
                                    ut_metadata_message(1, 0, 16777216, std::string(METADATA_PIECE_SIZE, 'x')));
        // The request that takes the stored piece's place in the window.
        EXPECT_EQ((co_await next_requests(peer, 1)).size(), 1u);
        // Only the piece that actually arrived is held: one piece's bytes.
        EXPECT_EQ(engine.metadata_bytes_held(), METADATA_PIECE_SIZE);
        peer.close();
        co_return co_await c.finish();
    });
    // An end or a reset (we close with its requests unread): either way the connection is gone.
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(result.error() == "early eof" || result.error() == os_error_text(ECONNRESET)) << result.error();
    // The held piece is released when the connection fails.
    EXPECT_EQ(engine.metadata_bytes_held(), 0u);
}

// Messages that end the fetch with a text, each after a valid extension handshake for an info
// dictionary of three pieces unless the case sends its own.
TEST_F(MetadataTest, BadMessagesEndTheFetchWithTheirText) {
    // Three pieces, the last one 100 bytes long, which the size checks below depend on.
    const std::string info = info_of_size(2 * 16384 + 100);
    struct Case {
        const char* name;
        std::optional<std::string> handshake;  // replaces the valid one
        std::vector<std::string> raw_frames;   // sent after the handshake
        std::string error;
    };
    const auto ext = [](std::uint8_t id, std::string payload) {
        return encode_message(PeerMessage::Extended{id, std::move(payload)});
    };
    // Limits checked by these cases: the size must be from 1 to 16777216, and the peer's
    // ut_metadata id must fit in one byte. A piece index must be a number within 0..2; each piece
    // but the last must be exactly one piece long, and the last exactly 100 bytes. A reject ends
    // this connection's fetch. The last two texts are produced by the decoder and the frame-length
    // check themselves, so they match exactly.
    const Case cases[] = {
        {"size too large", peer_extension_handshake(2, 16777217), {}, "peer advertised no valid metadata_size"},
        {"size zero", peer_extension_handshake(2, 0), {}, "peer advertised no valid metadata_size"},
        {"size missing", peer_extension_handshake(2, std::nullopt), {}, "peer advertised no valid metadata_size"},
        {"no ut_metadata", peer_extension_handshake(std::nullopt, 100), {}, "peer does not offer ut_metadata"},
        {"ut_metadata 256", peer_extension_handshake(256, 100), {}, "peer does not offer ut_metadata"},
        {"index past the end", {}, {ext(1, ut_metadata_message(1, 3, 0, "x"))}, "metadata piece index out of range"},
        {"negative index", {}, {ext(1, ut_metadata_message(1, -1, 0, "x"))}, "metadata piece index out of range"},
        {"index as text", {}, {ext(1, ut_metadata_message(1, bstr("0"), 0, "x"))}, "metadata piece index out of range"},
        {"short piece", {}, {ext(1, ut_metadata_message(1, 0, 0, std::string(16383, 'x')))},
         "metadata piece has the wrong size"},
        {"long last piece", {}, {ext(1, ut_metadata_message(1, 2, 0, std::string(101, 'x')))},
         "metadata piece has the wrong size"},
        {"reject", {}, {ext(1, ut_metadata_message(2, 1))}, "peer rejected the metadata request"},
        {"not bencode", {}, {ext(7, "d3:abc")}, bencode_decode("d3:abc").error()},
        {"oversized frame", {}, {be_u32_bytes(MAX_MESSAGE_LENGTH + 1) + "\x14"},
         check_message_length(MAX_MESSAGE_LENGTH + 1, MAX_MESSAGE_LENGTH).error()},
    };
    for (const auto& c : cases) {
        const InfoHash hash = sha1(info);
        auto t = magnet(hash);
        auto result = run([&]() -> Awaitable<Result<bool>> {
            auto conn = co_await start_fetch(t, hash);
            FakePeer& peer = *conn.peer;
            std::string handshake = peer_extension_handshake(2, static_cast<std::int64_t>(info.size()));
            if (c.handshake) handshake = *c.handshake;
            co_await peer.send_extended(0, std::move(handshake));
            // Raw frames go out unframed by the helper, so a malformed length header can be sent.
            for (const auto& f : c.raw_frames) co_await peer.send_raw(f);
            // Reads until the fetch closes its side, so the task has ended before finish.
            co_await peer.drain();
            co_return co_await conn.finish();
        });
        ASSERT_FALSE(result.ok()) << c.name;
        EXPECT_EQ(result.error(), c.error) << c.name;
        std::lock_guard lk(t->mutex);
        // A misbehaving peer fails only its own connection: the torrent keeps waiting for
        // metadata.
        EXPECT_FALSE(t->metainfo) << c.name;
        EXPECT_EQ(t->status, TorrentStatus(TorrentStatus::FetchingMetadata)) << c.name;
    }
}

TEST_F(MetadataTest, MessagesThatDoNotConcernTheFetchAreDropped) {
    const std::string info = info_of_size(2 * 16384 + 100);
    const InfoHash hash = sha1(info);
    auto t = magnet(hash);
    auto result = run([&]() -> Awaitable<Result<bool>> {
        auto c = co_await start_fetch(t, hash);
        FakePeer& peer = *c.peer;
        // Data before the extension handshake, and peer-wire messages of every other kind.
        co_await peer.send_extended(OUR_UT_METADATA_ID, metadata_data_message(info, 0));
        for (PeerMessage other : {PeerMessage(PeerMessage::Bitfield{"\xff"s}), PeerMessage(PeerMessage::Have{3}),
                                  PeerMessage(PeerMessage::Unchoke{})}) {
            co_await peer.send(std::move(other));
        }
        co_await peer.send_extended(0, peer_extension_handshake(2, static_cast<std::int64_t>(info.size())));
        const auto requested = co_await next_requests(peer, 3);
        EXPECT_EQ(requested, (std::vector<std::int64_t>{0, 1, 2}));
        // A second handshake brings no second round of requests, even with another size.
        co_await peer.send_extended(0, peer_extension_handshake(5, 999));
        // A request of the peer's own, msg_type as text, an unknown type, another extension id.
        co_await peer.send_extended(OUR_UT_METADATA_ID, ut_metadata_message(0, 0));
        co_await peer.send_extended(OUR_UT_METADATA_ID,
                                    "d8:msg_type1:15:piecei0e10:total_sizei1ee" + info.substr(0, 16384));
        co_await peer.send_extended(OUR_UT_METADATA_ID, ut_metadata_message(7, 0));
        co_await peer.send_extended(OUR_UT_METADATA_ID, "le");
        co_await peer.send_extended(9, metadata_data_message(info, 0));
        // Six scaled seconds with no new requests show that none of the messages above caused
        // another round of requests.
        const auto more = co_await requests_within(peer, 6s);
        EXPECT_TRUE(more.empty());
        for (std::uint64_t p = 0; p < 3; ++p) co_await peer.send_extended(OUR_UT_METADATA_ID, metadata_data_message(info, p));
        co_await peer.drain();
        co_return co_await c.finish();
    });
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_TRUE(*result);
}

TEST_F(MetadataTest, WrongBytesFailOnlyOnceTheLastPieceIsIn) {
    const std::string info = info_of_size(2 * 16384 + 100);
    // Same size as info, but with different padding, so every piece is the right length while the
    // whole has the wrong hash.
    const std::string other = info_of_size(2 * 16384 + 100, 'q');
    const InfoHash hash = sha1(info);
    auto t = magnet(hash);
    auto result = run([&]() -> Awaitable<Result<bool>> {
        auto c = co_await start_fetch(t, hash);
        FakePeer& peer = *c.peer;
        co_await peer.send_extended(0, peer_extension_handshake(2, static_cast<std::int64_t>(other.size())));
        co_await next_requests(peer, 3);
        co_await peer.send_extended(OUR_UT_METADATA_ID, metadata_data_message(other, 0));
        co_await peer.send_extended(OUR_UT_METADATA_ID, metadata_data_message(other, 1));
        // Still fetching: nothing is said before the last piece.
        co_await requests_within(peer, 6s);
        // The hash can only be checked once all bytes are in, so two wrong pieces do not end the
        // fetch.
        EXPECT_FALSE(c.task.is_finished());
        co_await peer.send_extended(OUR_UT_METADATA_ID, metadata_data_message(other, 2));
        co_await peer.drain();
        co_return co_await c.finish();
    });
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "metadata does not match the info hash");
    std::lock_guard lk(t->mutex);
    EXPECT_FALSE(t->metainfo);
    // A hash mismatch blames the peer, not the torrent, so the status stays FetchingMetadata.
    EXPECT_EQ(t->status, TorrentStatus(TorrentStatus::FetchingMetadata));
}

TEST_F(MetadataTest, BytesThatMatchTheHashButDoNotParseFailTheTorrent) {
    // These bytes decode, and their SHA-1 is the info hash, but parse_info_dictionary still
    // refuses them.
    const std::string info = "d4:name1:x12:piece lengthi16ee";
    const std::string parser_error = parse_info_dictionary(info, {}).error();
    const InfoHash hash = sha1(info);
    auto t = magnet(hash);
    auto result = run([&]() -> Awaitable<Result<bool>> {
        auto c = co_await start_fetch(t, hash);
        co_await test::seed_metadata(*c.peer, info);
        co_return co_await c.finish();
    });
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), parser_error);
    std::lock_guard lk(t->mutex);
    EXPECT_FALSE(t->metainfo);
    // Verified bytes that still fail to parse fail the whole torrent, with the parser's text as
    // its status.
    EXPECT_EQ(t->status, TorrentStatus::failed(parser_error));
}

// Peer A delivers piece 0 and rejects piece 1; peer B, which never sends piece 0, completes the
// dictionary with the pieces A would not give.
TEST_F(MetadataTest, ARejectedPieceComesFromAnotherPeerAndDeliveredPiecesAreKept) {
    const std::string info = info_of_size(2 * 16384 + 100);
    const InfoHash hash = sha1(info);
    auto t = magnet(hash);
    const auto size = static_cast<std::int64_t>(info.size());
    auto [a, b] = run([&]() -> Awaitable<std::pair<Result<bool>, Result<bool>>> {
        // B starts first and asks for all three pieces.
        auto fb = co_await start_fetch(t, hash);
        co_await fb.peer->send_extended(0, peer_extension_handshake(4, size));
        const auto from_b = co_await next_requests(*fb.peer, 3);
        EXPECT_EQ(from_b, (std::vector<std::int64_t>{0, 1, 2}));

        auto fa = co_await start_fetch(t, hash);
        co_await fa.peer->send_extended(0, peer_extension_handshake(4, size));
        // A is also sent requests, so a second connection asks for pieces even while B has them
        // outstanding.
        const auto from_a = co_await next_requests(*fa.peer, 3);
        EXPECT_EQ(from_a.size(), 3u);
        co_await fa.peer->send_extended(OUR_UT_METADATA_ID, metadata_data_message(info, 0));
        co_await fa.peer->send_extended(OUR_UT_METADATA_ID, ut_metadata_message(2, 1));
        co_await fa.peer->drain();
        auto ra = co_await fa.finish();

        // B sends only pieces 1 and 2. The dictionary completes only because the piece 0 that A
        // delivered was kept for the torrent after A failed.
        co_await fb.peer->send_extended(OUR_UT_METADATA_ID, metadata_data_message(info, 1));
        co_await fb.peer->send_extended(OUR_UT_METADATA_ID, metadata_data_message(info, 2));
        co_await fb.peer->drain();
        auto rb = co_await fb.finish();
        co_return std::pair(std::move(ra), std::move(rb));
    });
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error(), "peer rejected the metadata request");
    ASSERT_TRUE(b.ok()) << b.error();
    EXPECT_TRUE(*b);
    std::lock_guard lk(t->mutex);
    ASSERT_TRUE(t->metainfo);
    EXPECT_EQ(t->metainfo->info_bytes, info);
}

// A liar's piece spoils the assembly; every connection that contributed to it is dropped, not only
// the one that happened to deliver the last piece.
TEST_F(MetadataTest, EveryContributorToWrongBytesIsDropped) {
    const std::string info = info_of_size(2 * 16384 + 100);
    const InfoHash hash = sha1(info);
    auto t = magnet(hash);
    const auto size = static_cast<std::int64_t>(info.size());
    auto [liar, honest] = run([&]() -> Awaitable<std::pair<Result<bool>, Result<bool>>> {
        auto fl = co_await start_fetch(t, hash);
        co_await fl.peer->send_extended(0, peer_extension_handshake(4, size));
        co_await next_requests(*fl.peer, 3);
        auto fh = co_await start_fetch(t, hash);
        co_await fh.peer->send_extended(0, peer_extension_handshake(4, size));
        co_await next_requests(*fh.peer, 3);
        // A piece of the right size but wrong bytes, delivered before the honest pieces.
        co_await fl.peer->send_extended(OUR_UT_METADATA_ID,
                                        ut_metadata_message(1, 0, size, std::string(METADATA_PIECE_SIZE, 'z')));
        // A pause so the liar's piece is stored before the honest peer completes the set.
        co_await requests_within(*fl.peer, 1s);
        co_await fh.peer->send_extended(OUR_UT_METADATA_ID, metadata_data_message(info, 1));
        co_await fh.peer->send_extended(OUR_UT_METADATA_ID, metadata_data_message(info, 2));
        co_await fh.peer->drain();
        co_await fl.peer->drain();
        auto rh = co_await fh.finish();
        auto rl = co_await fl.finish();
        co_return std::pair(std::move(rl), std::move(rh));
    });
    // The honest peer delivered the last piece and the liar an earlier one, yet both fail with the
    // mismatch text.
    for (const auto* r : {&liar, &honest}) {
        ASSERT_FALSE(r->ok());
        EXPECT_EQ(r->error(), "metadata does not match the info hash");
    }
}

TEST_F(MetadataTest, OnlyAFewConnectionsFetchAtOnceAndAWaitingOneTakesAFreedPlace) {
    const std::string info = info_of_size(2 * 16384 + 100);
    const InfoHash hash = sha1(info);
    auto t = magnet(hash);
    const auto size = static_cast<std::int64_t>(info.size());
    auto results = run([&]() -> Awaitable<std::vector<Result<bool>>> {
        std::vector<FetchConn> conns;
        // MAX_METADATA_FETCHES + 1 connections, so exactly one is over the limit.
        for (std::size_t i = 0; i <= MAX_METADATA_FETCHES; ++i) {
            conns.push_back(co_await start_fetch(t, hash));
            co_await conns.back().peer->send_extended(0, peer_extension_handshake(4, size));
            // Those with a place ask at once; the one over the limit asks nothing yet.
            if (i < MAX_METADATA_FETCHES) {
                EXPECT_EQ((co_await next_requests(*conns.back().peer, 3)).size(), 3u) << i;
            } else {
                EXPECT_TRUE((co_await requests_within(*conns.back().peer, 2s)).empty());
            }
        }
        // The first connection ends and frees its place.
        conns.front().peer->close();
        std::vector<Result<bool>> out;
        out.push_back(co_await conns.front().finish());
        // The waiting connection starts at its next turn.
        const auto late = co_await next_requests(*conns.back().peer, 3);
        EXPECT_EQ(late.size(), 3u);
        co_await conns.back().peer->send_extended(OUR_UT_METADATA_ID, metadata_data_message(info, 0));
        co_await conns.back().peer->send_extended(OUR_UT_METADATA_ID, metadata_data_message(info, 1));
        co_await conns.back().peer->send_extended(OUR_UT_METADATA_ID, metadata_data_message(info, 2));
        for (std::size_t i = 1; i < conns.size(); ++i) {
            co_await conns[i].peer->drain();
            // The connections still fetching end successfully once the waiting connection has
            // delivered the pieces.
            out.push_back(co_await conns[i].finish());
        }
        co_return out;
    });
    ASSERT_FALSE(results[0].ok());
    EXPECT_EQ(results[0].error(), "early eof");
    for (std::size_t i = 1; i < results.size(); ++i) {
        ASSERT_TRUE(results[i].ok()) << results[i].error();
        EXPECT_TRUE(*results[i]);
    }
}

TEST_F(MetadataTest, TheDeadlineCountsFromTheLastProgress) {
    // 20 scaled seconds of margin on either side are half a real second.
    ScaledClock::set_scale(test::clock_scale(40.0));
    const std::string info = info_of_size(2 * 16384 + 100);
    const InfoHash hash = sha1(info);
    const auto size = static_cast<std::int64_t>(info.size());

    // Silent after its handshake: given up between 60 and 65 seconds (scaled) later.
    auto silent = magnet(hash);
    Duration took{};
    // A scaled clock of 40 turns the 60-second timeout into about 1.5 real seconds.
    auto timed_out = run([&]() -> Awaitable<Result<bool>> {
        const Instant start = ScaledClock::now();
        auto c = co_await start_fetch(silent, hash);
        co_await c.peer->send_extended(0, peer_extension_handshake(4, size));
        co_await c.peer->drain();
        auto r = co_await c.finish();
        took = ScaledClock::now() - start;
        co_return r;
    });
    ASSERT_FALSE(timed_out.ok());
    EXPECT_EQ(timed_out.error(), "metadata exchange timed out");
    // The bounds show that the timeout was the cause and that it fired once.
    EXPECT_GE(took, 60s);
    EXPECT_LT(took, 80s);

    // One piece every 40 seconds: 120 seconds in all, and never given up.
    auto slow = magnet(hash);
    // 120 seconds in total exceed the 60-second timeout, but each piece arrives 40 seconds after
    // the last, so the deadline restarts on each piece and never fires.
    auto done = run([&]() -> Awaitable<Result<bool>> {
        auto c = co_await start_fetch(slow, hash);
        co_await c.peer->send_extended(0, peer_extension_handshake(4, size));
        co_await next_requests(*c.peer, 3);
        for (std::uint64_t p = 0; p < 3; ++p) {
            co_await sleep_for(40s);
            co_await c.peer->send_extended(OUR_UT_METADATA_ID, metadata_data_message(info, p));
        }
        co_await c.peer->drain();
        co_return co_await c.finish();
    });
    ASSERT_TRUE(done.ok()) << done.error();
    EXPECT_TRUE(*done);
}

TEST_F(MetadataTest, MetadataInstalledByAnotherConnectionEndsTheFetchForARetry) {
    // Noticed within one 5-second read wait: the 2 scaled seconds to spare are 400 real ms.
    ScaledClock::set_scale(test::clock_scale(5.0));
    const std::string info = info_of_size(2 * 16384 + 100);
    const InfoHash hash = sha1(info);
    auto t = magnet(hash);
    Duration took{};
    auto result = run([&]() -> Awaitable<Result<bool>> {
        auto c = co_await start_fetch(t, hash);
        co_await c.peer->send_extended(0, peer_extension_handshake(4, static_cast<std::int64_t>(info.size())));
        co_await next_requests(*c.peer, 3);
        const Instant installed = ScaledClock::now();
        {
            // Installed under the torrent's mutex, as the tests read it, standing for another
            // connection that completed the dictionary.
            std::lock_guard lk(t->mutex);
            install_metadata(*t, *parse_info_dictionary(info, {}));
        }
        co_await c.peer->drain();
        auto r = co_await c.finish();
        took = ScaledClock::now() - installed;
        co_return r;
    });
    // The fetch ends with success, not an error, once it sees metadata it did not fetch itself.
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_TRUE(*result);
    EXPECT_LE(took, 7s);
}

// The running engine dials two peers for a magnet link: one advertises the largest size and then
// says nothing more, the other serves the real dictionary. Nothing is held for the liar's size, and
// the torrent gets its metadata from the good peer.
TEST_F(MetadataTest, AHugeAdvertisedSizeHarmsNoOtherConnectionOfTheRunningTorrent) {
    const std::string info = info_of_size(3 * 16384 + 5);
    const InfoHash hash = sha1(info);
    // The torrent starts with only a hash, so the running engine must fetch the metadata itself.
    TorrentHandle handle = register_torrent(engine, new_torrent("m", hash, {}, dir.path()));
    const PeerId liar_id = test::peer_id_of("-XX0001-liar00000000");
    const PeerId good_id = test::peer_id_of("-YY0001-good00000000");
    // Starts non-zero so that the check below fails if the coroutine never records the real value.
    std::uint64_t held_while_lying = 1;
    run([&]() -> Awaitable<void> {
        FakePeerListener liar_listener(co_await asio::this_coro::executor);
        FakePeerListener good_listener(co_await asio::this_coro::executor);
        {
            auto t = lock_torrent(handle);
            // Only the liar is a candidate at first, so it is the first peer the engine dials.
            t->candidates.push_back(liar_listener.addr());
        }
        resume_torrent(handle);
        FakePeer liar = co_await liar_listener.accept();
        const auto liar_saw = co_await liar.read_handshake();
        EXPECT_TRUE(liar_saw.ok());
        co_await liar.send_handshake(hash, liar_id);
        co_await liar.send_extended(0, peer_extension_handshake(2, 16777216));
        // The engine's connection, like the direct fetch, sends only one window of requests for
        // the liar's 16777216 bytes.
        const auto asked = co_await next_requests(liar, METADATA_REQUEST_WINDOW);
        EXPECT_EQ(asked.size(), METADATA_REQUEST_WINDOW);
        held_while_lying = engine.metadata_bytes_held();

        {
            auto t = lock_torrent(handle);
            // The second candidate is added while the liar's connection is still open.
            t->candidates.push_back(good_listener.addr());
        }
        FakePeer good = co_await good_listener.accept();
        const auto good_saw = co_await good.read_handshake();
        EXPECT_TRUE(good_saw.ok());
        co_await good.send_handshake(hash, good_id);
        co_await test::seed_metadata(good, info);
        // Waits until the engine closes the liar's connection.
        co_await liar.drain();
    });
    EXPECT_EQ(held_while_lying, 0u);
    // The good peer's last piece is on the wire; checking and installing it may still be under way.
    ASSERT_TRUE(test::wait_until([&] { return static_cast<bool>(lock_torrent(handle)->metainfo); }));
    {
        auto t = lock_torrent(handle);
        ASSERT_TRUE(t->metainfo);
        EXPECT_EQ(t->metainfo->info_bytes, info);
        EXPECT_NE(t->status.kind, TorrentStatus::Error);
    }
    // Stops the torrent's connections before teardown, which checks that no metadata bytes are
    // still held.
    pause_torrent(handle);
}

TEST(MetadataAnswer, RequestsAreAnsweredFromTheInfoDictionary) {
    Metainfo small;
    small.info_bytes = std::string(100, 'i');
    Metainfo two;
    two.info_bytes = std::string(16384, 'a') + "b";
    // Shows the answer as "id:payload", or "none" when there is none. The answer must be an
    // Extended message under the id given, that is, the id the requesting peer advertised.
    const auto answer = [](std::string_view payload, std::optional<std::uint8_t> id, const Metainfo& m) {
        auto a = metadata_answer(payload, id, m);
        if (!a) return std::string("none");
        const auto* e = a->get_if<PeerMessage::Extended>();
        return std::to_string(e->id) + ":" + e->payload;
    };
    // A request for piece 0 of a 100-byte dictionary is answered with data (type 1), its
    // total_size, and the bytes after the dictionary.
    EXPECT_EQ(answer(ut_metadata_message(0, 0), 3, small),
              "3:d8:msg_typei1e5:piecei0e10:total_sizei100ee" + std::string(100, 'i'));
    // Past the end, the answer is a reject (type 2) naming the piece asked for.
    EXPECT_EQ(answer(ut_metadata_message(0, 1), 3, small), "3:d8:msg_typei2e5:piecei1ee");
    // The second piece of a 16385-byte dictionary is its one last byte.
    EXPECT_EQ(answer(ut_metadata_message(0, 1), 200, two), "200:d8:msg_typei1e5:piecei1e10:total_sizei16385ee" "b");
    // The largest index is rejected cleanly, with no overflow.
    EXPECT_EQ(answer(ut_metadata_message(0, INT64_MAX), 3, small),
              "3:d8:msg_typei2e5:piecei9223372036854775807ee");
    // These get no answer at all: a negative index, messages that are not requests, a text index,
    // a missing piece or msg_type, a truncated payload, and a list.
    for (const auto& dropped : {ut_metadata_message(0, -1), ut_metadata_message(1, 0), ut_metadata_message(2, 0),
                                ut_metadata_message(0, bstr("0")), "d8:msg_typei0ee"s, "d5:piecei0ee"s, "d8:msg"s,
                                "le"s}) {
        EXPECT_EQ(answer(dropped, 3, small), "none") << dropped;
    }
    // With no id for the peer, there is nothing to send under, so there is no answer.
    EXPECT_EQ(answer(ut_metadata_message(0, 0), std::nullopt, small), "none");
}

}  // namespace
}  // namespace qf

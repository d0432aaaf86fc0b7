#include "engine/peer_session.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "common/os_error.hpp"
#include "engine/extension_handshake.hpp"
#include "engine/peer_upload.hpp"
#include "engine/piece_picker.hpp"
#include "engine/rate_limiter.hpp"
#include "tests/support/engine_support.hpp"
#include "tests/support/session_rig.hpp"

namespace qf {
namespace {

using namespace std::chrono_literals;
using M = PeerMessage;
using test::next_message;
using test::quiet_for;
using test::run_session;
using test::send;
using test::SessionTorrent;

class PeerSessionTest : public testing::Test {
protected:
    void TearDown() override {
        ScaledClock::set_scale(1.0);
    }
    Runtime rt{2};
    Engine engine{rt};
    PeerSession s;
};

// Bitfield bytes. (Variadic, not an initializer list: see "g++ 12 and co_await temporaries" in
// async/runtime.hpp.)
template <class... B>
std::string bits(B... bytes) {
    return std::string{static_cast<char>(bytes)...};
}

// Messages with heap-owning fields are made by functions (see "g++ 12 and co_await temporaries" in
// async/runtime.hpp).
M msg_bitfield(std::string b) { return M::Bitfield{std::move(b)}; }
M msg_piece(std::uint32_t index, std::uint32_t begin, std::string data) {
    return M::Piece{index, begin, std::move(data)};
}
M msg_extended(std::uint8_t id, std::string payload) { return M::Extended{id, std::move(payload)}; }

std::string extension_handshake(std::optional<std::int64_t> ut_metadata, std::optional<std::int64_t> reqq) {
    BencodeDict d;
    if (ut_metadata) d.emplace("m", dict_of({{"ut_metadata", *ut_metadata}}));
    if (reqq) d.emplace("reqq", *reqq);
    return bencode_encode(d);
}

TEST_F(PeerSessionTest, BitfieldGoesFirstOnlyWhenAPieceIsHeld) {
    // 10 pieces: two bytes on the wire, piece 9 in the second byte's second-highest bit.
    SessionTorrent st(engine, 10 * 16384, 16384, {0, 9}, true);
    auto result = run_session(rt, st, s, [](PeerReader& r, PeerWriter&) -> Awaitable<void> {
        const auto first = co_await next_message(r);
        EXPECT_EQ(first, M(msg_bitfield(bits(0x80, 0x40))));
    });
    EXPECT_EQ(result.error(), "early eof");
    EXPECT_EQ(s.announced_count, 2u);

    SessionTorrent none(engine, 10 * 16384, 16384, {}, false);
    PeerSession fresh;
    result = run_session(rt, none, fresh, [](PeerReader& r, PeerWriter& w) -> Awaitable<void> {
        // The first thing we hear is the answer to Interested, not a bitfield.
        co_await send(w, M::Interested{});
        EXPECT_EQ(co_await next_message(r), M(M::Unchoke{}));
    });
    EXPECT_FALSE(result);
}

TEST_F(PeerSessionTest, InterestedUnchokesOnceAndPeerInterestIsMirrored) {
    SessionTorrent st(engine, 4 * 16384, 16384, {0}, true);
    auto result = run_session(rt, st, s, [&](PeerReader& r, PeerWriter& w) -> Awaitable<void> {
        EXPECT_TRUE((co_await next_message(r)).is<M::Bitfield>());
        co_await send(w, M::Interested{});
        EXPECT_EQ(co_await next_message(r), M(M::Unchoke{}));
        co_await send(w, M::Interested{});
        co_await send(w, M::NotInterested{});
        EXPECT_TRUE(co_await quiet_for(r, 100ms));
        EXPECT_FALSE(st.locked([](Torrent& t) { return t.peers.begin()->second.peer_interested; }));
        co_await send(w, M::Interested{});
        // Still unchoked after NotInterested: a request is served at once.
        co_await send(w, M::Request{0, 0, 100});
        EXPECT_TRUE((co_await next_message(r)).is<M::Piece>());
        EXPECT_TRUE(st.locked([](Torrent& t) { return t.peers.begin()->second.peer_interested; }));
        EXPECT_FALSE(st.locked([](Torrent& t) { return t.peers.begin()->second.am_choking; }));
    });
    EXPECT_FALSE(result);
    EXPECT_FALSE(s.am_choking);
}

TEST_F(PeerSessionTest, HaveAndBitfieldKeepAvailabilityAndRaiseInterest) {
    SessionTorrent st(engine, 10 * 16384, 16384, {}, false);
    st.locked([](Torrent& t) {
        t.piece_wanted.reset(0);
        refresh_missing(t);
    });
    auto availability = [&] { return st.locked([](Torrent& t) { return t.availability.counts(); }); };
    auto result = run_session(rt, st, s, [&](PeerReader& r, PeerWriter& w) -> Awaitable<void> {
        // A piece we do not want raises availability but not interest.
        co_await send(w, M::Have{0});
        co_await send(w, M::Have{0});
        EXPECT_TRUE(co_await quiet_for(r, 50ms));
        co_await send(w, M::Have{3});
        EXPECT_EQ(co_await next_message(r), M(M::Interested{}));
        // The bitfield adds only what it newly shows and takes away what it no longer shows.
        co_await send(w, msg_bitfield(bits(0x30, 0xC0)));  // pieces 2, 3, 8, 9
        EXPECT_TRUE(co_await quiet_for(r, 50ms));
        EXPECT_EQ(availability(), (std::vector<std::uint32_t>{0, 0, 1, 1, 0, 0, 0, 0, 1, 1}));
        co_await send(w, msg_bitfield(bits(0x10, 0x00)));  // piece 3 only
        EXPECT_TRUE(co_await quiet_for(r, 50ms));
        EXPECT_EQ(availability(), (std::vector<std::uint32_t>{0, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
    });
    EXPECT_FALSE(result);
    EXPECT_EQ(s.peer_have->to_bytes(), bits(0x10, 0x00));
}

TEST_F(PeerSessionTest, MalformedPieceAnnouncementsEndTheSessionWithTheirText) {
    struct Case {
        M msg;
        std::string text;
    };
    const std::vector<Case> cases = {
        {M::Have{10}, "HAVE for piece 10 of 10"},
        {msg_bitfield(bits(0xFF)), "bitfield is 1 bytes, expected 2"},
        {msg_bitfield(bits(0xFF, 0xC0, 0x00)), "bitfield is 3 bytes, expected 2"},
        {msg_bitfield(bits(0x00, 0x01)), "bitfield has spare bits set"},
        {msg_bitfield(bits(0x00, 0x20)), "bitfield has spare bits set"},
    };
    for (const auto& c : cases) {
        SessionTorrent st(engine, 10 * 16384, 16384, {}, false);
        PeerSession fresh;
        auto result = run_session(rt, st, fresh, [&](PeerReader& r, PeerWriter& w) -> Awaitable<void> {
            co_await send(w, M::Have{1});
            co_await send(w, c.msg);
            co_await test::drain_until_closed(r);
        });
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.text);
    }
    // A full last byte is fine when n is a multiple of 8; 0xC0 in the second byte is fine for n = 10.
    SessionTorrent st(engine, 10 * 16384, 16384, {}, false);
    auto result = run_session(rt, st, s, [&](PeerReader& r, PeerWriter& w) -> Awaitable<void> {
        co_await send(w, msg_bitfield(bits(0x00, 0xC0)));
        EXPECT_EQ(co_await next_message(r), M(M::Interested{}));
    });
    EXPECT_EQ(result.error(), "early eof");
}

TEST_F(PeerSessionTest, OversizedFrameEndsTheSession) {
    SessionTorrent st(engine, 4 * 16384, 16384, {}, false);
    auto result = run_session(rt, st, s, [&](PeerReader& r, PeerWriter& w) -> Awaitable<void> {
        // Only the length prefix: the session must refuse before it waits for (or allocates) the body.
        const std::string prefix = be_u32_bytes(MAX_MESSAGE_LENGTH + 1);
        EXPECT_TRUE(co_await w.write_all(prefix));
        co_await test::drain_until_closed(r);
    });
    EXPECT_EQ(result.error(), "message length 1048577 exceeds limit 1048576");
}

TEST_F(PeerSessionTest, ServesValidRequestsAndIgnoresTheRest) {
    // Two pieces of 200,000 bytes and a short third one; we lack the third.
    SessionTorrent st(engine, 450000, 200000, {0, 1}, true);
    const std::string payload = st.payload;
    auto result = run_session(rt, st, s, [&](PeerReader& r, PeerWriter& w) -> Awaitable<void> {
        EXPECT_TRUE((co_await next_message(r)).is<M::Bitfield>());
        co_await send(w, M::Request{0, 0, 100});  // while choked: ignored
        co_await send(w, M::Interested{});
        EXPECT_EQ(co_await next_message(r), M(M::Unchoke{}));
        const std::vector<M::Request> ignored = {
            {0, 0, 0},            // empty
            {0, 0, 131073},       // too long
            {0, 199999, 2},       // past the piece's end
            {1, 0xFFFFFFF0, 32},  // begin + length wraps in 32 bits
            {2, 0, 100},          // not had
            {3, 0, 100},          // no such piece
        };
        for (const auto& req : ignored) co_await send(w, req);
        co_await send(w, M::Request{1, 68928, 131072});
        co_await send(w, M::Request{0, 199999, 1});
        EXPECT_EQ(co_await next_message(r), M(msg_piece(1, 68928, payload.substr(200000 + 68928, 131072))));
        EXPECT_EQ(co_await next_message(r), M(msg_piece(0, 199999, payload.substr(199999, 1))));
        EXPECT_TRUE(co_await quiet_for(r, 50ms));
    });
    EXPECT_FALSE(result);
    st.locked([](Torrent& t) {
        EXPECT_EQ(t.uploaded, 131073u);
        EXPECT_EQ(t.peers.begin()->second.uploaded, 131073u);
    });
}

TEST_F(PeerSessionTest, BlocksOfAdjacentRequestsArriveInOrderAndIntact) {
    // Requests that cross piece and file boundaries are read together and still framed one by one.
    std::vector<test::TestFile> files = {{"a", test::pattern_bytes(40000, 1)},
                                         {"empty", ""},
                                         {"b", test::pattern_bytes(90000, 2)}};
    SessionTorrent st(engine, files, 32768, {0, 1, 2, 3}, true);
    const std::string payload = st.payload;
    auto result = run_session(rt, st, s, [&](PeerReader& r, PeerWriter& w) -> Awaitable<void> {
        EXPECT_TRUE((co_await next_message(r)).is<M::Bitfield>());
        co_await send(w, M::Interested{});
        EXPECT_EQ(co_await next_message(r), M(M::Unchoke{}));
        std::vector<M::Request> reqs;
        for (std::uint32_t piece = 0; piece < 4; ++piece) {
            const std::uint32_t size = piece == 3 ? 130000 - 3 * 32768 : 32768;
            for (std::uint32_t begin = 0; begin < size; begin += 16384) {
                reqs.push_back({piece, begin, std::min<std::uint32_t>(16384, size - begin)});
            }
        }
        reqs.push_back({1, 0, 16384});  // the same block twice
        for (const auto& req : reqs) co_await send(w, req);
        for (const auto& req : reqs) {
            EXPECT_EQ(co_await next_message(r),
                      M(msg_piece(req.index, req.begin, payload.substr(req.index * 32768 + req.begin, req.length))));
        }
    });
    EXPECT_FALSE(result);
}

// A piece we hold whose data cannot be read ends the session and fails the torrent with the read's
// text, as a failed write does (a resume then checks the data again); a torrent stopped meanwhile
// keeps its status.
TEST_F(PeerSessionTest, DataGoneFromDiskEndsTheSessionAndFailsTheTorrent) {
    struct Case {
        const char* name;
        void (*spoil)(const std::filesystem::path& file);
        std::string why;
        bool stopped = false;
    };
    const Case cases[] = {
        {"file gone", [](const std::filesystem::path& f) { std::filesystem::remove(f); }, os_error_text(ENOENT)},
        {"file cut short", [](const std::filesystem::path& f) { std::filesystem::resize_file(f, 100); },
         "failed to fill whole buffer"},
        {"a folder in its place",
         [](const std::filesystem::path& f) {
             std::filesystem::remove(f);
             std::filesystem::create_directory(f);
         },
         os_error_text(EISDIR)},
        {"stopped meanwhile", [](const std::filesystem::path& f) { std::filesystem::remove(f); }, os_error_text(ENOENT),
         true},
    };
    for (const Case& c : cases) {
        SessionTorrent st(engine, 4 * 16384, 16384, {0, 1, 2, 3}, true);
        c.spoil(st.dir.path() / "data.bin");
        st.locked([&](Torrent& t) { t.stopped = c.stopped; });
        PeerSession session;
        auto result = run_session(rt, st, session, [&](PeerReader& r, PeerWriter& w) -> Awaitable<void> {
            co_await send(w, M::Interested{});
            co_await send(w, M::Request{1, 0, 16384});
            co_await test::drain_until_closed(r);
        });
        const std::string text = "disk read failed: " + c.why;
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error(), text) << c.name;
        st.locked([&](Torrent& t) {
            EXPECT_EQ(t.status.kind, c.stopped ? TorrentStatus::Seeding : TorrentStatus::Error) << c.name;
            EXPECT_EQ(t.status.error, c.stopped ? "" : text) << c.name;
        });
    }
}

// Whether a failed read of a piece we hold spares the torrent is told by the failure's code: one
// that only lacked descriptors or memory ends the connection alone, whatever its text says; a text
// that merely reads like that fails the torrent.
TEST(ServeReadFailure, LackingResourcesIsToldByTheCodeNotTheText) {
    const auto os = [](int e) { return std::error_code(e, std::system_category()); };
    struct Case {
        const char* name;
        Error failure;
        bool lacked;
    };
    const Case cases[] = {
        {"out of descriptors", os_failure(EMFILE), true},
        {"out of descriptors system-wide", os_failure(ENFILE), true},
        {"out of memory", os_failure(ENOMEM), true},
        {"out of descriptors, in other words", fail("cannot open t/a: too many open files", os(EMFILE)), true},
        {"file gone", os_failure(ENOENT), false},
        {"file gone, in the words of another failure", fail(os_error_text(EMFILE), os(ENOENT)), false},
        {"file cut short", fail("failed to fill whole buffer"), false},
        {"a resource text without a code", fail(os_error_text(ENOMEM)), false},
    };
    for (const Case& c : cases) EXPECT_EQ(read_lacked_resources(c.failure), c.lacked) << c.name;
}

// Answers every request of the session from `payload` until `stop` says so.
Awaitable<std::vector<M::Request>> answer_requests(PeerReader& r, PeerWriter& w, const std::string& payload,
                                                   std::uint64_t piece_length, std::size_t count) {
    std::vector<M::Request> seen;
    while (seen.size() < count) {
        auto msg = co_await next_message(r);
        const auto* req = msg.get_if<M::Request>();
        if (req == nullptr) continue;
        seen.push_back(*req);
        co_await send(w, msg_piece(req->index, req->begin, payload.substr(req->index * piece_length + req->begin, req->length)));
    }
    co_return seen;
}

TEST_F(PeerSessionTest, DownloadsInBlocksAndEndsWhenBothSidesHoldEverything) {
    // A piece of 16384 * 2 + 1000 bytes and a last piece of 1000 bytes.
    const std::uint64_t plen = 16384 * 2 + 1000;
    SessionTorrent st(engine, plen + 1000, plen, {}, false);
    const std::string payload = st.payload;
    std::vector<M::Request> requests;
    auto result = run_session(rt, st, s, [&](PeerReader& r, PeerWriter& w) -> Awaitable<void> {
        co_await send(w, msg_bitfield(bits(0xC0)));
        EXPECT_EQ(co_await next_message(r), M(M::Interested{}));
        co_await send(w, M::Unchoke{});
        requests = co_await answer_requests(r, w, payload, plen, 4);
        co_await test::drain_until_closed(r);
    });
    EXPECT_TRUE(result) << result.error();
    EXPECT_EQ(result.value(), false);
    std::sort(requests.begin(), requests.end(),
              [](auto& a, auto& b) { return std::pair(a.index, a.begin) < std::pair(b.index, b.begin); });
    EXPECT_EQ(requests, (std::vector<M::Request>{{0, 0, 16384}, {0, 16384, 16384}, {0, 32768, 1000}, {1, 0, 1000}}));
    EXPECT_EQ(test::read_file(st.dir.path() / "data.bin"), payload);
    st.locked([](Torrent& t) {
        EXPECT_EQ(t.status.kind, TorrentStatus::Seeding);
        EXPECT_EQ(t.downloaded, 2 * 16384u + 2000);
        EXPECT_TRUE(t.in_flight.empty());
    });
    EXPECT_TRUE(s.requests.in_progress.empty());
    EXPECT_TRUE(s.requests.awaiting_check.empty());
}

// Offers both pieces of a two-piece torrent, unchokes and waits for the session's first request.
Awaitable<M::Request> unchoke_for_a_request(PeerReader& r, PeerWriter& w) {
    co_await send(w, msg_bitfield(bits(0xC0)));
    co_await send(w, M::Unchoke{});
    for (;;) {
        auto msg = co_await next_message(r);
        if (const auto* req = msg.get_if<M::Request>()) co_return *req;
    }
}

TEST_F(PeerSessionTest, CorruptPieceIsCountedReleasedAndEndsTheSession) {
    SessionTorrent st(engine, 2 * 16384, 16384, {}, false);
    auto result = run_session(rt, st, s, [&](PeerReader& r, PeerWriter& w) -> Awaitable<void> {
        const M::Request req = co_await unchoke_for_a_request(r, w);
        co_await send(w, msg_piece(req.index, req.begin, std::string(req.length, 'x')));
        co_await test::drain_until_closed(r);
    });
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error() == "sent corrupt data for piece 0" || result.error() == "sent corrupt data for piece 1")
        << result.error();
    // Clean-up as the peer task does it.
    test::block_on(rt, [&]() -> Awaitable<void> { co_await s.completion_jobs.wait_all(); });
    st.locked([&](Torrent& t) {
        undo_session_marks(t, s);
        EXPECT_EQ(t.hash_failures, 1u);
        EXPECT_TRUE(t.in_flight.empty());
        EXPECT_EQ(t.availability.counts(), (std::vector<std::uint32_t>{0, 0}));
        EXPECT_EQ(have_count(t.have), 0u);
    });
}

// The frame that makes both sides hold everything comes in one write after corrupt data of a piece
// the torrent got elsewhere meanwhile, and before a frame that keeps that data gathered: the
// session still hands it to the check and takes the result, so the connection ends with its error
// and the failure is counted, instead of ending as done with the data checked by nobody.
TEST_F(PeerSessionTest, CorruptDataGatheredWhenBothSidesHoldEverythingEndsTheConnectionWithItsError) {
    SessionTorrent st(engine, 2 * 16384, 16384, {}, false);
    auto result = run_session(rt, st, s, [&](PeerReader& r, PeerWriter& w) -> Awaitable<void> {
        co_await send(w, msg_bitfield(bits(0x80)));
        co_await send(w, M::Unchoke{});
        for (;;) {
            auto msg = co_await next_message(r);
            if (msg.get_if<M::Request>() != nullptr) break;
        }
        // Both pieces come from elsewhere while ours is asked for: the torrent seeds.
        st.locked([](Torrent& t) {
            mark_piece_had(t, 0);
            mark_piece_had(t, 1);
        });
        for (;;) {
            if ((co_await next_message(r)).get_if<M::NotInterested>() != nullptr) break;
        }
        const std::string frames = encode_message(msg_piece(0, 0, std::string(16384, 'x'))) +
                                   encode_message(M::Have{1}) + encode_message(M::KeepAlive{});
        EXPECT_TRUE(co_await w.write_all(frames));
        co_await test::drain_until_closed(r);
    });
    ASSERT_FALSE(result) << "ended as done";
    EXPECT_EQ(result.error(), "sent corrupt data for piece 0");
    test::block_on(rt, [&]() -> Awaitable<void> { co_await s.completion_jobs.wait_all(); });
    st.locked([&](Torrent& t) {
        undo_session_marks(t, s);
        EXPECT_EQ(t.hash_failures, 1u);
        EXPECT_EQ(t.status.kind, TorrentStatus::Seeding);
    });
}

// A session that ends while it waits for a piece's check (its connection failed meanwhile) gives up
// that take; the check finishing afterwards is still taken by the wait for the rest, so the peer
// task that waits for all its jobs ends and the piece counts.
TEST_F(PeerSessionTest, AJobThatFinishesAfterATakeWasGivenUpIsTakenByTheNext) {
    SessionTorrent st(engine, 2 * 16384, 16384, {}, false);
    std::shared_ptr<const StorageLayout> layout = st.locked([](Torrent& t) { return t.storage; });
    std::atomic<bool> finished = false;
    {
        // The write waits until the take below has given up.
        std::lock_guard writes(st.t->disk_write_mutex);
        std::vector<ReceivedPiece> pieces;
        pieces.push_back(ReceivedPiece{0, st.piece_bytes(0)});
        s.completion_jobs.spawn(st.t, st.mi, layout, std::move(pieces), [&finished] { finished = true; });
        const auto taken = test::block_on(rt, [&]() -> Awaitable<std::optional<CompletionResult>> {
            co_return co_await with_deadline(s.completion_jobs.take(), ScaledClock::now() + 20ms);
        });
        EXPECT_FALSE(taken);
    }
    // The job ends while nobody waits for it.
    ASSERT_TRUE(test::wait_until([&] { return finished.load(); }));
    Task rest = rt.spawn([](CompletionJobs& jobs) -> Awaitable<void> { co_await jobs.wait_all(); }(s.completion_jobs));
    EXPECT_TRUE(test::wait_until([&] { return rest.is_finished(); }, 10s)) << "the finished job was never taken";
    rest.abort();
    EXPECT_EQ(s.completion_jobs.untaken(), 0u);
    EXPECT_TRUE(st.locked([](Torrent& t) { return t.have.get(0); }));
}

// A result taken by try_take() leaves its job's notification behind. A take() after it wakes for
// that notification with nothing to take: it must wait on for a result of its own, not return
// without one.
TEST_F(PeerSessionTest, ATakeWaitsOnPastTheWakeUpOfAResultTakenAlready) {
    SessionTorrent st(engine, 2 * 16384, 16384, {}, false);
    std::shared_ptr<const StorageLayout> layout = st.locked([](Torrent& t) { return t.storage; });
    std::atomic<int> finished = 0;
    auto spawn_job = [&](std::uint64_t piece) {
        std::vector<ReceivedPiece> pieces;
        pieces.push_back(ReceivedPiece{piece, st.piece_bytes(piece)});
        s.completion_jobs.spawn(st.t, st.mi, layout, std::move(pieces), [&finished] { finished.fetch_add(1); });
    };
    spawn_job(0);
    ASSERT_TRUE(test::wait_until([&] { return finished.load() == 1; }));
    std::optional<CompletionResult> first = s.completion_jobs.try_take();
    ASSERT_TRUE(first && *first);
    EXPECT_EQ(**first, std::vector<std::uint64_t>{0});
    {
        // The second job's write waits until the take below has given up.
        std::lock_guard writes(st.t->disk_write_mutex);
        spawn_job(1);
        const auto early = test::block_on(rt, [&]() -> Awaitable<std::optional<CompletionResult>> {
            co_return co_await with_deadline(s.completion_jobs.take(), ScaledClock::now() + 50ms);
        });
        EXPECT_FALSE(early) << "take() returned while its job was still running";
        EXPECT_EQ(finished.load(), 1);
    }
    const CompletionResult second =
        test::block_on(rt, [&]() -> Awaitable<CompletionResult> { co_return co_await s.completion_jobs.take(); });
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(*second, std::vector<std::uint64_t>{1});
    EXPECT_EQ(s.completion_jobs.untaken(), 0u);
}

// The torrent comes to hold everything from elsewhere while a piece from this peer is still being
// checked, so the ticker's pass waits for that check. Frames that come meanwhile are still read and
// answered, and their pass is left to run after that one, not beside it in the same wait; the check
// then ends, and the session with it, as done.
TEST_F(PeerSessionTest, FramesWhileTheTickersPassWaitsForACheckAreAnsweredAndTheirPassWaitsItsTurn) {
    // On disk already, so that requests can be served before the check writes the piece.
    SessionTorrent st(engine, 2 * 16384, 16384, {}, true);
    const std::string payload = st.payload;
    // The checks' writes wait until the script lets them go.
    struct Hold {
        std::promise<void> locked, release;
        std::thread holder;
        bool released = false;
        explicit Hold(std::mutex& m) {
            holder = std::thread([this, &m] {
                std::lock_guard writes(m);
                locked.set_value();
                release.get_future().wait();
            });
            locked.get_future().wait();
        }
        void let_go() {
            if (!std::exchange(released, true)) release.set_value();
        }
        ~Hold() {
            let_go();
            holder.join();
        }
    } hold(st.t->disk_write_mutex);
    auto result = run_session(rt, st, s, [&](PeerReader& r, PeerWriter& w) -> Awaitable<void> {
        const M::Request req = co_await unchoke_for_a_request(r, w);
        co_await send(w, msg_piece(req.index, 0, payload.substr(req.index * 16384, 16384)));
        // Answered once the piece's frame and its pass are done: the piece's check has begun. The
        // script shares the session's strand, so the session now waits for the next frame.
        co_await send(w, M::Interested{});
        while (!(co_await next_message(r)).is<M::Unchoke>()) {
        }
        // The check is past its look at the torrent's pieces, and waits to write.
        const Instant limit = test::real_deadline(10s);
        while (st.locked([](Torrent& t) { return t.disk_writers; }) == 0 && ScaledClock::now() < limit) {
            co_await sleep_for(1ms);
        }
        EXPECT_EQ(st.locked([](Torrent& t) { return t.disk_writers; }), 1u);
        // The news wakes the ticker, whose pass then waits for the check.
        st.locked([](Torrent& t) {
            mark_piece_had(t, 0);
            mark_piece_had(t, 1);
        });
        EXPECT_TRUE(co_await quiet_for(r, 100ms));
        // A frame whose pass would wait beside the ticker's, then one to be answered.
        co_await send(w, M::Have{0});
        co_await send(w, M::Request{0, 0, 16384});
        auto answer = co_await read_message_until(r, 2 * MAX_MESSAGE_LENGTH, test::real_deadline(10s));
        EXPECT_TRUE(answer && *answer && **answer == M(msg_piece(0, 0, payload.substr(0, 16384))))
            << "the request that came while the ticker's pass waited was not answered";
        hold.let_go();
        co_await test::drain_until_closed(r);
    });
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result.value(), false);
    EXPECT_TRUE(s.completion_jobs.empty());
    EXPECT_TRUE(s.requests.awaiting_check.empty());
}

TEST_F(PeerSessionTest, APieceThatArrivesWithTheEndingFrameIsStillWritten) {
    // The last block of a piece and a message that ends the session come in one write: the piece
    // is checked and written all the same.
    SessionTorrent st(engine, 2 * 16384, 16384, {}, false);
    const std::string payload = st.payload;
    std::uint32_t answered = 0;
    auto result = run_session(rt, st, s, [&](PeerReader& r, PeerWriter& w) -> Awaitable<void> {
        const M::Request req = co_await unchoke_for_a_request(r, w);
        answered = req.index;
        const std::string both = encode_message(msg_piece(req.index, 0, payload.substr(req.index * 16384, 16384))) +
                                 encode_message(M::Have{7});
        EXPECT_TRUE(co_await w.write_all(both));
        co_await test::drain_until_closed(r);
    });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "HAVE for piece 7 of 2");
    test::block_on(rt, [&]() -> Awaitable<void> { co_await s.completion_jobs.wait_all(); });
    st.locked([&](Torrent& t) {
        undo_session_marks(t, s);
        EXPECT_TRUE(t.have.get(answered));
        EXPECT_EQ(have_count(t.have), 1u);
        EXPECT_TRUE(t.in_flight.empty());
    });
    EXPECT_EQ(test::read_file(st.dir.path() / "data.bin").substr(answered * 16384, 16384),
              payload.substr(answered * 16384, 16384));
}

TEST_F(PeerSessionTest, UnrequestedDuplicateAndMisplacedBlocksOnlyCount) {
    SessionTorrent st(engine, 3 * 16384 + 100, 3 * 16384 + 100, {}, false);
    const std::string payload = st.payload;
    auto result = run_session(rt, st, s, [&](PeerReader& r, PeerWriter& w) -> Awaitable<void> {
        co_await send(w, msg_bitfield(bits(0x80)));
        co_await send(w, M::Unchoke{});
        std::vector<M::Request> reqs;
        while (reqs.size() < 4) {
            auto msg = co_await next_message(r);
            if (const auto* req = msg.get_if<M::Request>()) reqs.push_back(*req);
        }
        co_await send(w, msg_piece(0, 1, payload.substr(1, 16384)));        // not a block start
        co_await send(w, msg_piece(0, 0, payload.substr(0, 100)));          // wrong length
        co_await send(w, msg_piece(0, 3 * 16384, payload.substr(0, 16384)));  // last block is 100 bytes
        co_await send(w, msg_piece(0, 4 * 16384, "zz"));                    // past the end
        co_await send(w, msg_piece(5, 0, "zz"));                            // not in progress
        co_await send(w, msg_piece(0, 0, payload.substr(0, 16384)));
        co_await send(w, msg_piece(0, 0, std::string(16384, 'x')));  // repeat: dropped, not copied over
        for (std::uint32_t b = 1; b < 4; ++b) {
            const std::uint64_t len = std::min<std::uint64_t>(16384, payload.size() - b * 16384);
            co_await send(w, msg_piece(0, b * 16384, payload.substr(b * 16384, len)));
        }
        co_await test::drain_until_closed(r);
    });
    EXPECT_TRUE(result) << result.error();
    st.locked([&](Torrent& t) {
        EXPECT_EQ(t.hash_failures, 0u);
        EXPECT_TRUE(t.have.get(0));
        // Five dropped blocks, the good first block and its repeat, then the rest of the piece.
        EXPECT_EQ(t.downloaded, 16384u + 100 + 16384 + 2 + 2 + 16384 + payload.size());
        EXPECT_EQ(t.peers.begin()->second.downloaded, t.downloaded);
    });
}

TEST_F(PeerSessionTest, QueueDepthFollowsTheExtensionHandshake) {
    struct Case {
        std::optional<std::int64_t> reqq;
        std::size_t depth;
    };
    for (const Case c : {Case{std::nullopt, 128}, Case{0, 1}, Case{5, 5}, Case{1000, 128}, Case{-3, 128}}) {
        // 200 blocks in 25 pieces of 8 blocks, so that depth and not the torrent is the limit.
        SessionTorrent st(engine, 200 * 16384, 8 * 16384, {}, false);
        PeerSession fresh;
        auto result = run_session(rt, st, fresh, [&](PeerReader& r, PeerWriter& w) -> Awaitable<void> {
            co_await send(w, msg_extended(0, extension_handshake(std::nullopt, c.reqq)));
            co_await send(w, msg_bitfield(bits(0xFF, 0xFF, 0xFF, 0x80)));
            co_await send(w, M::Unchoke{});
            std::size_t requests = 0;
            while (requests < c.depth) {
                if ((co_await next_message(r)).is<M::Request>()) ++requests;
            }
            EXPECT_TRUE(co_await quiet_for(r, 100ms)) << "more than " << c.depth << " requests";
        });
        EXPECT_EQ(result.error(), "early eof");
        std::uint64_t outstanding = 0;
        for (const auto& p : fresh.requests.in_progress) outstanding += p.outstanding;
        EXPECT_EQ(outstanding, c.depth);
    }
}

TEST_F(PeerSessionTest, ChokeReleasesPiecesInProgressAndUnchokeStartsThemAfresh) {
    SessionTorrent st(engine, 4 * 32768, 32768, {}, false);
    auto result = run_session(rt, st, s, [&](PeerReader& r, PeerWriter& w) -> Awaitable<void> {
        co_await send(w, msg_extended(0, extension_handshake(std::nullopt, 3)));
        co_await send(w, msg_bitfield(bits(0xF0)));
        co_await send(w, M::Unchoke{});
        std::vector<M::Request> first;
        while (first.size() < 3) {
            if (auto m = co_await next_message(r); m.is<M::Request>()) first.push_back(*m.get_if<M::Request>());
        }
        EXPECT_EQ(st.locked([](Torrent& t) { return t.in_flight.size(); }), 2u);
        co_await send(w, M::Choke{});
        EXPECT_TRUE(co_await quiet_for(r, 50ms));
        EXPECT_TRUE(st.locked([](Torrent& t) { return t.in_flight.empty(); }));
        co_await send(w, M::Unchoke{});
        std::vector<M::Request> again;
        while (again.size() < 3) {
            if (auto m = co_await next_message(r); m.is<M::Request>()) again.push_back(*m.get_if<M::Request>());
        }
        // Each piece is fetched again from its first block.
        std::map<std::uint32_t, std::uint32_t> first_begin;
        for (const auto& req : again) first_begin.try_emplace(req.index, req.begin);
        for (const auto& [piece, begin] : first_begin) EXPECT_EQ(begin, 0u) << "piece " << piece;
    });
    EXPECT_FALSE(result);
}

// Pieces the torrent gains are announced at once, without a message from the peer: the session's
// own deadline is stretched to minutes here.
TEST_F(PeerSessionTest, NewPiecesAreAnnouncedAtOnceOnceEachLowestFirst) {
    ScaledClock::set_scale(0.01);
    SessionTorrent st(engine, 6 * 16384, 16384, {0}, true);
    auto result = run_session(rt, st, s, [&](PeerReader& r, PeerWriter& w) -> Awaitable<void> {
        EXPECT_TRUE((co_await next_message(r)).is<M::Bitfield>());
        co_await send(w, M::Have{5});
        while (st.locked([](Torrent& t) { return t.availability.count(5) == 0; })) co_await yield_now();
        st.locked([](Torrent& t) {
            mark_piece_had(t, 4);
            mark_piece_had(t, 5);
            mark_piece_had(t, 2);
        });
        // Interest may change in the same pass; only the order of the Have messages matters here.
        auto next_have = [&r]() -> Awaitable<M> {
            for (;;) {
                M m = co_await next_message(r);
                if (m.is<M::Have>()) co_return m;
            }
        };
        EXPECT_EQ(co_await next_have(), M(M::Have{2}));
        EXPECT_EQ(co_await next_have(), M(M::Have{4}));
        st.locked([](Torrent& t) { mark_piece_had(t, 1); });
        // Only the new piece: 2 and 4, which the peer still lacks, are not announced again.
        EXPECT_EQ(co_await next_have(), M(M::Have{1}));
    });
    EXPECT_FALSE(result);
}

TEST_F(PeerSessionTest, InterestFollowsWantedPiecesAndSeeding) {
    ScaledClock::set_scale(test::clock_scale(100.0));
    SessionTorrent st(engine, 3 * 16384, 16384, {0}, true);
    st.locked([](Torrent& t) {
        t.piece_wanted.reset(2);
        refresh_missing(t);
        t.status = derived_status(t);
    });
    auto result = run_session(rt, st, s, [&](PeerReader& r, PeerWriter& w) -> Awaitable<void> {
        EXPECT_TRUE((co_await next_message(r)).is<M::Bitfield>());
        co_await send(w, M::Have{2});
        EXPECT_TRUE(co_await quiet_for(r, 60ms));
        // The file with piece 2 is selected again: the session notices within its next look.
        st.locked([](Torrent& t) {
            t.piece_wanted.set(2);
            refresh_missing(t);
            t.status = derived_status(t);
        });
        EXPECT_EQ(co_await next_message(r), M(M::Interested{}));
        // And deselected: no longer interested.
        st.locked([](Torrent& t) {
            t.piece_wanted.reset(2);
            t.piece_wanted.reset(1);
            refresh_missing(t);
            t.status = derived_status(t);
        });
        EXPECT_EQ(co_await next_message(r), M(M::NotInterested{}));
    });
    EXPECT_FALSE(result);
}

TEST_F(PeerSessionTest, SilenceEndsTheSessionAndKeepAlivesGoOut) {
    // 180 s of allowed silence take 1.8 real seconds; every bound below keeps half a real second.
    ScaledClock::set_scale(test::clock_scale(100.0));
    SessionTorrent st(engine, 2 * 16384, 16384, {}, false);
    const Instant before = ScaledClock::now();
    Instant last_heard;
    auto result = run_session(rt, st, s, [&](PeerReader& r, PeerWriter& w) -> Awaitable<void> {
        // Our keep-alive comes after more than 90 s without a write; with nothing else to send it
        // is the first thing we hear.
        const Instant started = ScaledClock::now();
        auto ka = co_await read_message(r, MAX_MESSAGE_LENGTH);
        EXPECT_TRUE(ka && ka->is<M::KeepAlive>());
        EXPECT_GE(ScaledClock::now() - before, 90s);
        // 120 s of silence from us (well short of the limit), then a keep-alive: still connected.
        co_await sleep_until(started + 120s);
        last_heard = ScaledClock::now();
        co_await send(w, M::KeepAlive{});
        const auto msgs = co_await test::drain_until_closed(r);
        for (const auto& m : msgs) EXPECT_TRUE(m.is<M::KeepAlive>());
    });
    EXPECT_EQ(result.error(), "peer went silent");
    // The limit counts from the keep-alive, which the session heard after we sent it.
    const auto silence = ScaledClock::now() - last_heard;
    EXPECT_GE(silence, 180s);
    EXPECT_LT(silence, 230s);
}

// A peer that asks for blocks and never reads them: once the socket takes nothing more for a
// minute the connection ends, and what waited in our buffers meanwhile stayed within the bound of
// a connection (less than 1.5 MiB of blocks).
TEST_F(PeerSessionTest, APeerThatStopsReadingIsDroppedAndItsQueuedBlocksStayBounded) {
    ScaledClock::set_scale(test::clock_scale(100.0));
    SessionTorrent st(engine, 4 * MAX_SERVED_REQUEST, MAX_SERVED_REQUEST, {0, 1, 2, 3}, true);
    const Instant start = ScaledClock::now();
    auto result = run_session(rt, st, s, [&](PeerReader& r, PeerWriter& w) -> Awaitable<void> {
        EXPECT_TRUE((co_await next_message(r)).is<M::Bitfield>());
        co_await send(w, M::Interested{});
        EXPECT_EQ(co_await next_message(r), M(M::Unchoke{}));
        // 256 MiB asked for, far more than the socket buffers hold; nothing of it is read.
        for (std::uint32_t i = 0; i < 2048; ++i) {
            co_await send(w, M::Request{i % 4, 0, MAX_SERVED_REQUEST});
        }
        // Keep-alives (so that we are not the silent one) until the session hangs up.
        for (;;) {
            co_await sleep_for(10s);
            if (!(co_await send_message(w, M::KeepAlive{}))) break;
        }
    });
    EXPECT_EQ(result.error(), "peer stopped reading");
    EXPECT_GE(ScaledClock::now() - start, 60s);
    EXPECT_GT(s.send_queue_peak, 0u);
    EXPECT_LT(s.send_queue_peak, 1536u * 1024);
    st.locked([](Torrent& t) { EXPECT_LT(t.uploaded, 64u * 1024 * 1024); });
}

TEST_F(PeerSessionTest, ExtensionHandshakeEnablesMetadataAnswers) {
    SessionTorrent st(engine, 2 * 16384, 16384, {}, false);
    const std::string info = st.mi->info_bytes;
    const std::string request = bencode_encode(dict_of({{"msg_type", std::int64_t{0}}, {"piece", std::int64_t{0}}}));
    auto result = run_session(rt, st, s, [&](PeerReader& r, PeerWriter& w) -> Awaitable<void> {
        co_await send(w, msg_extended(1, request));  // no ut_metadata id yet: no answer
        EXPECT_TRUE(co_await quiet_for(r, 50ms));
        co_await send(w, msg_extended(0, extension_handshake(7, 20)));
        co_await send(w, msg_extended(1, request));
        auto answer = co_await next_message(r);
        const auto* ext = answer.get_if<M::Extended>();
        EXPECT_TRUE(ext && ext->id == 7 && ext->payload.ends_with(info));
        co_await send(w, msg_extended(0, "not bencode"));  // ignored
        co_await send(w, msg_extended(9, request));        // not ours: ignored
        EXPECT_TRUE(co_await quiet_for(r, 50ms));
        EXPECT_EQ(s.peer_reqq, 20u);
        co_await send(w, msg_extended(0, extension_handshake(std::nullopt, std::nullopt)));
        co_await send(w, msg_extended(1, request));
        EXPECT_TRUE(co_await quiet_for(r, 50ms));
    });
    EXPECT_FALSE(result);
    EXPECT_FALSE(s.peer_ut_metadata);
    EXPECT_FALSE(s.peer_reqq);
}

TEST_F(PeerSessionTest, RateLimitsNeverStopTheSessionAnswering) {
    // 1 KiB/s both ways: after the first block each further block waits 16 s for its tokens. The
    // 10 s line between "at once" and "after its tokens" is 2 s of real time, which a busy machine keeps.
    ScaledClock::set_scale(test::clock_scale(5.0));
    SessionTorrent st(engine, 4 * 16384, 16384, {0, 1}, true);
    engine.upload_limiter().set_rate(1024);
    engine.download_limiter().set_rate(1024);
    const std::string request = bencode_encode(dict_of({{"msg_type", std::int64_t{0}}, {"piece", std::int64_t{0}}}));
    auto result = run_session(rt, st, s, [&](PeerReader& r, PeerWriter& w) -> Awaitable<void> {
        EXPECT_TRUE((co_await next_message(r)).is<M::Bitfield>());
        co_await send(w, msg_extended(0, extension_handshake(3, std::nullopt)));
        co_await send(w, M::Interested{});
        EXPECT_EQ(co_await next_message(r), M(M::Unchoke{}));
        co_await send(w, M::Request{0, 0, 16384});
        co_await send(w, M::Request{1, 0, 16384});
        co_await send(w, msg_bitfield(bits(0x30)));
        co_await send(w, M::Unchoke{});
        // While tokens are awaited every message is still answered at once.
        int answers = 0, pieces = 0, requests = 0;
        const Instant asked = ScaledClock::now();
        for (int i = 0; i < 3; ++i) {
            co_await send(w, msg_extended(1, request));
            for (;;) {
                auto m = co_await next_message(r);
                pieces += m.is<M::Piece>();
                requests += m.is<M::Request>();
                if (m.is<M::Extended>()) {
                    ++answers;
                    break;
                }
            }
        }
        EXPECT_EQ(answers, 3);
        EXPECT_LT(ScaledClock::now() - asked, 10s);
        // And the waiting blocks and requests go out as their tokens come.
        while (pieces < 2 || requests < 2) {
            auto m = co_await next_message(r);
            pieces += m.is<M::Piece>();
            requests += m.is<M::Request>();
        }
        EXPECT_GT(ScaledClock::now() - asked, 10s);
    });
    EXPECT_FALSE(result);
}

// Requests wait in our queue while the upload limit holds them back. Up to four times what we
// advertise every one is answered; one more ends the connection with a text, never a silent drop.
TEST_F(PeerSessionTest, QueuedRequestsAreAllAnsweredAndAPeerBeyondTheBoundLosesTheConnection) {
    const std::size_t bound = 4 * OUR_REQUEST_QUEUE;
    for (const std::size_t sent : {bound, bound + 8}) {
        SessionTorrent st(engine, 4 * 16384, 16384, {0, 1, 2, 3}, true);
        const std::string payload = st.payload;
        engine.upload_limiter().set_rate(1);
        PeerSession fresh;
        auto result = run_session(rt, st, fresh, [&](PeerReader& r, PeerWriter& w) -> Awaitable<void> {
            EXPECT_TRUE((co_await next_message(r)).is<M::Bitfield>());
            co_await send(w, M::Interested{});
            EXPECT_EQ(co_await next_message(r), M(M::Unchoke{}));
            // One-byte blocks, all different, so that every answer can be told apart.
            for (std::uint32_t i = 0; i < sent; ++i) co_await send(w, M::Request{i % 4, i / 4, 1});
            if (sent > bound) {
                (void)co_await test::drain_until_closed(r);
                co_return;
            }
            engine.upload_limiter().set_rate(0);
            for (std::uint32_t i = 0; i < sent; ++i) {
                const M expected = msg_piece(i % 4, i / 4, payload.substr((i % 4) * 16384 + i / 4, 1));
                const M got = co_await next_message(r);
                if (got != expected) {
                    ADD_FAILURE() << "answer " << i << " is not the block asked for";
                    co_return;
                }
            }
        });
        ASSERT_FALSE(result);
        if (sent > bound) {
            EXPECT_EQ(result.error(), "peer sent more than 8192 requests at once (we take 2048)");
        } else {
            EXPECT_EQ(result.error(), "early eof");
            st.locked([&](Torrent& t) { EXPECT_EQ(t.uploaded, sent); });
        }
    }
}

TEST_F(PeerSessionTest, PiecesHeldInProgressStayBoundedWhenThePeerWithholdsLastBlocks) {
    // Pieces of 4 blocks; the peer answers every block except the last of each piece, so each piece
    // it touched stays in progress with 3 of its 4 blocks held.
    SessionTorrent st(engine, 64 * 4 * 16384, 4 * 16384, {}, false);
    const std::string payload = st.payload;
    auto result = run_session(rt, st, s, [&](PeerReader& r, PeerWriter& w) -> Awaitable<void> {
        co_await send(w, msg_bitfield(std::string(8, '\xFF')));
        co_await send(w, M::Unchoke{});
        for (;;) {
            auto got = co_await read_message_until(r, MAX_MESSAGE_LENGTH, test::real_deadline(200ms));
            if (!got || !*got) break;
            const auto* req = (*got)->get_if<M::Request>();
            if (!req || req->begin == 3 * 16384) continue;
            co_await send(w, msg_piece(req->index, req->begin, payload.substr(req->index * 65536 + req->begin, req->length)));
        }
    });
    EXPECT_FALSE(result);
    // 128 requests would allow 128 such pieces; the session stops at enough pieces to cover them.
    const std::uint64_t bound = max_pieces_in_progress(128, 4 * 16384);
    EXPECT_EQ(bound, 33u);
    EXPECT_EQ(s.requests.in_progress.size(), bound);
    std::uint64_t held = 0;
    for (const auto& p : s.requests.in_progress) {
        EXPECT_EQ(p.data.size(), 3 * 16384u);
        held += p.data.capacity();
    }
    EXPECT_LE(held, bound * (4 * 16384 + 64));
}

}  // namespace
}  // namespace qf

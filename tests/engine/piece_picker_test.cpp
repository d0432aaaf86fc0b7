/*
 * Tests the piece picker and the request filling against a small in-memory torrent record. The
 * Picker fixture builds a Torrent whose pieces are all wanted and none had, each seen by one peer,
 * plus a bitfield for one peer. pick() calls pick_piece_locked, which, as the tests check, also
 * counts the chosen piece in in_flight. fill() writes length-prefixed request messages into a
 * batch, and decode_requests parses them back. scan_every_piece states the pick rule piece by
 * piece, and a seeded random test compares the indexed pick with it while the swarm changes.
 */
#include "engine/piece_picker.hpp"

#include <algorithm>
#include <random>

#include <gtest/gtest.h>

#include "engine/control.hpp"
#include "engine/wire.hpp"
#include "tests/support/engine_support.hpp"

namespace qf {
namespace {

// A record with n wanted pieces, none had, availability given per piece.
struct Picker {
    test::EngineOnRuntime engine;  // its download limiter pays for the requests
    Torrent t;
    PieceBitfield peer;  // the peer's pieces
    RequestQueue q;
    std::optional<std::uint64_t> reqq;  // the peer's "reqq"
    Metainfo mi;

    // A total of zero means n * piece_length, so every piece is full; a larger total, as in the
    // FillRequests test with plen + 1000, makes the last piece a different size.
    Picker(std::uint64_t n, std::uint64_t piece_length = 16384, std::uint64_t total = 0) {
        t.engine = &engine.engine;
        t.piece_count = n;
        t.piece_length = piece_length;
        t.total_length = total ? total : n * piece_length;
        t.piece_wanted = PieceBitfield(n, true);
        t.have = PieceBitfield(n);
        t.availability.reset(n);
        refresh_missing(t);
        // After the reset, each piece starts with an availability of one.
        for (std::uint64_t i = 0; i < n; ++i) t.availability.add(i);
        peer = PieceBitfield(n);
        mi.piece_length = piece_length;
        mi.total_length = t.total_length;
        mi.pieces.resize(n);
    }
    // Each piece's count of peers that have it.
    void availability(const std::vector<std::uint32_t>& counts) {
        // Steps each count one add or remove at a time until it matches; pieces past counts.size()
        // keep their count of one.
        for (std::uint64_t i = 0; i < counts.size(); ++i) {
            while (t.availability.count(i) > counts[i]) t.availability.remove(i);
            while (t.availability.count(i) < counts[i]) t.availability.add(i);
        }
    }
    void had(std::uint64_t i) { mark_piece_had(t, i); }
    // The wanted bit alone is not enough: refresh_missing recomputes the record's derived state
    // from it.
    void unwanted(std::uint64_t i) {
        t.piece_wanted.reset(i);
        refresh_missing(t);
    }
    void peer_has(std::initializer_list<std::uint64_t> pieces) {
        for (auto i : pieces) peer.set(i);
    }
    void peer_has_all() {
        for (std::uint64_t i = 0; i < t.piece_count; ++i) peer.set(i);
    }
    std::optional<std::uint64_t> pick(std::uint64_t start) { return pick_piece_locked(t, peer, q, start); }
    // With reqq unset, queue_depth gives 128 (see QueueDepth).
    Duration fill(std::string& batch) { return fill_requests(q, peer, queue_depth(reqq), t, mi, batch); }
};

// Each message is a 4-byte big-endian length followed by a body of that length; a message that is
// not a Request fails the expectation and is left out.
std::vector<PeerMessage::Request> decode_requests(const std::string& batch) {
    std::vector<PeerMessage::Request> out;
    for (std::size_t at = 0; at < batch.size();) {
        const std::uint32_t len = be_u32(std::string_view(batch).substr(at, 4));
        auto msg = decode_message_body(std::string_view(batch).substr(at + 4, len));
        EXPECT_TRUE(msg && msg->is<PeerMessage::Request>());
        if (msg && msg->is<PeerMessage::Request>()) out.push_back(*msg->get_if<PeerMessage::Request>());
        at += 4 + len;
    }
    return out;
}

// Without a reqq the depth is 128; a reqq of 0 is raised to 1 and one above 128 is capped.
TEST(QueueDepth, FollowsReqqWithinOneTo128) {
    EXPECT_EQ(queue_depth(std::nullopt), 128u);
    EXPECT_EQ(queue_depth(0), 1u);
    EXPECT_EQ(queue_depth(5), 5u);
    EXPECT_EQ(queue_depth(128), 128u);
    EXPECT_EQ(queue_depth(1000), 128u);
}

// The peer holds pieces 1, 3 and 5, with counts 3, 1 and 4, so piece 3 wins from every start.
// Piece 2, with count 0, is rarer, but the peer lacks it.
TEST(PickPiece, RarestThePeerHasWhereverTheScanStarts) {
    for (std::uint64_t start = 0; start < 6; ++start) {
        Picker p(6);
        p.availability({5, 3, 0, 1, 2, 4});
        p.peer_has({1, 3, 5});
        EXPECT_EQ(p.pick(start), 3u) << "start " << start;
        EXPECT_EQ(p.t.in_flight.at(3), 1u);
    }
}

// All counts are one, so the first candidate from the start wins, wrapping around: pick(5) finds 5
// missing at the peer and takes 0.
TEST(PickPiece, EqualAvailabilityTakesTheFirstAfterTheStart) {
    Picker p(6);
    p.peer_has({0, 2, 4});
    EXPECT_EQ(p.pick(1), 2u);
    EXPECT_EQ(p.pick(5), 0u);
    EXPECT_EQ(p.pick(3), 4u);
    EXPECT_EQ(p.pick(3), std::nullopt);  // all three in flight; pieces 1, 3, 5 are still free
}

// Pieces 0 to 2 have count 0 but are had, unwanted or in flight, so piece 4 (count 8) comes before
// piece 3 (count 9).
TEST(PickPiece, SkipsHadUnwantedAndInFlightPieces) {
    Picker p(5);
    p.peer_has_all();
    p.had(0);
    p.unwanted(1);
    p.t.in_flight[2] = 1;
    p.availability({0, 0, 0, 9, 8});
    EXPECT_EQ(p.pick(0), 4u);
    EXPECT_EQ(p.pick(0), 3u);
}

// End game needs no free piece anywhere. Piece 3 is free even though this peer cannot supply it.
TEST(PickPiece, NoEndGameWhileAFreePieceExistsElsewhere) {
    Picker p(4);
    p.t.in_flight = {{0, 1}, {1, 1}, {2, 1}};
    p.peer_has({0, 1, 2});  // piece 3 is free, but this peer lacks it
    EXPECT_EQ(p.pick(0), std::nullopt);
    EXPECT_EQ(p.t.in_flight.size(), 3u);
}

// With piece 3 had, every wanted piece is in flight. Piece 2 is ours, and piece 1 (count 1) beats
// piece 0 (count 2). Once piece 1 is ours too, piece 0 is taken, and then nothing is left.
TEST(PickPiece, EndGameJoinsTheLeastCrowdedPieceNotAlreadyOurs) {
    Picker p(4);
    p.had(3);
    p.t.in_flight = {{0, 2}, {1, 1}, {2, 1}};
    p.peer_has({0, 1, 2});
    p.q.awaiting_check = {2};  // ours already: never picked again
    EXPECT_EQ(p.pick(0), 1u);
    EXPECT_EQ(p.t.in_flight.at(1), 2u);
    p.q.in_progress.emplace_back(1, 16384);
    EXPECT_EQ(p.pick(0), 0u);
    EXPECT_EQ(p.t.in_flight.at(0), 3u);
    p.q.in_progress.emplace_back(0, 16384);
    EXPECT_EQ(p.pick(0), std::nullopt);

    Picker none(2);
    none.peer_has_all();
    none.had(0);
    none.unwanted(1);
    EXPECT_EQ(none.pick(0), std::nullopt);  // nothing wanted and nothing in flight
}

// The rule written out as one scan over every piece from the starting point, without taking the
// piece: the reference for the indexed pick.
std::optional<std::uint64_t> scan_every_piece(const Torrent& t, const PieceBitfield& peer, const RequestQueue& q,
                                              std::uint64_t start) {
    // Taking the start modulo n lets any 64-bit start work; an empty torrent has nothing to pick.
    const std::uint64_t n = t.piece_count;
    if (n == 0) return std::nullopt;
    std::optional<std::uint64_t> best;
    bool free_candidate = false;
    for (std::uint64_t k = 0; k < n; ++k) {
        const std::uint64_t i = (start % n + k) % n;
        // A wanted, unhad piece that is not in flight is free whether or not the peer has it;
        // free_candidate records this so that end game stays off.
        if (!t.piece_wanted.get(i) || t.have.get(i) || t.in_flight.contains(i)) continue;
        free_candidate = true;
        if (!peer.get(i)) continue;
        // The strict < keeps the earliest piece in scan order on ties.
        if (!best || t.availability.count(i) < t.availability.count(*best)) best = i;
    }
    // End game applies only when the peer offers no free piece, no free piece exists at all, and
    // something is in flight.
    if (best || free_candidate || t.in_flight.empty()) return best;
    std::uint32_t best_count = 0;
    // Among in-flight pieces the peer has and that are not in our in_progress, the one with the
    // fewest requesters wins; ties keep the first in in_flight's iteration order.
    for (const auto& entry : t.in_flight) {
        const auto piece = entry.first;
        const auto count = entry.second;
        const bool ours = std::any_of(q.in_progress.begin(), q.in_progress.end(),
                                      [&](const PieceInProgress& p) { return p.piece == piece; });
        if (!peer.get(piece) || ours) continue;
        if (!best || count < best_count) {
            best = piece;
            best_count = count;
        }
    }
    return best;
}

// The fixed seed makes every round reproducible. rng() % 8 leaves only 7 for the default branch,
// so about one step in eight compares. Had pieces and swarm resets are rationed so that rounds do
// not run out of candidates too soon.
TEST(PickPiece, AgreesWithAScanOfEveryPieceWhileTheSwarmChanges) {
    std::mt19937_64 rng(2024);
    for (int round = 0; round < 30; ++round) {
        const std::uint64_t n = 1 + rng() % 300;
        Picker p(n);
        for (int step = 0; step < 600; ++step) {
            const std::uint64_t i = rng() % n;
            switch (rng() % 8) {
                case 0: p.t.availability.add(i); break;
                case 1: p.t.availability.remove(i); break;
                case 2: p.peer_has({i}); break;
                case 3: if (rng() % 4 == 0) p.had(i); break;
                case 4:  // a file selection change: the wanted set is replaced whole
                    if (rng() % 2) p.t.piece_wanted.reset(i); else p.t.piece_wanted.set(i);
                    refresh_missing(p.t);
                    break;
                case 5: release_in_flight(p.t.in_flight, i); break;
                case 6: if (rng() % 8 == 0) reset_swarm_state(p.t); break;
                default: {
                    const std::uint64_t start = rng();
                    const auto expected = scan_every_piece(p.t, p.peer, p.q, start);
                    // pick() changes in_flight, so the reference answer must be computed first.
                    ASSERT_EQ(p.pick(start), expected) << "round " << round << " step " << step;
                    // Sometimes adopting the pick into in_progress exercises the end game's skip
                    // of our own pieces.
                    if (expected && rng() % 3 == 0) p.q.in_progress.emplace_back(*expected, 16384);
                }
            }
        }
    }
}

// plen is 33768, so piece 0 takes three blocks (16384, 16384, 1000), and piece 1 is 1000 bytes
// long. outstanding counts the blocks requested and not yet received.
TEST(FillRequests, BlocksOfEachPieceInOrderWithAShortLastBlock) {
    // Pieces of 16384 * 2 + 1000 bytes and a last piece of 1000 bytes.
    const std::uint64_t plen = 2 * 16384 + 1000;
    Picker p(2, plen, plen + 1000);
    p.peer_has_all();
    p.availability({2, 1});  // the last piece is rarer, so it comes first
    std::string batch;
    EXPECT_EQ(p.fill(batch), Duration::zero());
    EXPECT_EQ(decode_requests(batch),
              (std::vector<PeerMessage::Request>{{1, 0, 1000}, {0, 0, 16384}, {0, 16384, 16384}, {0, 32768, 1000}}));
    ASSERT_EQ(p.q.in_progress.size(), 2u);
    EXPECT_EQ(p.q.in_progress[0].outstanding, 1u);
    EXPECT_EQ(p.q.in_progress[1].outstanding, 3u);
    EXPECT_TRUE(p.q.in_progress[0].data.empty()) << "no buffer before the first block arrives";
}

// With 4 blocks per piece and a depth of 6, the first batch is all four blocks of piece a and the
// first two of b, so first[4] is b's first block.
TEST(FillRequests, TopsUpOlderPiecesFirstAndDropsPiecesHadMeanwhile) {
    Picker p(8, 4 * 16384);
    p.peer_has_all();
    p.reqq = 6;
    std::string batch;
    (void)p.fill(batch);
    auto first = decode_requests(batch);
    ASSERT_EQ(first.size(), 6u);
    const std::uint32_t a = first[0].index, b = first[4].index;
    // Two blocks of the first piece arrive: the second piece's remaining blocks go out before any
    // new piece is started.
    p.q.in_progress[0].outstanding -= 2;
    batch.clear();
    (void)p.fill(batch);
    EXPECT_EQ(decode_requests(batch), (std::vector<PeerMessage::Request>{{b, 2 * 16384, 16384}, {b, 3 * 16384, 16384}}));
    // The first piece was had through another peer: dropped, and its place is taken by a new piece.
    p.had(a);
    batch.clear();
    (void)p.fill(batch);
    ASSERT_EQ(p.q.in_progress.size(), 2u);
    EXPECT_EQ(p.q.in_progress[0].piece, b);
    EXPECT_EQ(decode_requests(batch).size(), 2u);
}

// 128 requests over 4-block pieces start 32 pieces. Afterwards 96 slots are free, yet only one
// more piece (4 requests) starts, because the count stops at max_pieces_in_progress(128, 65536),
// which is 33 here.
TEST(FillRequests, PiecesInProgressAreCappedToWhatTheQueueNeeds) {
    Picker p(100, 4 * 16384);
    p.peer_has_all();
    std::string batch;
    (void)p.fill(batch);
    EXPECT_EQ(decode_requests(batch).size(), 128u);
    EXPECT_EQ(p.q.in_progress.size(), 32u);
    // Every piece fully requested and one block of each still missing: 32 outstanding, yet only one
    // more piece may start.
    for (auto& pp : p.q.in_progress) pp.outstanding = 1;
    batch.clear();
    (void)p.fill(batch);
    EXPECT_EQ(decode_requests(batch).size(), 4u);
    EXPECT_EQ(p.q.in_progress.size(), max_pieces_in_progress(128, 4 * 16384));
}

}  // namespace
}  // namespace qf

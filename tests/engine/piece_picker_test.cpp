#include "src/piece_picker.hpp"

#include <gtest/gtest.h>

#include "src/wire.hpp"

namespace qf {
namespace {

// A record with n wanted pieces, none had, availability given per piece.
struct Picker {
    Torrent t;
    PeerSession s;
    Metainfo mi;

    Picker(std::uint64_t n, std::uint64_t piece_length = 16384, std::uint64_t total = 0) {
        t.piece_count = n;
        t.piece_wanted.assign(n, true);
        t.have = PieceBitfield::zeroed(n);
        t.availability.assign(n, 1);
        s.peer_have = PieceBitfield::zeroed(n);
        mi.piece_length = piece_length;
        mi.total_length = total ? total : n * piece_length;
        mi.pieces.resize(n);
    }
    void peer_has(std::initializer_list<std::uint64_t> pieces) {
        for (auto i : pieces) s.peer_have->set(i);
    }
    void peer_has_all() {
        for (std::uint64_t i = 0; i < t.piece_count; ++i) s.peer_have->set(i);
    }
    std::optional<std::uint64_t> pick(std::uint64_t start) { return pick_piece_locked(t, s, start); }
};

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

TEST(QueueDepth, FollowsReqqWithinOneTo128) {
    EXPECT_EQ(queue_depth(std::nullopt), 128u);
    EXPECT_EQ(queue_depth(0), 1u);
    EXPECT_EQ(queue_depth(5), 5u);
    EXPECT_EQ(queue_depth(128), 128u);
    EXPECT_EQ(queue_depth(1000), 128u);
}

TEST(PickPiece, RarestThePeerHasWhereverTheScanStarts) {
    for (std::uint64_t start = 0; start < 6; ++start) {
        Picker p(6);
        p.t.availability = {5, 3, 0, 1, 2, 4};
        p.peer_has({1, 3, 5});
        EXPECT_EQ(p.pick(start), 3u) << "start " << start;
        EXPECT_EQ(p.t.in_flight.at(3), 1u);
    }
}

TEST(PickPiece, EqualAvailabilityTakesTheFirstAfterTheStart) {
    Picker p(6);
    p.peer_has({0, 2, 4});
    EXPECT_EQ(p.pick(1), 2u);
    EXPECT_EQ(p.pick(5), 0u);
    EXPECT_EQ(p.pick(3), 4u);
    EXPECT_EQ(p.pick(3), std::nullopt);  // all three in flight; pieces 1, 3, 5 are still free
}

TEST(PickPiece, SkipsHadUnwantedAndInFlightPieces) {
    Picker p(5);
    p.peer_has_all();
    p.t.have.set(0);
    p.t.piece_wanted[1] = false;
    p.t.in_flight[2] = 1;
    p.t.availability = {0, 0, 0, 9, 8};
    EXPECT_EQ(p.pick(0), 4u);
    EXPECT_EQ(p.pick(0), 3u);
}

TEST(PickPiece, NoEndGameWhileAFreePieceExistsElsewhere) {
    Picker p(4);
    p.t.in_flight = {{0, 1}, {1, 1}, {2, 1}};
    p.peer_has({0, 1, 2});  // piece 3 is free, but this peer lacks it
    EXPECT_EQ(p.pick(0), std::nullopt);
    EXPECT_EQ(p.t.in_flight.size(), 3u);
}

TEST(PickPiece, EndGameJoinsTheLeastCrowdedPieceNotAlreadyOurs) {
    Picker p(4);
    p.t.have.set(3);
    p.t.in_flight = {{0, 2}, {1, 1}, {2, 1}};
    p.peer_has({0, 1, 2});
    p.s.awaiting_check = {2};  // ours already: never picked again
    EXPECT_EQ(p.pick(0), 1u);
    EXPECT_EQ(p.t.in_flight.at(1), 2u);
    p.s.in_progress.emplace_back(1, 16384);
    EXPECT_EQ(p.pick(0), 0u);
    EXPECT_EQ(p.t.in_flight.at(0), 3u);
    p.s.in_progress.emplace_back(0, 16384);
    EXPECT_EQ(p.pick(0), std::nullopt);

    Picker none(2);
    none.peer_has_all();
    none.t.have.set(0);
    none.t.piece_wanted[1] = false;
    EXPECT_EQ(none.pick(0), std::nullopt);  // nothing wanted and nothing in flight
}

TEST(FillRequests, BlocksOfEachPieceInOrderWithAShortLastBlock) {
    // Pieces of 16384 * 2 + 1000 bytes and a last piece of 1000 bytes.
    const std::uint64_t plen = 2 * 16384 + 1000;
    Picker p(2, plen, plen + 1000);
    p.peer_has_all();
    p.t.availability = {2, 1};  // the last piece is rarer, so it comes first
    std::string batch;
    EXPECT_EQ(fill_requests(p.s, p.t, p.mi, batch), Duration::zero());
    EXPECT_EQ(decode_requests(batch),
              (std::vector<PeerMessage::Request>{{1, 0, 1000}, {0, 0, 16384}, {0, 16384, 16384}, {0, 32768, 1000}}));
    ASSERT_EQ(p.s.in_progress.size(), 2u);
    EXPECT_EQ(p.s.in_progress[0].outstanding, 1u);
    EXPECT_EQ(p.s.in_progress[1].outstanding, 3u);
    EXPECT_TRUE(p.s.in_progress[0].data.empty()) << "no buffer before the first block arrives";
}

TEST(FillRequests, TopsUpOlderPiecesFirstAndDropsPiecesHadMeanwhile) {
    Picker p(8, 4 * 16384);
    p.peer_has_all();
    p.s.peer_reqq = 6;
    std::string batch;
    (void)fill_requests(p.s, p.t, p.mi, batch);
    auto first = decode_requests(batch);
    ASSERT_EQ(first.size(), 6u);
    const std::uint32_t a = first[0].index, b = first[4].index;
    // Two blocks of the first piece arrive: the second piece's remaining blocks go out before any
    // new piece is started.
    p.s.in_progress[0].outstanding -= 2;
    batch.clear();
    (void)fill_requests(p.s, p.t, p.mi, batch);
    EXPECT_EQ(decode_requests(batch), (std::vector<PeerMessage::Request>{{b, 2 * 16384, 16384}, {b, 3 * 16384, 16384}}));
    // The first piece was had through another peer: dropped, and its place is taken by a new piece.
    p.t.have.set(a);
    p.t.in_flight.erase(a);
    batch.clear();
    (void)fill_requests(p.s, p.t, p.mi, batch);
    ASSERT_EQ(p.s.in_progress.size(), 2u);
    EXPECT_EQ(p.s.in_progress[0].piece, b);
    EXPECT_EQ(decode_requests(batch).size(), 2u);
}

TEST(FillRequests, PiecesInProgressAreCappedToWhatTheQueueNeeds) {
    Picker p(100, 4 * 16384);
    p.peer_has_all();
    std::string batch;
    (void)fill_requests(p.s, p.t, p.mi, batch);
    EXPECT_EQ(decode_requests(batch).size(), 128u);
    EXPECT_EQ(p.s.in_progress.size(), 32u);
    // Every piece fully requested and one block of each still missing: 32 outstanding, yet only one
    // more piece may start.
    for (auto& pp : p.s.in_progress) pp.outstanding = 1;
    batch.clear();
    (void)fill_requests(p.s, p.t, p.mi, batch);
    EXPECT_EQ(decode_requests(batch).size(), 4u);
    EXPECT_EQ(p.s.in_progress.size(), max_pieces_in_progress(128, 4 * 16384));
}

}  // namespace
}  // namespace qf

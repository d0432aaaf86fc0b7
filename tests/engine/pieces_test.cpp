/*
 * Tests PieceBitfield and the arithmetic of piece and block sizes. The bitfield is checked for bit
 * order on the wire, round trips through bytes, bounds, spare bits, and range counts and set
 * operations against bit-by-bit answers built from seeded random fields. wanted_bytes is compared
 * with a plain sum of piece_size over the wanted pieces.
 */
#include "engine/pieces.hpp"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qf {
namespace {

// set and reset return whether the bit changed, so setting bit 0 a second time gives false.
TEST(PieceBitfield, WireBitOrderBoundsAndCounts) {
    PieceBitfield b(70);
    EXPECT_TRUE(b.set(0));
    EXPECT_FALSE(b.set(0));
    EXPECT_TRUE(b.set(9));
    EXPECT_TRUE(b.set(69));
    EXPECT_FALSE(b.set(70));  // beyond the end: never set, reads false
    EXPECT_FALSE(b.get(70));
    EXPECT_EQ(b.count(), 3u);
    const std::string wire = b.to_bytes();
    ASSERT_EQ(wire.size(), 9u);
    // Bit 0 is the high bit of byte 0 and bit 9 is 0x40 of byte 1; bit 69 is bit 5 from the top of
    // byte 8, which is 0x04.
    EXPECT_EQ(static_cast<unsigned char>(wire[0]), 0x80);
    EXPECT_EQ(static_cast<unsigned char>(wire[1]), 0x40);
    EXPECT_EQ(static_cast<unsigned char>(wire[8]), 0x04);
    EXPECT_EQ(PieceBitfield::from_bytes(wire, 70), b);
    EXPECT_TRUE(b.reset(9));
    EXPECT_FALSE(b.reset(9));
    EXPECT_EQ(b.count(), 2u);

    EXPECT_EQ(PieceBitfield(0).to_bytes().size(), 0u);
    EXPECT_EQ(PieceBitfield(8).to_bytes().size(), 1u);
    // An empty bitfield counts as all set.
    EXPECT_TRUE(PieceBitfield(0).all());
    PieceBitfield full(130, true);
    EXPECT_EQ(full.count(), 130u);
    EXPECT_TRUE(full.all());
    // 130 bits leave bits 128 and 129 in the last byte, which makes 0xc0.
    EXPECT_EQ(full.to_bytes().back(), '\xc0');  // spare bits clear
}

// 65 bits from nine 0xff bytes keep 65, and extra bytes past 64 bits are ignored. Bytes missing
// for 70 bits read as clear. Eight zero bytes then 0xff for 66 bits leave only bits 64 and 65.
TEST(PieceBitfield, FromBytesDropsSpareBitsAndReadsMissingBytesAsClear) {
    struct Case {
        std::string bytes;
        std::uint64_t size;
        std::uint64_t count;
    };
    // Short byte counts are in HaveCount (control_test.cpp); these cross a word.
    const std::vector<Case> cases = {
        {std::string(9, '\xff'), 65, 65}, {std::string(20, '\xff'), 64, 64}, {"\x80", 70, 1},
        {std::string(8, '\0') + "\xff", 66, 2},
    };
    for (const auto& c : cases) {
        const auto b = PieceBitfield::from_bytes(c.bytes, c.size);
        EXPECT_EQ(b.count(), c.count) << c.size;
        EXPECT_EQ(b.size(), c.size);
        std::uint64_t seen = 0;
        b.for_each([&](std::uint64_t i) {
            EXPECT_LT(i, c.size);
            ++seen;
        });
        EXPECT_EQ(seen, c.count);
    }
}

TEST(PieceBitfield, RangeCountsAndSetOperationsAgreeWithBitByBit) {
    std::mt19937_64 rng(12);
    for (const std::uint64_t n : {1u, 63u, 64u, 65u, 128u, 200u}) {
        PieceBitfield a(n), b(n), c(n);
        for (std::uint64_t i = 0; i < n; ++i) {
            if (rng() % 3 == 0) a.set(i);
            if (rng() % 2 == 0) b.set(i);
            if (rng() % 4 != 0) c.set(i);
        }
        for (std::uint64_t from = 0; from <= n; from += 7) {
            for (std::uint64_t to = from; to <= n + 3; to += 5) {
                std::uint64_t expected = 0;
                // A range end past n is clamped to n.
                for (std::uint64_t i = from; i < std::min(to, n); ++i) expected += a.get(i) ? 1 : 0;
                EXPECT_EQ(a.count(from, to), expected) << n << " " << from << " " << to;
            }
        }
        bool and_not = false, wanted_missing = false;
        std::vector<std::uint64_t> added;
        for (std::uint64_t i = 0; i < n; ++i) {
            and_not |= a.get(i) && !b.get(i);
            wanted_missing |= a.get(i) && c.get(i) && !b.get(i);
            if (a.get(i) && !b.get(i)) added.push_back(i);
        }
        // any_and_not asks whether a has a bit b lacks; any_wanted_missing also requires c.
        // for_each_added visits those bits in ascending order.
        EXPECT_EQ(any_and_not(a, b), and_not);
        EXPECT_EQ(any_wanted_missing(a, c, b), wanted_missing);
        std::vector<std::uint64_t> seen;
        for_each_added(a, b, [&](std::uint64_t i) { seen.push_back(i); });
        EXPECT_EQ(seen, added);
    }
}

TEST(PieceArithmetic, SizesOfPiecesAndBlocks) {
    // piece_size(total, plen, count, i): pieces of 10 bytes out of 25 give 10, 10, 5. An index at
    // or past count, a zero piece length, or a piece past the bytes gives 0, and so do the extreme
    // values below.
    EXPECT_EQ(piece_size(25, 10, 3, 0), 10u);
    EXPECT_EQ(piece_size(25, 10, 3, 2), 5u);
    EXPECT_EQ(piece_size(25, 10, 3, 3), 0u);
    EXPECT_EQ(piece_size(25, 0, 3, 0), 0u);
    EXPECT_EQ(piece_size(20, 10, 5, 2), 0u);  // a count past the bytes: the extra pieces are empty
    EXPECT_EQ(piece_size(~std::uint64_t{0}, std::uint64_t{1} << 40, ~std::uint64_t{0}, ~std::uint64_t{0} - 1), 0u);
    // 2 * BLOCK_SIZE + 1000 bytes split into three blocks, the last one 1000 bytes; block 3 has
    // length 0.
    const std::uint64_t size = 2 * BLOCK_SIZE + 1000;
    EXPECT_EQ(block_count(size), 3u);
    EXPECT_EQ(block_length(size, 0), BLOCK_SIZE);
    EXPECT_EQ(block_length(size, 2), 1000u);
    EXPECT_EQ(block_length(size, 3), 0u);
    EXPECT_EQ(block_count(0), 0u);
}

TEST(WantedBytes, AgreesWithASumOverPieces) {
    std::mt19937_64 rng(5);
    for (int round = 0; round < 200; ++round) {
        const std::uint64_t plen = 1 + rng() % 40;
        const std::uint64_t total = rng() % 3000;
        const std::uint64_t real = (total + plen - 1) / plen;
        // Counts and set sizes around the real count, as records in odd states may hold.
        const std::uint64_t count = real + rng() % 3 - (real > 0 && rng() % 2 ? 1 : 0);
        // Bitfields may be up to two bits longer than the count, so the expected sum stops at
        // min(count, wanted.size()).
        PieceBitfield wanted(count + rng() % 3), have(count + rng() % 3);
        // Every third round every piece is wanted, as for most torrents.
        for (std::uint64_t i = 0; i < wanted.size(); ++i) {
            if (round % 3 == 0 || rng() % 4 != 0) wanted.set(i);
        }
        for (std::uint64_t i = 0; i < have.size(); ++i) {
            if (rng() % 2) have.set(i);
        }
        WantedBytes expected;
        for (std::uint64_t i = 0; i < std::min(count, wanted.size()); ++i) {
            if (!wanted.get(i)) continue;
            expected.wanted += piece_size(total, plen, count, i);
            if (have.get(i)) expected.had += piece_size(total, plen, count, i);
        }
        const WantedBytes got = wanted_bytes(total, plen, count, wanted, have);
        EXPECT_EQ(got.wanted, expected.wanted) << round;
        EXPECT_EQ(got.had, expected.had) << round;
    }
}

}  // namespace
}  // namespace qf

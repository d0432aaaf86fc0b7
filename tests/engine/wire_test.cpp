/*
 * Tests the peer wire codec. Every PeerMessage kind is checked against its exact frame: a 4-byte
 * big-endian length, then a one-byte id and the payload. Further tests cover the frame and
 * big-endian helpers, the error text for each malformed body and the inclusive length limit.
 * random_u64 must spread across draws and threads. round_trip_cases feeds both the encode check
 * and the decode check.
 */
#include "engine/wire.hpp"

#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace qf {
namespace {

using namespace std::string_literals;
using M = PeerMessage;

// name labels the row in failure output; frame holds the whole bytes, length prefix included.
struct Case {
    const char* name;
    PeerMessage msg;
    std::string frame;
};

// Every kind of message with its frame on the wire.
std::vector<Case> round_trip_cases() {
    // The ""s literals keep embedded zero bytes. For example, request {1, 16384, 16384} has a
    // 13-byte body: id 6, then three big-endian 32-bit fields, so the prefix ends in 0x0D and
    // 16384 appears as 00 00 40 00. Keep-alive has length zero and no id byte.
    return {
        {"keep-alive", M::KeepAlive{}, "\0\0\0\0"s},
        {"choke", M::Choke{}, "\0\0\0\1\0"s},
        {"unchoke", M::Unchoke{}, "\0\0\0\1\1"s},
        {"interested", M::Interested{}, "\0\0\0\1\2"s},
        {"not interested", M::NotInterested{}, "\0\0\0\1\3"s},
        {"have", M::Have{0x01020304}, "\0\0\0\5\4\1\2\3\4"s},
        {"bitfield", M::Bitfield{"\xff\x80"s}, "\0\0\0\3\5\xff\x80"s},
        {"empty bitfield", M::Bitfield{""}, "\0\0\0\1\5"s},
        {"request", M::Request{1, 16384, 16384},
         "\x00\x00\x00\x0D\x06\x00\x00\x00\x01\x00\x00\x40\x00\x00\x00\x40\x00"s},
        {"piece", M::Piece{7, 32768, "abc"}, "\0\0\0\x0c\7\0\0\0\7\0\0\x80\0abc"s},
        {"piece without data", M::Piece{0xffffffff, 0, ""}, "\0\0\0\x09\7\xff\xff\xff\xff\0\0\0\0"s},
        {"cancel", M::Cancel{2, 0, 16384}, "\0\0\0\x0d\x08\0\0\0\2\0\0\0\0\0\0\x40\0"s},
        {"extended", M::Extended{0, "d1:md11:ut_metadatai1eee"},
         "\0\0\0\x1a\x14\0d1:md11:ut_metadatai1eee"s},
        {"extended without payload", M::Extended{3, ""}, "\0\0\0\2\x14\3"s},
        {"unknown id 9", M::Unknown{9, "\1\2"s}, "\0\0\0\3\x09\1\2"s},
        {"unknown id 255", M::Unknown{255, ""}, "\0\0\0\1\xff"s},
    };
}

TEST(WireCodec, EveryKindEncodesToItsFrameAndDecodesBack) {
    for (const auto& c : round_trip_cases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(encode_message(c.msg), c.frame);
        // Guards be_u32 and the substr below against a frame shorter than its prefix.
        ASSERT_GE(c.frame.size(), 4u);
        EXPECT_EQ(be_u32(c.frame), c.frame.size() - 4);
        // decode_message_body takes only the body, from the id byte on, without the length prefix.
        auto decoded = decode_message_body(std::string_view(c.frame).substr(4));
        ASSERT_TRUE(decoded.ok()) << decoded.error();
        EXPECT_EQ(*decoded, c.msg);
    }
}

TEST(WireCodec, FrameWritesLengthIdAndPartsInOrder) {
    // The length counts the id plus every part, so the second case gives 1 + 2 + 0 + 1 = 4.
    EXPECT_EQ(frame(6, {}), "\0\0\0\1\6"s);
    EXPECT_EQ(frame(200, {"ab", "", "c"}), "\0\0\0\4\xc8" "abc"s);
    // be_u32 reads only the first four bytes; the trailing zero byte is ignored.
    EXPECT_EQ(be_u32("\xfe\xdc\xba\x98\x00"s), 0xfedcba98u);
    EXPECT_EQ(be_u32_bytes(0xfedcba98u), "\xfe\xdc\xba\x98"s);
}

TEST(WireCodec, MalformedBodiesGiveTheirTexts) {
    // Have needs exactly 4 payload bytes and Request/Cancel exactly 12, so both shorter and longer
    // bodies fail. Piece fails below its 8-byte header, and an extended body fails without its
    // extension id byte.
    const struct {
        std::string body;
        const char* text;
    } cases[] = {
        {"\0\7"s, "Malformed Choke message (1 byte payload)"},
        {"\1\0\0"s, "Malformed Unchoke message (2 byte payload)"},
        {"\2\0"s, "Malformed Interested message (1 byte payload)"},
        {"\3\0"s, "Malformed NotInterested message (1 byte payload)"},
        {"\4\0\0\0"s, "Malformed Have message (3 byte payload)"},
        {"\4\0\0\0\0\0"s, "Malformed Have message (5 byte payload)"},
        {"\6" + std::string(13, '\0'), "Malformed Request/Cancel message (13 byte payload)"},
        {"\6"s, "Malformed Request/Cancel message (0 byte payload)"},
        {"\x08" + std::string(11, '\0'), "Malformed Request/Cancel message (11 byte payload)"},
        {"\7" + std::string(7, '\0'), "Malformed Piece message"},
        {"\7"s, "Malformed Piece message"},
        {"\x14"s, "Empty extension message"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = decode_message_body(c.body);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.text);
    }
}

TEST(WireCodec, LengthLimitAllowsExactlyTheMaximum) {
    // The limit is inclusive: a length equal to it passes and one more fails, with both numbers in
    // the text.
    EXPECT_TRUE(check_message_length(MAX_MESSAGE_LENGTH, MAX_MESSAGE_LENGTH).ok());
    EXPECT_TRUE(check_message_length(0, MAX_MESSAGE_LENGTH).ok());
    auto over = check_message_length(MAX_MESSAGE_LENGTH + 1, MAX_MESSAGE_LENGTH);
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error(), "message length 1048577 exceeds limit 1048576");
    // The largest 32-bit length must be reported in full in the error text.
    auto huge = check_message_length(0xffffffffu, MAX_MESSAGE_LENGTH);
    ASSERT_FALSE(huge.ok());
    EXPECT_EQ(huge.error(), "message length 4294967295 exceeds limit 1048576");
}

// A generator seeded by mistake with a constant, or per thread from the thread's id or the time,
// shows up as repeated values or as two threads drawing the same sequence.
TEST(RandomU64, ValuesDifferAcrossDrawsAndThreadsAndCoverAllBits) {
    std::vector<std::uint64_t> a, b;
    std::thread ta([&] {
        for (int i = 0; i < 500; ++i) a.push_back(random_u64());
    });
    std::thread tb([&] {
        for (int i = 0; i < 500; ++i) b.push_back(random_u64());
    });
    ta.join();
    tb.join();
    std::set<std::uint64_t> seen(a.begin(), a.end());
    seen.insert(b.begin(), b.end());
    // All 1000 draws from both threads must be distinct; a repeat within or across threads shrinks
    // the set.
    EXPECT_EQ(seen.size(), 1000u);
    // any gathers bits set in some value and all gathers bits set in every value, so each of the
    // 64 bits must appear both set and clear.
    std::uint64_t any = 0, all = ~std::uint64_t{0};
    for (auto v : seen) {
        any |= v;
        all &= v;
    }
    EXPECT_EQ(any, ~std::uint64_t{0});
    EXPECT_EQ(all, 0u);
}

}  // namespace
}  // namespace qf

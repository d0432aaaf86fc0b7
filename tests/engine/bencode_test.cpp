#include "engine/bencode.hpp"

#include <gtest/gtest.h>

#include "support/bencode_values.hpp"

namespace qf {
namespace {

using test::bdict;
using test::bint;
using test::blist;
using test::bstr;

const std::string REPLACEMENT = "\xEF\xBF\xBD";

std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    out.reserve(s.size() * n);
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

struct DecodeCase {
    std::string input;
    BencodeValue value;
    std::size_t consumed;
};

TEST(Bencode, DecodesValuesAndReportsConsumedBytes) {
    const std::vector<DecodeCase> cases = {
        {"i0e", bint(0), 3},
        {"i-5e", bint(-5), 4},
        {"i9223372036854775807e", bint(INT64_MAX), 21},
        {"i-9223372036854775808e", bint(INT64_MIN), 22},
        {"i1eXYZ", bint(1), 3},
        {"0:", bstr(""), 2},
        {"03:abc", bstr("abc"), 6},
        {std::string("4:a\0\xFF" "bzz", 8), bstr(std::string("a\0\xFF" "b", 4)), 6},
        {"le", blist({}), 2},
        {"li1e3:fooe", blist({bint(1), bstr("foo")}), 10},
        {"de", bdict({}), 2},
        {"d1:bi1e1:ai2ee", bdict({{"a", bint(2)}, {"b", bint(1)}}), 14},
        {"d1:ai1e1:ai2ee", bdict({{"a", bint(2)}}), 14},
        {"d1:\xFFi1ee", bdict({{REPLACEMENT, bint(1)}}), 8},
        {"d4:listli1eee", bdict({{"list", blist({bint(1)})}}), 13},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.input));
        const auto r = bencode_decode(c.input);
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(r->value, c.value);
        EXPECT_EQ(r->consumed, c.consumed);
        // The checking-only pass agrees on where the value ends.
        const auto m = bencode_measure(c.input);
        ASSERT_TRUE(m.ok()) << m.error();
        EXPECT_EQ(*m, c.consumed);
    }
}

struct ErrorCase {
    std::string input;
    std::string error;
};

TEST(Bencode, RefusesMalformedInputWithExactTexts) {
    const std::vector<ErrorCase> cases = {
        {"", "Unexpected end of input"},
        {"x", "Invalid bencode prefix: 120"},
        {"\xFF", "Invalid bencode prefix: 255"},
        {"i5", "Unterminated integer"},
        {"i00e", "Invalid integer '00'"},
        {"i03e", "Invalid integer '03'"},
        {"i-03e", "Invalid integer '-03'"},
        {"i-0e", "Invalid integer '-0'"},
        {"ie", "Invalid integer ''"},
        {"i-e", "Invalid integer '-'"},
        {"i+5e", "Invalid integer '+5'"},
        {"i 5e", "Invalid integer ' 5'"},
        {"i5 e", "Invalid integer '5 '"},
        {"i1.5e", "Invalid integer '1.5'"},
        {"i9223372036854775808e", "number too large to fit in target type"},
        {"i-9223372036854775809e", "number too small to fit in target type"},
        {"i99999999999999999999999e", "number too large to fit in target type"},
        {"i1\xFF" "e", "invalid utf-8 sequence of 1 bytes from index 1"},
        {"i1\xE2\x82xe", "invalid utf-8 sequence of 2 bytes from index 1"},
        // The body ends inside a sequence (the 'e' is not a continuation byte, but the body stops before it).
        {"i12\xF0\x9F\x98" "e", "incomplete utf-8 byte sequence from index 2"},
        {"4:abc", "String length 4 exceeds input"},
        {"3abc", "Missing colon in string length"},
        {"3x:abc", "Invalid string length"},
        {"18446744073709551615:a", "String length 18446744073709551615 exceeds input"},
        {"18446744073709551616:a", "number too large to fit in target type"},
        {"l", "Unterminated list"},
        {"li1e", "Unterminated list"},
        {"lx", "Invalid bencode prefix: 120"},
        {"d", "Unterminated dict"},
        {"d3:foo", "Unexpected end of input"},
        {"d3:fooi1e", "Unterminated dict"},
        {"di1ei2ee", "Dict key must be byte string"},
        // A container in key position is read to its end, with its own errors, first.
        {"dli1eei2ee", "Dict key must be byte string"},
        {"dli1e", "Unterminated list"},
        {"d1:a", "Unexpected end of input"},
        {"l5:abce", "String length 5 exceeds input"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.input));
        const auto r = bencode_decode(c.input);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.error);
        const auto m = bencode_measure(c.input);
        ASSERT_FALSE(m.ok());
        EXPECT_EQ(m.error(), c.error);
    }
}

TEST(Bencode, NestingStopsAfterSixtyFiveLevels) {
    const std::string ok = repeat("l", 65) + repeat("e", 65);
    const auto r = bencode_decode(ok);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->consumed, 130u);
    EXPECT_EQ(bencode_encode(r->value), ok);

    for (const std::string& deep : {repeat("l", 66) + repeat("e", 66), repeat("d1:a", 65) + "i1e" + repeat("e", 65),
                                    repeat("l", 65) + "i1e" + repeat("e", 65)}) {
        SCOPED_TRACE(deep);
        const auto d = bencode_decode(deep);
        ASSERT_FALSE(d.ok());
        EXPECT_EQ(d.error(), "Bencode nested deeper than 64");
        EXPECT_EQ(bencode_measure(deep).error(), "Bencode nested deeper than 64");
    }
    // The limit is checked before the first byte: even an empty input at depth 65 reports the depth.
    EXPECT_EQ(bencode_decode("i1e", 65).error(), "Bencode nested deeper than 64");
    EXPECT_EQ(bencode_decode("", 1000).error(), "Bencode nested deeper than 64");
    EXPECT_TRUE(bencode_decode("i1e", 64).ok());
}

TEST(Bencode, EncodesCanonically) {
    const std::vector<std::pair<BencodeValue, std::string>> cases = {
        {bint(0), "i0e"},
        {bint(-42), "i-42e"},
        {bint(INT64_MIN), "i-9223372036854775808e"},
        {bstr(""), "0:"},
        {bstr(std::string("\0x", 2)), std::string("2:\0x", 4)},
        {blist({}), "le"},
        {blist({bint(1), blist({bstr("a")})}), "li1el1:aee"},
        {bdict({{"b", bint(1)}, {"a", bint(2)}, {"", bstr("")}}), "d0:0:1:ai2e1:bi1ee"},
        // Keys sort by unsigned bytes: a key that is a prefix comes first, and 0xC3 sorts after 'z'.
        {bdict({{"\xC3\xA9", bint(1)}, {"z", bint(2)}, {"zz", bint(3)}}), "d1:zi2e2:zzi3e2:\xC3\xA9i1ee"},
    };
    for (const auto& [value, bytes] : cases) {
        SCOPED_TRACE(bytes);
        EXPECT_EQ(bencode_encode(value), bytes);
        std::string appended = "prefix";
        bencode_encode(value, appended);
        EXPECT_EQ(appended, "prefix" + bytes);
    }
}

TEST(Bencode, DecodingNormalisesDictionaries) {
    // Unsorted keys, a repeated key and a key that is not UTF-8: re-encoding sorts, keeps the last
    // value and writes the replacement character.
    const auto r = bencode_decode("d1:bi1e1:\xFFi3e1:ai2e1:bi4ee");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(bencode_encode(r->value), "d1:ai2e1:bi4e3:" + REPLACEMENT + "i3ee");
    // Invalid sequences are replaced one maximal subpart at a time.
    const auto two = bencode_decode("d3:\xE2\x82zi1ee");
    ASSERT_TRUE(two.ok());
    EXPECT_NE(dict_get(two->value, REPLACEMENT + "z"), nullptr);
}

TEST(Bencode, DictGetFindsExactKeysOfDictionariesOnly) {
    const BencodeValue d = bdict({{"a", bint(1)}, {"ab", bint(2)}});
    ASSERT_NE(dict_get(d, "ab"), nullptr);
    EXPECT_EQ(*dict_get(d, "ab"), bint(2));
    EXPECT_EQ(dict_get(d, "A"), nullptr);
    EXPECT_EQ(dict_get(d, std::string_view("a\0", 2)), nullptr);
    EXPECT_EQ(dict_get(blist({bstr("a")}), "a"), nullptr);
    EXPECT_EQ(dict_get(bstr("a"), "a"), nullptr);
}

TEST(Bencode, DictOfOrdersEntriesByKeyBytes) {
    EXPECT_EQ(bencode_encode(dict_of({{"total_size", bint(9)}, {"piece", bint(2)}, {"msg_type", bint(1)}})),
              "d8:msg_typei1e5:piecei2e10:total_sizei9ee");
}

// A decode may build at most BENCODE_VALUE_FLOOR values plus one per BENCODE_BYTES_PER_VALUE bytes.
TEST(Bencode, RefusesInputsThatWouldBuildOutsizedTrees) {
    const std::string too_many = "Bencode holds too many values for its size";
    // Empty lists cost 2 bytes of input but about 56 bytes of memory each.
    const std::string empties = "l" + repeat("le", 100000) + "e";
    EXPECT_EQ(bencode_decode(empties).error(), too_many);
    // The checking-only pass builds nothing and has no budget.
    EXPECT_EQ(bencode_measure(empties).value(), empties.size());

    // Small inputs are never refused whatever their shape: a thousand empty lists fit the floor.
    EXPECT_TRUE(bencode_decode("l" + repeat("le", 1000) + "e").ok());

    // Realistic dense data passes: a tracker reply with 5,000 non-compact peers without peer ids
    // (about 5 bytes per value) and a list of 3-byte integers.
    std::string peers = "d5:peersl";
    for (int i = 0; i < 5000; ++i) peers += "d2:ip8:10.0.0.14:porti" + std::to_string(1000 + i % 9000) + "ee";
    peers += "ee";
    EXPECT_TRUE(bencode_decode(peers).ok());
    EXPECT_TRUE(bencode_decode("l" + repeat("i7e", 20000) + "e").ok());

    // The budget also holds against the value's own encoding: padding (leading zeros, a dropped
    // duplicate, trailing bytes) cannot smuggle in a tree whose canonical form would be refused.
    const std::string dense = repeat("0:", 6000);
    const std::string padded = "l" + repeat("00000000:", 6000) + "e";
    EXPECT_EQ(bencode_decode(padded).error(), too_many);
    const std::string duplicate = "d1:a" + std::to_string(30000) + ":" + std::string(30000, 'x') + "1:al" + dense + "ee";
    EXPECT_EQ(bencode_decode(duplicate).error(), too_many);
    EXPECT_EQ(bencode_decode("l" + dense + "e" + std::string(30000, 'x')).error(), too_many);
}

TEST(Bencode, AcceptedValuesDecodeAgainFromTheirEncoding) {
    const std::vector<std::string> inputs = {
        "d1:bi1e1:\xFFi3e1:ai2e1:bi4ee",
        "l" + repeat("le", 1500) + "e",
        "d1:a0:1:a" + repeat("l", 60) + repeat("e", 60) + "e",
        "d8:announce10:http://t/a4:infod5:filesld6:lengthi10e4:pathl1:a1:beed6:lengthi20e4:pathl1:ceee"
        "4:name7:example12:piece lengthi16e6:pieces40:" + std::string(40, 'h') + "ee",
    };
    for (const auto& in : inputs) {
        SCOPED_TRACE(testing::PrintToString(in.substr(0, 40)));
        const auto first = bencode_decode(in);
        ASSERT_TRUE(first.ok()) << first.error();
        const std::string enc = bencode_encode(first->value);
        const auto second = bencode_decode(enc);
        ASSERT_TRUE(second.ok()) << second.error();
        EXPECT_EQ(second->value, first->value);
        EXPECT_EQ(second->consumed, enc.size());
        EXPECT_EQ(bencode_encode(second->value), enc);
    }
}

}  // namespace
}  // namespace qf

// The JSON reader's syntax: faults with their exact place, numbers, strings, nesting.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "common/json_read.hpp"
#include "common/json_write.hpp"

namespace qf::json {
namespace {

// Turns either outcome into one string, "accepted" or the error text, so a single EXPECT_EQ checks
// both.
std::string parse_error(std::string_view text) {
    auto r = parse(text);
    return r ? "accepted" : r.error();
}

// The input is a std::string so that a case can hold an embedded NUL byte, which a C string would
// cut short.
struct FaultCase {
    std::string input;
    std::string error;
};

// Columns count bytes from 1 on each line, and only a newline starts a new line, at column 0. A
// syntax fault reports the byte where it was found; an EOF fault reports the last byte read, or 0
// on empty input. For example, "[\"é\", é]" fails at column 8 because é takes two bytes.
TEST(JsonSyntax, FirstFaultIsReportedWithItsPlace) {
    const FaultCase cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"x", "expected value at line 1 column 1"},
        {"+1", "expected value at line 1 column 1"},
        {".5", "expected value at line 1 column 1"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},  // byte-order mark
        {"[", "EOF while parsing a list at line 1 column 1"},
        {"[1", "EOF while parsing a list at line 1 column 2"},
        {"[1,", "EOF while parsing a value at line 1 column 3"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"[1}", "expected `,` or `]` at line 1 column 3"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
        {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"{\"a\":1]", "expected `,` or `}` at line 1 column 7"},
        {"{\"a\":1,2}", "key must be a string at line 1 column 8"},
        {"tru", "EOF while parsing a value at line 1 column 3"},
        {"trux", "expected ident at line 1 column 4"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"True", "expected value at line 1 column 1"},
        {"[1]x", "trailing characters at line 1 column 4"},
        {"[1]]", "trailing characters at line 1 column 4"},
        {"1 2", "trailing characters at line 1 column 3"},
        {"{} {}", "trailing characters at line 1 column 4"},
        {"1x", "trailing characters at line 1 column 2"},
        {"{\n  \"a\": [1,\n  2,,]\n}", "expected value at line 3 column 5"},
        {"[\r\n1,\r\n", "EOF while parsing a value at line 3 column 0"},
        // numbers
        {"01", "invalid number at line 1 column 2"},
        {"-01", "invalid number at line 1 column 3"},
        {"00", "invalid number at line 1 column 2"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"-a", "invalid number at line 1 column 2"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.e5", "invalid number at line 1 column 3"},
        {"1e", "EOF while parsing a value at line 1 column 2"},
        {"1e+", "EOF while parsing a value at line 1 column 3"},
        {"1ex", "invalid number at line 1 column 3"},
        {"1e400", "number out of range at line 1 column 5"},
        {"[-1.5e99999999999999999999]", "number out of range at line 1 column 26"},
        // strings
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"\"a\\", "EOF while parsing a string at line 1 column 3"},
        {"\"a\\x\"", "invalid escape at line 1 column 4"},
        {"\"a\\U0041\"", "invalid escape at line 1 column 4"},
        {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
        {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
        {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {std::string("\"a\0b\"", 5), "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"\\ud800\"", "lone surrogate in hex escape at line 1 column 7"},
        {"\"\\ud800x\"", "lone surrogate in hex escape at line 1 column 7"},
        {"\"\\ud800\\u0041\"", "lone surrogate in hex escape at line 1 column 13"},
        {"\"\\ud800\\ud800\"", "lone surrogate in hex escape at line 1 column 13"},
        {"\"\\udc00\"", "lone surrogate in hex escape at line 1 column 7"},
        {"\"\\ud800", "EOF while parsing a string at line 1 column 7"},
        {"\"\xFF\"", "invalid UTF-8 in string at line 1 column 2"},
        {"\"ab\xC3\"", "invalid UTF-8 in string at line 1 column 4"},
        {"\"\xED\xA0\x80\"", "invalid UTF-8 in string at line 1 column 2"},  // encoded surrogate
        {"\"\xC0\xAF\"", "invalid UTF-8 in string at line 1 column 2"},      // overlong
        {"{\"k\xFF\":1}", "invalid UTF-8 in string at line 1 column 4"},
        {"[\"\xC3\xA9\", \xC3\xA9]", "expected value at line 1 column 8"},
    };
    // On failure the input is streamed too, so it is clear which of the many cases broke.
    for (const auto& c : cases) EXPECT_EQ(parse_error(c.input), c.error) << "input: " << c.input;
}

// Space, tab, CR and LF are placed before and after every kind of token, including the empty
// object and the end of the text.
TEST(JsonSyntax, WhiteSpaceAroundEveryToken) {
    auto v = parse(" \t\r\n{ \"a\" : [ 1 , true , null ] , \"b\" :{ } } \n\t ");
    ASSERT_TRUE(v) << v.error();
    EXPECT_EQ(*v, Value(Object{{"a", Array{1u, true, nullptr}}, {"b", Object{}}}));
    // Only these four are white space.
    EXPECT_EQ(parse_error("\f1"), "expected value at line 1 column 1");
    // A vertical tab after a complete value is not skipped, so it counts as trailing characters.
    EXPECT_EQ(parse_error("1\v"), "trailing characters at line 1 column 2");
}

// A plain integer is read as u64 when it is non-negative and fits, and as i64 when it is negative
// and fits. Otherwise it becomes a double, so UINT64_MAX + 1 and INT64_MIN − 1 turn floating. Any
// fraction or exponent gives a double even when the value is whole, as "5e0" does. Underflow such
// as 1e-400 reads as 0.0, while overflow such as 1e400 is an error.
TEST(JsonNumbers, KindsStayApart) {
    struct Case {
        const char* input;
        Value expected;
    };
    const Case cases[] = {
        {"0", std::uint64_t{0}},
        {"7", std::uint64_t{7}},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", 18446744073709551616.0},
        {"-1", std::int64_t{-1}},
        {"-9223372036854775808", INT64_MIN},
        {"-9223372036854775809", -9223372036854775809.0},
        {"5.0", 5.0},
        {"5e0", 5.0},
        {"1e5", 100000.0},
        {"1E+2", 100.0},
        {"1.5e-3", 0.0015},
        {"-2.5", -2.5},
        {"0.1", 0.1},
        {"1e-400", 0.0},
        {"123456789012345678901234567890", 1.2345678901234568e29},
    };
    for (const auto& c : cases) {
        auto v = parse(c.input);
        ASSERT_TRUE(v) << c.input << ": " << v.error();
        // The type is checked on its own so that a number read as the wrong kind is reported as
        // such, apart from any difference in value.
        EXPECT_EQ(v->type(), c.expected.type()) << c.input;
        EXPECT_EQ(*v, c.expected) << c.input;
    }
}

// "-0" has no fraction or exponent, yet it is a double because the integer kinds have no negative
// zero. Every form of it is written back as "-0.0".
TEST(JsonNumbers, NegativeZeroIsFloatingPoint) {
    for (const char* text : {"-0", "-0.0", "-1e-400"}) {
        auto v = parse(text);
        ASSERT_TRUE(v) << text;
        ASSERT_EQ(v->type(), Value::Type::f64) << text;
        EXPECT_TRUE(std::signbit(*v->get_if<double>())) << text;
        EXPECT_EQ(to_json(*v), "-0.0");
    }
}

TEST(JsonStrings, EscapesDecodeToUtf8) {
    struct Case {
        std::string input;
        std::string expected;
    };
    const Case cases[] = {
        {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
        {R"("\u0041\u00e9\u00E9")", "A\xC3\xA9\xC3\xA9"},
        {R"("\u20AC")", "\xE2\x82\xAC"},
        {R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80"},
        {R"("\udbff\udfff")", "\xF4\x8F\xBF\xBF"},
        {R"("a\u0000b")", std::string("a\0b", 3)},
        {"\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\x7F\"", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\x7F"},
        {R"("")", ""},
    };
    for (const auto& c : cases) {
        auto v = from_json<std::string>(c.input);
        ASSERT_TRUE(v) << c.input << ": " << v.error();
        EXPECT_EQ(*v, c.expected) << c.input;
    }
}

// Builds depth opening brackets, then the optional inner text, then depth closing brackets.
std::string nested_arrays(std::size_t depth, std::string_view inner = "") {
    return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

// 127 levels are accepted and 128 are refused, and the column is the byte that opens level 128.
// Each "{\"a\":" prefix is 5 bytes, so 127 prefixes end at column 635 and the "[" at 636 opens
// level 128.
TEST(JsonNesting, TheHundredAndTwentyEighthLevelIsRefused) {
    EXPECT_TRUE(parse(nested_arrays(127)));
    EXPECT_EQ(parse_error(nested_arrays(128)), "recursion limit exceeded at line 1 column 128");

    std::string objects;
    for (int i = 0; i < 127; ++i) objects += "{\"a\":";
    EXPECT_TRUE(parse(objects + "1" + std::string(127, '}')));
    EXPECT_EQ(parse_error(objects + "[]" + std::string(127, '}')), "recursion limit exceeded at line 1 column 636");

    // A refused document deep beyond the limit fails at the limit, without reading further.
    EXPECT_EQ(parse_error(std::string(1'000'000, '[')), "recursion limit exceeded at line 1 column 128");
}

// An object keeps its members as an ordered list of pairs, duplicates included. find returns the
// first match, and writing reproduces the input byte for byte.
TEST(JsonDom, KeepsMembersInOrderWithRepeatedKeys) {
    auto v = parse(R"({"b":1,"a":[],"b":{"c":"d"}})");
    ASSERT_TRUE(v) << v.error();
    const Object& o = *v->get_if<Object>();
    ASSERT_EQ(o.size(), 3u);
    EXPECT_EQ(o[0].first, "b");
    EXPECT_EQ(o[1].first, "a");
    EXPECT_EQ(o[2].second, Value(Object{{"c", "d"}}));
    EXPECT_EQ(*v->find("b"), Value(1u));
    EXPECT_EQ(v->find("z"), nullptr);
    EXPECT_EQ(to_json(*v), R"({"b":1,"a":[],"b":{"c":"d"}})");
}

// The tree's own source hands out the same tokens as the text, so records read alike from both.
TEST(JsonDom, ValueSourceReplaysTheTree) {
    // The text is compact, so writing the copy must give the same bytes back. It covers u64, i64,
    // double, string, null, bool and empty containers.
    const std::string text = R"({"a":[1,-2,3.5,"x",null,true,{}],"b":{"c":[[]]}})";
    auto v = parse(text);
    ASSERT_TRUE(v) << v.error();
    // from_value reads a Value out of a parsed tree, with the tree itself as the source of tokens
    // in place of text.
    auto copy = from_value<Value>(*v);
    ASSERT_TRUE(copy) << copy.error();
    EXPECT_EQ(*copy, *v);
    EXPECT_EQ(to_json(*copy), text);
}

}  // namespace
}  // namespace qf::json

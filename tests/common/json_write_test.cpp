// The JSON writer: layouts, escaping, numbers, and text that reads back to the same tree.
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/json_write.hpp"

namespace qf::json {
namespace {

// Returns write_string's output for s alone, quotes included, so each case below spells the full
// quoted text.
std::string escaped(std::string_view s) {
    std::string out;
    write_string(out, s);
    return out;
}

// write_double appends the number's text to out; starting from empty leaves just that text.
std::string number(double d) {
    std::string out;
    write_double(out, d);
    return out;
}

TEST(JsonWrite, Escaping) {
    struct Case {
        std::string input;
        std::string expected;
    };
    const Case cases[] = {
        {"plain", R"("plain")"},
        {"\"quoted\" \\ /", R"("\"quoted\" \\ /")"},
        {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {std::string("\0\x01\x0b\x1f", 4), R"("\u0000\u0001\u000b\u001f")"},
        {"\x7F \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"\x7F \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
        {"D:\\Downloads", R"("D:\\Downloads")"},
        {"", R"("")"},
        // A broken sequence never reaches the output.
        {"a\xFF" "b", "\"a\xEF\xBF\xBD" "b\""},
    };
    for (const auto& c : cases) EXPECT_EQ(escaped(c.input), c.expected);
}

// Shortest digits that read back the same, with ".0" kept on integral values. The cases show plain
// decimal for 0.00001 and 1e15 and exponent form for 0.000001 and 1e16, with an explicit "+" on
// positive exponents. Infinities and NaN become null.
TEST(JsonWrite, DoublesShortestWithTheirLayout) {
    struct Case {
        double value;
        const char* expected;
    };
    const Case cases[] = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1.0, "1.0"},
        {-1.0, "-1.0"},
        {100.0, "100.0"},
        {1024.0, "1024.0"},
        {12.5, "12.5"},
        {524288.0, "524288.0"},
        {0.1, "0.1"},
        {0.3, "0.3"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1.0 / 3.0, "0.3333333333333333"},
        {0.00025, "0.00025"},
        {0.00001, "0.00001"},
        {0.000001, "1e-6"},
        {2.5e-7, "2.5e-7"},
        {1e15, "1000000000000000.0"},
        {123456789012345.6, "123456789012345.6"},
        {1e16, "1e+16"},
        {1.5e16, "1.5e+16"},
        {1e20, "1e+20"},
        {-1e100, "-1e+100"},
        {18446744073709551616.0, "1.8446744073709552e+19"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
        {std::numeric_limits<double>::denorm_min(), "5e-324"},
        {std::numeric_limits<double>::min(), "2.2250738585072014e-308"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(number(c.value), c.expected) << c.expected;
}

// Every finite double comes back bit for bit, as floating point, through our own reader.
TEST(JsonWrite, DoublesReadBackExactly) {
    // A fixed seed gives the same 200000 draws on every run. Random 64-bit patterns reach
    // subnormals and extreme exponents; non-finite ones are skipped because they are written as
    // null.
    std::mt19937_64 rng(20240611);
    for (int i = 0; i < 200'000; ++i) {
        const double d = std::bit_cast<double>(rng());
        if (!std::isfinite(d)) continue;
        const std::string text = number(d);
        auto v = parse(text);
        ASSERT_TRUE(v) << text << ": " << v.error();
        // The value must come back typed f64, which the ".0" kept on integral doubles makes
        // possible.
        ASSERT_EQ(v->type(), Value::Type::f64) << text;
        ASSERT_EQ(std::bit_cast<std::uint64_t>(*v->get_if<double>()), std::bit_cast<std::uint64_t>(d)) << text;
    }
}

// No whitespace at all. Integers print without a fraction while the double 0.0 keeps its ".0", and
// both an empty optional and NaN write null.
TEST(JsonWrite, CompactLayout) {
    Writer w;
    w.begin_object()
        .field("ts", std::uint64_t{12})
        .key("body")
        .begin_object()
        .field("t", "request")
        .field("id", 7u)
        .key("cmd")
        .begin_object()
        .field("cmd", "pause")
        .field("id", 3u)
        .end_object()
        .end_object()
        .field("neg", std::int64_t{-5})
        .field("none", std::optional<std::string>())
        .field("some", std::optional<std::string>("x"))
        .field("flags", std::vector<bool>{true, false})
        .field("empty", std::vector<std::string>{})
        .field("rate", 0.0)
        .field("nan", std::nan(""))
        .end_object();
    EXPECT_EQ(w.text(),
              R"({"ts":12,"body":{"t":"request","id":7,"cmd":{"cmd":"pause","id":3}},"neg":-5,"none":null,)"
              R"("some":"x","flags":[true,false],"empty":[],"rate":0.0,"nan":null})");
}

// Two spaces of indent per level and ": " after keys, while empty arrays and objects stay on one
// line as [] and {}. A top-level scalar or empty container gets no newline.
TEST(JsonWrite, PrettyLayout) {
    Writer w(Layout::pretty);
    w.begin_object()
        .field("download_dir", "D:\\Downloads")
        .field("dl_limit", 0u)
        .field("ratio_limit", 1.5)
        .field("remote_roots", std::vector<std::string>{})
        .field("more_roots", std::vector<std::string>{"a", "b"})
        .key("nested")
        .begin_array()
        .begin_object()
        .field("key", "k")
        .field("last_ts", 1u)
        .end_object()
        .begin_object()
        .end_object()
        .begin_array()
        .end_array()
        .end_array()
        .field("remote_relay", "wss://relay")
        .end_object();
    EXPECT_EQ(w.text(),
              "{\n"
              "  \"download_dir\": \"D:\\\\Downloads\",\n"
              "  \"dl_limit\": 0,\n"
              "  \"ratio_limit\": 1.5,\n"
              "  \"remote_roots\": [],\n"
              "  \"more_roots\": [\n"
              "    \"a\",\n"
              "    \"b\"\n"
              "  ],\n"
              "  \"nested\": [\n"
              "    {\n"
              "      \"key\": \"k\",\n"
              "      \"last_ts\": 1\n"
              "    },\n"
              "    {},\n"
              "    []\n"
              "  ],\n"
              "  \"remote_relay\": \"wss://relay\"\n"
              "}");
    EXPECT_EQ(to_json(std::vector<int>{}, Layout::pretty), "[]");
    EXPECT_EQ(to_json(Value(Object{}), Layout::pretty), "{}");
    EXPECT_EQ(to_json(std::vector<unsigned>{1, 2}, Layout::pretty), "[\n  1,\n  2\n]");
    EXPECT_EQ(to_json(std::string("top"), Layout::pretty), "\"top\"");
}

// Text read into a tree and written again reads back to the same tree, and writing that gives
// the same bytes.
TEST(JsonWrite, TreesRoundTrip) {
    // The samples include a repeated key, integers past both 64-bit ranges, a value below the
    // smallest double and escaped surrogate pairs. The comparison of the two parses checks that
    // writing loses nothing from each of these.
    const char* samples[] = {
        "null",
        "[true,false,0,18446744073709551615,-9223372036854775808,-1,-0.0,0.5,1e+300,2.5e-7,100.0]",
        R"({"a":{"b":[{},[],"",{"":null}]},"a":"\u0000\u001f\"\\/\u00e9\ud83d\ude00"})",
        R"([18446744073709551616,-9223372036854775809,1E2,1e-400,0.1e1])",
        "{ \"spaced\" : [ 1 , 2 ] }",
    };
    for (const char* text : samples) {
        auto first = parse(text);
        ASSERT_TRUE(first) << text << ": " << first.error();
        for (auto layout : {Layout::compact, Layout::pretty}) {
            const std::string written = to_json(*first, layout);
            auto second = parse(written);
            ASSERT_TRUE(second) << written << ": " << second.error();
            EXPECT_EQ(*second, *first) << written;
            // Writing the re-read tree must give the same bytes again, so the output is stable
            // after one pass.
            EXPECT_EQ(to_json(*second, layout), written);
        }
    }
}

}  // namespace
}  // namespace qf::json

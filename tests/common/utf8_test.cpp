/*
 * Tests the UTF-8 helpers: strict checking with its error texts, lossy repair, encoding and
 * decoding one code point, and trimming Unicode whitespace. One table drives utf8_check,
 * utf8_strict and utf8_lossy over the same inputs, so their verdicts must agree.
 */
#include "common/utf8.hpp"

#include <gtest/gtest.h>

namespace qf {
namespace {

struct CheckCase {
    std::string input;
    std::string expected_error;  // empty: valid
    std::string lossy;
};

TEST(Utf8, CheckAndLossyTable) {
    // The bytes utf8_lossy is expected to write in place of each invalid part.
    const std::string R = "\xEF\xBF\xBD";
    // A byte that can neither start nor continue a valid sequence is reported as 1 byte and
    // replaced one for one, so an overlong or surrogate lead gives one R per byte. A valid lead
    // with a bad continuation reports its good prefix of 2 or 3 bytes and gets a single R. A
    // sequence cut off at the end is "incomplete" and also gets one R.
    const std::vector<CheckCase> cases = {
        {"", "", ""},
        {"plain", "", "plain"},
        {"h\xC3\xA9", "", "h\xC3\xA9"},
        {"\xF0\x9F\x98\x80", "", "\xF0\x9F\x98\x80"},
        {"ab\xFF", "invalid utf-8 sequence of 1 bytes from index 2", "ab" + R},
        {"\x80x", "invalid utf-8 sequence of 1 bytes from index 0", R + "x"},
        {"\xC0\x80", "invalid utf-8 sequence of 1 bytes from index 0", R + R},  // overlong lead
        {"\xE0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0", R + R + R},
        {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0", R + R + R},  // surrogate
        {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0", R + R + R + R},
        {"\xE2\x82x", "invalid utf-8 sequence of 2 bytes from index 0", R + "x"},
        {"\xF0\x9F\x98x", "invalid utf-8 sequence of 3 bytes from index 0", R + "x"},
        {"a\xC3", "incomplete utf-8 byte sequence from index 1", "a" + R},
        {"a\xF0\x9F\x98", "incomplete utf-8 byte sequence from index 1", "a" + R},
        {"\xE2\x82\xAC\xE2", "incomplete utf-8 byte sequence from index 3", "\xE2\x82\xAC" + R},
        {"\xF5\x80", "invalid utf-8 sequence of 1 bytes from index 0", R + R},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.input));
        const auto err = utf8_check(c.input);
        if (c.expected_error.empty()) {
            EXPECT_FALSE(err.has_value());
            EXPECT_TRUE(utf8_strict(c.input).ok());
        } else {
            ASSERT_TRUE(err.has_value());
            EXPECT_EQ(err->text(), c.expected_error);
            auto strict = utf8_strict(c.input);
            ASSERT_FALSE(strict.ok());
            EXPECT_EQ(strict.error(), c.expected_error);
        }
        EXPECT_EQ(utf8_lossy(c.input), c.lossy);
        // Whatever the input, the lossy result must itself pass utf8_valid.
        EXPECT_TRUE(utf8_valid(utf8_lossy(c.input)));
    }
}

TEST(Utf8, EncodeDecodeRoundTrip) {
    // Code points at each boundary between 1, 2, 3 and 4 byte encodings plus the top of the range;
    // utf8_next must consume exactly the bytes just appended.
    for (char32_t cp : {0x0u, 0x41u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xFFFDu, 0xFFFFu, 0x10000u, 0x10FFFFu}) {
        std::string s;
        utf8_append(s, cp);
        EXPECT_TRUE(utf8_valid(s));
        std::size_t pos = 0;
        EXPECT_EQ(utf8_next(s, pos), cp);
        EXPECT_EQ(pos, s.size());
    }
}

TEST(Utf8, TrimUnicodeWhitespace) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"  a b  ", "a b"},
        {"\t\n\r\v\f x", "x"},
        {"\xC2\xA0x\xE3\x80\x80", "x"},               // NBSP, ideographic space
        {"\xE2\x80\x83x\xE2\x80\xA8", "x"},            // em space, line separator
        {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},            // zero-width space is not White_Space
        {"   ", ""},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(trim_unicode(in), out) << testing::PrintToString(in);
    // The _end form trims only the end and leaves leading spaces in place.
    EXPECT_EQ(trim_unicode_end("  a  "), "  a");
}

}  // namespace
}  // namespace qf

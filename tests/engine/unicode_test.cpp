/*
 * Tests unicode_upper's full upper-case mapping, where one code point may become up to three. It
 * also tests unicode_printable's split between shown and hidden code points, and quote_literal's
 * escaping of a byte string in a chosen quote character.
 */
#include "engine/unicode.hpp"

#include <gtest/gtest.h>

namespace qf {
namespace {

// unicode_upper writes into a three-slot buffer and returns how many slots it used; U+0390 below
// fills all three.
std::u32string upper(char32_t cp) {
    char32_t out[3];
    const std::size_t n = unicode_upper(cp, out);
    return std::u32string(out, n);
}

TEST(Unicode, FullUpperCase) {
    const std::vector<std::pair<char32_t, std::u32string>> cases = {
        {U'a', U"A"}, {U'Z', U"Z"}, {U'7', U"7"},
        {U'\u00DF', U"SS"},            // sharp s
        {U'\uFB03', U"FFI"},           // ligature ffi
        {U'\u0131', U"I"},             // dotless i
        {U'\u017F', U"S"},             // long s
        {U'\u00E9', U"\u00C9"},
        {U'\u00FF', U"\u0178"},
        {U'\u00B5', U"\u039C"},        // micro sign
        {U'\u0101', U"\u0100"},        // alternating pairs
        {U'\u0100', U"\u0100"},
        {U'\u01C5', U"\u01C4"},        // title-case digraph
        {U'\u01F0', U"J\u030C"},
        {U'\u0390', U"\u0399\u0308\u0301"},
        {U'\u10D0', U"\u1C90"},        // Georgian
        {U'\U00010428', U"\U00010400"},
        {U'\U0001F600', U"\U0001F600"},
        {U'\u212A', U"\u212A"},        // Kelvin sign is already upper case
    };
    for (const auto& [cp, expected] : cases) {
        SCOPED_TRACE(static_cast<std::uint32_t>(cp));
        EXPECT_EQ(upper(cp), expected);
    }
}

TEST(Unicode, PrintableAndQuoting) {
    for (const char32_t cp : {U'a', U' ', U'~', U'\u00E9', U'\u0301', U'\U0001F600', U'\u4E2D'}) {
        EXPECT_TRUE(unicode_printable(cp)) << static_cast<std::uint32_t>(cp);
    }
    // Controls, separators other than the ASCII space, format characters, private use, unassigned
    // code points and noncharacters must all count as not printable.
    for (const char32_t cp : {U'\0', U'\x7F', U'\u0085', U'\u00A0', U'\u00AD', U'\u200B', U'\u2028', U'\u3000',
                              U'\uE000', U'\u0378', U'\U000E0001', U'\U0010FFFF'}) {
        EXPECT_FALSE(unicode_printable(cp)) << static_cast<std::uint32_t>(cp);
    }
    EXPECT_EQ(quote_literal("it's \"x\"\\"), "\"it's \\\"x\\\"\\\\\"");
    // With a single quote chosen, only that quote is escaped and double quotes pass unchanged.
    EXPECT_EQ(quote_literal("it's \"x\"", '\''), "'it\\'s \"x\"'");
    EXPECT_EQ(quote_literal("\xFF"), "\"\xEF\xBF\xBD\"");  // bytes that are not UTF-8 show as U+FFFD
    EXPECT_EQ(quote_literal(std::string("\0\t\r\n\x01\xE2\x80\xA8", 8)), "\"\\0\\t\\r\\n\\u{1}\\u{2028}\"");
}

}  // namespace
}  // namespace qf

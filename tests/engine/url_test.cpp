/*
 * Tests the generic URL helpers. url_clean_input trims and strips input before parse_url splits an
 * absolute URL into scheme, rest, optional query and optional fragment, encoding each part with
 * its own character set. Input without a valid scheme gets a fixed error. Form-urlencoded parsing,
 * percent decoding and encoding, and hex digit values are tested last.
 */
#include "engine/url.hpp"

#include <gtest/gtest.h>

namespace qf {
namespace {

TEST(Url, CleaningTrimsControlsAndSpacesAndDropsTabsAndNewlines) {
    // C0 controls and spaces are trimmed only at the two ends, while tab, LF and CR are removed
    // everywhere, even mid-string.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"  \x01\x1F x \x7F ", "x \x7F"},  // DEL is not a C0 control
        {" \t x\ny\r z \x01", "xy z"},
        {"a\tb\nc\rd", "abcd"},
        {"\x0B" "a\x0B" "b\x0C", "a\x0B" "b"},  // other controls are only trimmed at the ends
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(testing::PrintToString(in));
        EXPECT_EQ(url_clean_input(in), out);
    }
    // The length is passed explicitly so the embedded NUL bytes reach the function; the outer NULs
    // are trimmed as C0 controls and the inner one is kept.
    EXPECT_EQ(url_clean_input(std::string(" a\0b\0 ", 7)), std::string("a\0b", 3));
}

// query and fragment are optional so that a missing '?' or '#' (nullopt) differs from an empty
// part ("").
struct ParseCase {
    std::string input;
    std::string scheme;
    std::string rest;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
};

TEST(Url, SplitsSchemeQueryAndFragment) {
    // The first '#' starts the fragment, and '?' counts only before it. The scheme is lower-cased.
    // The apostrophe is encoded in the http query but kept in the udp query.
    const std::vector<ParseCase> cases = {
        {"magnet:?xt=1#frag", "magnet", "", "xt=1", "frag"},
        {"MaGnEt:?a", "magnet", "", "a", std::nullopt},
        {"x:a", "x", "a", std::nullopt, std::nullopt},
        {"x:a?", "x", "a", "", std::nullopt},
        {"x:a#", "x", "a", std::nullopt, ""},
        {"x:a#b?c#d", "x", "a", std::nullopt, "b?c#d"},
        {"x:a?b?c", "x", "a", "b?c", std::nullopt},
        {"web+x.y-z:p", "web+x.y-z", "p", std::nullopt, std::nullopt},
        {"HTTP://h/p?q'#f", "http", "//h/p", "q%27", "f"},
        {"udp://h:1?q'", "udp", "//h:1", "q'", std::nullopt},
        // The query keeps '%' as it is and encodes space, quote, angle brackets, controls and non-ASCII.
        {"magnet:?dn=a b\xC3\xA9\"<>%41\x7F", "magnet", "", "dn=a%20b%C3%A9%22%3C%3E%41%7F", std::nullopt},
        {"x:#a b`\"<>'", "x", "", std::nullopt, "a%20b%60%22%3C%3E'"},
        {"  magnet:?a=1\n2  ", "magnet", "", "a=12", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const auto u = parse_url(c.input);
        ASSERT_TRUE(u.ok()) << u.error();
        EXPECT_EQ(u->scheme, c.scheme);
        EXPECT_EQ(u->rest, c.rest);
        EXPECT_EQ(u->query, c.query);
        EXPECT_EQ(u->fragment, c.fragment);
    }
}

TEST(Url, RefusesInputWithoutAScheme) {
    // A scheme must start with an ASCII letter and hold only letters, digits, '+', '-' and '.' up
    // to a ':'; "ab" fails for having no colon at all.
    for (const std::string in : {"", " ", "1abc:x", "ab", "a b:c", ":x", "/path?q", "\xC3\xA9:x", "a_b:c"}) {
        SCOPED_TRACE(in);
        const auto u = parse_url(in);
        ASSERT_FALSE(u.ok());
        EXPECT_EQ(u.error(), "relative URL without a base");
    }
    EXPECT_TRUE(url_scheme_is_special("https"));
    EXPECT_FALSE(url_scheme_is_special("udp"));
}

TEST(Url, FormUrlencodedPairs) {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    // '+' decodes to a space, and empty pieces between '&' are dropped. Only the first '=' splits
    // name from value. Broken escapes such as %zz or a trailing %4 stay literal, and decoded bytes
    // that are not UTF-8 become U+FFFD.
    const std::vector<std::pair<std::string, Pairs>> cases = {
        {"", {}},
        {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
        {"&&a&=x&b==c&", {{"a", ""}, {"", "x"}, {"b", "=c"}}},
        {"k=+%20%2B%zz%4", {{"k", "  +%zz%4"}}},
        {"My+Name%21=My+Movie%21", {{"My Name!", "My Movie!"}}},
        {"v=%C3%A9%c3%a9", {{"v", "\xC3\xA9\xC3\xA9"}}},
        {"v=%FF&w=caf%C3", {{"v", "\xEF\xBF\xBD"}, {"w", "caf\xEF\xBF\xBD"}}},
        {"v=%EF%BB%BFx", {{"v", "\xEF\xBB\xBFx"}}},  // a byte order mark is kept
        {"v=%26%3D", {{"v", "&="}}},
    };
    for (const auto& [in, expected] : cases) {
        SCOPED_TRACE(in);
        Pairs got;
        // Pairs are copied into plain string pairs so the whole list compares in one EXPECT_EQ.
        for (const auto& p : parse_form_urlencoded(in)) got.emplace_back(p.name, p.value);
        EXPECT_EQ(got, expected);
    }
}

TEST(Url, PercentCoding) {
    // An escape decodes only when two hex digits follow '%', in either case; %4G, a lone '%' and
    // the short %2 stay as they are.
    EXPECT_EQ(percent_decode("%41%4a%4G%%2"), "AJ%4G%%2");
    EXPECT_EQ(percent_decode("%00"), std::string(1, '\0'));
    // The second argument adds characters to encode. Controls, DEL and non-ASCII bytes are escaped
    // as well, while '%' itself is left alone.
    EXPECT_EQ(percent_encode("a b\x7F\x01\xC3\xA9%", " "), "a%20b%7F%01%C3%A9%");
    EXPECT_EQ(hex_digit_value('f'), 15);
    EXPECT_EQ(hex_digit_value('F'), 15);
    EXPECT_EQ(hex_digit_value('g'), -1);
}

}  // namespace
}  // namespace qf

/*
 * Checks that parse_magnet turns "magnet:?" query text into an info hash, display name, trackers
 * and exact length, and that it refuses bad links with exact error texts. Each link is built by
 * `link`, which adds the prefix to the parameters. Results are read through ok(), error() and
 * `->`. Table-driven tests loop over their cases under SCOPED_TRACE, so a failure names the case
 * that broke.
 */
#include "engine/magnet.hpp"

#include <gtest/gtest.h>

namespace qf {
namespace {

// HEX and BASE32 spell one hash in the two accepted forms: 40 hex characters, or 32 base32
// characters. The hash tests expect info_hash_hex to give back HEX for either form.
const std::string HEX = "c12fe1c06bba254a9dc9f519b335aa7c1367a88a";
const std::string BASE32 = "YEX6DQDLXISUVHOJ6UM3GNNKPQJWPKEK";  // the same 20 bytes

std::string link(const std::string& params) { return "magnet:?" + params; }

TEST(Magnet, ReadsEveryParameter) {
    // One link exercises several decoding rules. In dn, '+' is a blank and %21 is decoded. The
    // tracker URL is percent-decoded, keeping its own '?', '=' and '&'. A repeated tracker is kept
    // twice, in order. %2B gives xl a literal '+' before 42. The unknown foo parameter is ignored.
    const auto m = parse_magnet(link("xt=urn:btih:" + HEX + "&dn=My+Movie%21&tr=http%3A%2F%2Ft%2Fa%3Fx%3D1%26y" +
                                     "&tr=udp://t:1&tr=udp://t:1&xl=%2B42&foo=bar"));
    ASSERT_TRUE(m.ok()) << m.error();
    EXPECT_EQ(m->hash_text, HEX);
    EXPECT_EQ(info_hash_hex(m->info_hash), HEX);
    EXPECT_EQ(m->display_name, "My Movie!");
    EXPECT_EQ(m->trackers, (std::vector<std::string>{"http://t/a?x=1&y", "udp://t:1", "udp://t:1"}));
    EXPECT_EQ(m->exact_length, 42u);

    // Only xt is required: with nothing else, both optionals stay empty and the tracker list is
    // empty.
    const auto bare = parse_magnet(link("xt=urn:btih:" + HEX));
    ASSERT_TRUE(bare.ok());
    EXPECT_FALSE(bare->display_name.has_value());
    EXPECT_FALSE(bare->exact_length.has_value());
    EXPECT_TRUE(bare->trackers.empty());
}

// One hash-decoding case: a label for SCOPED_TRACE, the query text, and the hex form the decoded
// hash must print as.
struct HashCase {
    std::string what;
    std::string params;
    std::string hash_hex;  // expected info hash
};

TEST(Magnet, DecodesHexAndBase32Hashes) {
    // These cases show what the hash decoder accepts. Hex and base32 are case-insensitive. The
    // hash is percent-decoded before it is decoded. A newline inside it is dropped. When several
    // btih values appear, the last one is used. URNs of other kinds are skipped. Parameter names
    // are matched exactly, so "xt.1" and "XT" are ignored, but they are matched after
    // percent-decoding.
    const std::vector<HashCase> cases = {
        {"lower-case hex", "xt=urn:btih:" + HEX, HEX},
        {"upper-case hex", "xt=urn:btih:C12FE1C06BBA254A9DC9F519B335AA7C1367A88A", HEX},
        {"base32", "xt=urn:btih:" + BASE32, HEX},
        {"lower-case base32", "xt=urn:btih:yex6dqdlxisuvhoj6um3gnnkpqjwpkek", HEX},
        {"percent-encoded hash", "xt=urn:btih:%59EX6DQDLXISUVHOJ6UM3GNNKPQJWPKEK", HEX},
        {"newline inside the link", "xt=urn:btih:c12fe1c06bba254a9d\nc9f519b335aa7c1367a88a", HEX},
        // Full upper-casing: U+00DF becomes "SS" and U+FB03 "FFI", keeping 32 bytes and 32 letters.
        {"sharp s", "xt=urn:btih:vvsw2tfsjemr\xC3\x9FhudxrrM6FV5XUGAPUN", "ad656d4cb249191948f41de31678b5ede8603e8d"},
        {"ffi ligature", "xt=urn:btih:WEYC7GESQ6H5L\xEF\xAC\x83MFCK2JH2XGFQZG77", "b1302f9892878fd594a86144ad24fab98b0c9bff"},
        {"two btih: the last wins", "xt=urn:btih:" + std::string(40, '0') + "&xt=urn:btih:" + HEX, HEX},
        {"other URNs ignored", "xt=urn:btih:" + HEX + "&xt=urn:sha1:" + std::string(32, 'A'), HEX},
        {"numbered and upper-case names ignored", "xt=urn:btih:" + HEX + "&xt.1=urn:btih:" + std::string(40, '0') +
                                                      "&XT=urn:btih:" + std::string(40, '1'), HEX},
        {"encoded name", "x%74=urn:btih:" + HEX, HEX},
    };
    // Every case must parse, so ASSERT stops at the first failure and prints its error.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto m = parse_magnet(link(c.params));
        ASSERT_TRUE(m.ok()) << m.error();
        EXPECT_EQ(info_hash_hex(m->info_hash), c.hash_hex);
    }
}

// One refusal case: a label, the whole link (no prefix is added), and the exact error text
// expected.
struct MagnetErrorCase {
    std::string what;
    std::string link;
    std::string error;
};

TEST(Magnet, RefusesBadLinksWithExactTexts) {
    // The 'g' at index 5 must be reported with position 5, which shows that positions count from
    // zero within the hash.
    const std::string hex_with_g = "c12fegc06bba254a9dc9f519b335aa7c1367a88a";
    // These cases show where each check sits. The prefix must match exactly: it is case-sensitive
    // and no leading blank is allowed. The URN must be lower-case "urn:btih:", and a '#' ends the
    // query. A hex hash is checked byte by byte, naming the first bad byte and its position, with
    // quote and NUL written as escapes. A base32 hash is upper-cased before it is checked, so the
    // letter reported is the upper-cased one. The length test counts bytes: 39 hex characters plus
    // one two-byte sequence give 41.
    const std::vector<MagnetErrorCase> cases = {
        {"upper-case prefix", "MAGNET:?xt=urn:btih:" + HEX, "Invalid magnet URI: missing 'magnet:?' prefix"},
        {"leading blank", " magnet:?xt=urn:btih:" + HEX, "Invalid magnet URI: missing 'magnet:?' prefix"},
        {"no question mark", "magnet:xt=urn:btih:" + HEX, "Invalid magnet URI: missing 'magnet:?' prefix"},
        {"empty", "", "Invalid magnet URI: missing 'magnet:?' prefix"},
        {"prefix alone", "magnet:?", "Missing xt parameter in magnet link"},
        {"only another URN", link("xt=urn:sha1:" + BASE32), "Missing xt parameter in magnet link"},
        {"btih without its colon", link("xt=urn:btih"), "Missing xt parameter in magnet link"},
        {"upper-case URN", link("xt=URN:BTIH:" + HEX), "Missing xt parameter in magnet link"},
        {"hash after the fragment", link("dn=x#&xt=urn:btih:" + HEX), "Missing xt parameter in magnet link"},
        {"g at index 5", link("xt=urn:btih:" + hex_with_g),
         "Invalid hex hash: Invalid character 'g' at position 5"},
        {"non-ASCII byte", link("xt=urn:btih:c12\xC3\xA9" "1c06bba254a9dc9f519b335aa7c1367a88a"),
         "Invalid hex hash: Invalid character '\xC3\x83' at position 3"},
        {"quote", link("xt=urn:btih:'" + HEX.substr(1)), "Invalid hex hash: Invalid character '\\'' at position 0"},
        {"NUL", link("xt=urn:btih:%00" + HEX.substr(1)), "Invalid hex hash: Invalid character '\\0' at position 0"},
        {"1 in base32", link("xt=urn:btih:YEX6DQDLXISUVHOJ6UM3GNNKPQJWPKE1"), "Invalid base32 char: 1"},
        {"lower-case letter is shown upper-cased", link("xt=urn:btih:yex6dqdlxisuvhoj6um3gnnkpqjwpk\xC3\xA9"),
         "Invalid base32 char: \xC3\x89"},
        // U+01F0 upper-cases to J and a combining caron; the caron is the bad character.
        {"expansion with a bad part", link("xt=urn:btih:YEX6DQDLXISUVHOJ6UM3GNNKPQJWPK\xC7\xB0"),
         "Invalid base32 char: \xCC\x8C"},
        // Dotless i and long s are single letters from two bytes: 31 letters, not 20 bytes.
        {"dotless i", link("xt=urn:btih:YEX6DQDLXISUVHOJ6UM3GNNKPQJWPK\xC4\xB1"),
         "Base32 info hash did not decode to 20 bytes"},
        {"long s", link("xt=urn:btih:YEX6DQDLXISUVHOJ6UM3GNNKPQJWPK\xC5\xBF"),
         "Base32 info hash did not decode to 20 bytes"},
        {"ff ligature", link("xt=urn:btih:YEX6DQDLXISUVHOJ6UM3GNNKPQJWP\xEF\xAC\x80"),
         "Base32 info hash did not decode to 20 bytes"},
        {"39 characters", link("xt=urn:btih:" + HEX.substr(1)),
         "Unsupported info hash length 39: must be 40 (hex) or 32 (base32)"},
        {"empty hash", link("xt=urn:btih:"), "Unsupported info hash length 0: must be 40 (hex) or 32 (base32)"},
        {"length counts bytes", link("xt=urn:btih:" + HEX.substr(1) + "\xC3\xA9"),
         "Unsupported info hash length 41: must be 40 (hex) or 32 (base32)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto m = parse_magnet(c.link);
        ASSERT_FALSE(m.ok());
        EXPECT_EQ(m.error(), c.error);
    }
}

// These cases show that a bad or missing dn or xl never fails the parse; it only leaves the field
// empty. Only the valid xt is always present.
TEST(Magnet, DisplayNameAndExactLength) {
    // Every case needs a valid hash, so each case's text is appended after this xt.
    const std::string xt = "xt=urn:btih:" + HEX;
    struct Case {
        std::string params;
        std::optional<std::string> name;
        std::optional<std::uint64_t> length;
    };
    // Rules for dn: "dn" with no '=' gives an empty name, the last dn wins, and a percent escape
    // that is not valid text becomes a three-byte replacement sequence. Rules for xl: it takes
    // decimal digits only, leading zeros are allowed, and the full 64-bit range is accepted; one
    // past the maximum, a sign, a letter or a blank leaves it unset. The last xl decides even when
    // it is invalid, and parameters after '#' are ignored.
    const std::vector<Case> cases = {
        {"dn=", "", std::nullopt},
        {"dn", "", std::nullopt},
        {"dn=a&dn=b", "b", std::nullopt},
        {"dn=%FFx", "\xEF\xBF\xBDx", std::nullopt},
        {"dn=a b  ", "a b", std::nullopt},  // trailing blanks of the link are dropped
        {"xl=%2B42", std::nullopt, 42},
        {"xl=+42", std::nullopt, std::nullopt},  // a '+' in the query is a blank
        {"xl=007", std::nullopt, 7},
        {"xl=18446744073709551615", std::nullopt, UINT64_MAX},
        {"xl=18446744073709551616", std::nullopt, std::nullopt},
        {"xl=-1", std::nullopt, std::nullopt},
        {"xl=12a", std::nullopt, std::nullopt},
        {"xl=", std::nullopt, std::nullopt},
        {"xl=+", std::nullopt, std::nullopt},
        {"xl=++1", std::nullopt, std::nullopt},
        {"xl=%201", std::nullopt, std::nullopt},
        {"xl=5&xl=x", std::nullopt, std::nullopt},
        {"xl=x&xl=5", std::nullopt, 5},
        {"xl=5#&xl=x", std::nullopt, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params);
        const auto m = parse_magnet(link(xt + "&" + c.params));
        ASSERT_TRUE(m.ok()) << m.error();
        EXPECT_EQ(m->display_name, c.name);
        EXPECT_EQ(m->exact_length, c.length);
    }
}

}  // namespace
}  // namespace qf

/*
 * Checks parse_host_url against a table of tracker URLs, expecting either the parser's error text
 * or a parsed host, port, path and query. http inputs are normalised like the URL standard: hosts
 * are lower-cased, the default port is dropped, dot segments are resolved and address literals are
 * rewritten canonically. udp inputs keep host case, keep port 80 and leave an absent path empty. A
 * second test checks that only numeric hosts come back with a parsed ip.
 */
#include "engine/tracker_url.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace qf {
namespace {

// ---- URL parsing --------------------------------------------------------------------------------

struct UrlCase {
    // Raw text handed to parse_host_url; it may carry spaces, tabs and newlines that the parser
    // strips.
    std::string input;
    std::string host;  // or the error text when `error` is set
    // Empty when the URL names no port or names the scheme's default, as with http and :80; udp
    // with :80 still expects 80.
    std::optional<std::uint16_t> port;
    std::string path;
    std::optional<std::string> query;
    // When set, only the error text in host is compared and the other expected fields are ignored.
    bool error = false;
};

TEST(TrackerUrl, ParsesAndSerialisesLikeTheUrlStandard) {
    const std::vector<UrlCase> cases = {
        {"http://Tracker.Example.COM:8080/ann", "tracker.example.com", 8080, "/ann", {}},
        {"http://example.com:80/a?x=1", "example.com", {}, "/a", "x=1"},
        {"http://example.com", "example.com", {}, "/", {}},
        {"http://example.com:/a", "example.com", {}, "/a", {}},
        {"http://example.com/a/../b/./c/%2E%2e/d", "example.com", {}, "/b/d", {}},
        {"http://example.com/a b\\c?x y'z", "example.com", {}, "/a%20b/c", "x%20y%27z"},
        {"http://example.com/{^}`", "example.com", {}, "/%7B%5E%7D%60", {}},
        {"http://user:pw@host.example/", "host.example", {}, "/", {}},
        {"http:///\\host.example:0081/", "host.example", 81, "/", {}},
        {"  http://ex\tample.com/\n ", "example.com", {}, "/", {}},
        {"http://1.2.3.4/", "1.2.3.4", {}, "/", {}},
        {"http://0x7f.1/", "127.0.0.1", {}, "/", {}},
        {"http://2130706433/", "127.0.0.1", {}, "/", {}},
        {"http://[0:0:0:0:0:0:0:1]:6969/", "[::1]", 6969, "/", {}},
        {"http://[::ffff:1.2.3.4]/", "[::ffff:102:304]", {}, "/", {}},
        {"http://[1:0:0:2:0:0:0:3]/", "[1:0:0:2::3]", {}, "/", {}},
        {"http://b\xC3\xBC" "cher.de/", "xn--bcher-kva.de", {}, "/", {}},
        {"http://B\xC3\x9C" "CHER.de/", "xn--bcher-kva.de", {}, "/", {}},
        {"http://%41.com/", "a.com", {}, "/", {}},
        {"udp://tracker.example.com:6969/announce", "tracker.example.com", 6969, "/announce", {}},
        {"udp://Tracker.Example:80", "Tracker.Example", 80, "", {}},
        {"udp://host.example/announce", "host.example", {}, "/announce", {}},
        {"udp:///announce", "", {}, "/announce", {}},
        {"udp://[::1]:6969", "[::1]", 6969, "", {}},
        // Failures, with the parser's texts.
        {"http://", "empty host", {}, "", {}, true},
        {"http://:80/", "empty host", {}, "", {}, true},
        {"http://user@/", "empty host", {}, "", {}, true},
        {"udp://:6969", "empty host", {}, "", {}, true},
        {"http://host:99999/", "invalid port number", {}, "", {}, true},
        {"http://host:8a/", "invalid port number", {}, "", {}, true},
        {"udp://host:1\\/", "invalid port number", {}, "", {}, true},
        {"http://1.2.3.256/", "invalid IPv4 address", {}, "", {}, true},
        {"http://example.999/", "invalid IPv4 address", {}, "", {}, true},
        {"http://1.2.3.4.5/", "invalid IPv4 address", {}, "", {}, true},
        {"http://[::1/", "invalid IPv6 address", {}, "", {}, true},
        {"http://[1:2:3]/", "invalid IPv6 address", {}, "", {}, true},
        {"udp://[::1::2]:1", "invalid IPv6 address", {}, "", {}, true},
        {"http://exa mple.com/", "invalid domain character", {}, "", {}, true},
        {"http://a<b/", "invalid domain character", {}, "", {}, true},
        {"http://a%25b/", "invalid domain character", {}, "", {}, true},
        {"udp://ho st:1", "invalid domain character", {}, "", {}, true},
        {"http://xn--a.com/", "invalid international domain name", {}, "", {}, true},
        {"http://a\xEF\xBF\xBD" "b/", "invalid international domain name", {}, "", {}, true},
        {"announce", "relative URL without a base", {}, "", {}, true},
    };
    for (const auto& c : cases) {
        // Tags each failure with its input, so a failing row can be found in the table.
        SCOPED_TRACE(c.input);
        auto url = parse_host_url(c.input);
        if (c.error) {
            // ASSERT ends the whole test at the first row that parses when it should fail, so
            // later rows go unchecked until it passes.
            ASSERT_FALSE(url.ok());
            EXPECT_EQ(url.error(), c.host);
            continue;
        }
        // The streamed error text shows why a row meant to parse did not; ASSERT returns before
        // url is dereferenced below.
        ASSERT_TRUE(url.ok()) << url.error();
        EXPECT_EQ(url->host, c.host);
        EXPECT_EQ(url->port, c.port);
        EXPECT_EQ(url->path, c.path);
        EXPECT_EQ(url->query, c.query);
    }
}

// ip is filled only for IPv4 and bracketed IPv6 literals, so the caller can connect without a name
// lookup; localhost is a name and leaves ip empty.
TEST(TrackerUrl, AddressLiteralsNeedNoLookup) {
    auto v4 = parse_host_url("http://127.0.0.1:1/");
    ASSERT_TRUE(v4.ok());
    ASSERT_TRUE(v4->ip.has_value());
    EXPECT_EQ(v4->ip->to_string(), "127.0.0.1");
    auto v6 = parse_host_url("udp://[::1]:1");
    ASSERT_TRUE(v6.ok());
    ASSERT_TRUE(v6->ip.has_value());
    EXPECT_TRUE(v6->ip->is_v6());
    auto name = parse_host_url("http://localhost/");
    ASSERT_TRUE(name.ok());
    EXPECT_FALSE(name->ip.has_value());
}

}  // namespace
}  // namespace qf

/*
 * Checks the HTTP tracker client piece by piece and then as a whole. The first tests call the pure
 * helpers directly: byte percent-encoding, building the announce URL, reading the status line and
 * headers of a raw reply, and turning a bencoded body into an AnnounceResponse with its peer list
 * filtered and capped. The fixture then runs announce against a ScriptedHttpTracker on loopback,
 * which records each request it receives and answers with a scripted reply, so tests compare the
 * exact bytes sent and the exact error text returned. ScaledClock is sped up in SetUp and reset in
 * TearDown so time limits pass quickly; tests that move megabytes or wait on cancellation set it
 * back to real time first.
 */
#include <atomic>
#include <optional>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine/tracker.hpp"
#include "tests/support/engine_support.hpp"
#include "tests/support/tracker_servers.hpp"

namespace qf {
namespace {

using namespace std::chrono_literals;
using test::ScriptedHttpTracker;

// Builds 20 consecutive character codes starting at first, giving a hash-sized input; with '0'
// every byte is printable yet must still expand to three characters.
std::string hex20(char first) {
    std::string s(20, '\0');
    for (int i = 0; i < 20; ++i) s[static_cast<std::size_t>(i)] = static_cast<char>(first + i);
    return s;
}

// Gives a fixed request the URL tests can spell out: port 6881, left 1000, uploaded and downloaded
// at their defaults (the expected query shows 0), and event "started" unless another event or none
// is passed.
AnnounceRequest sample_request(std::optional<std::string> event = "started") {
    AnnounceRequest r;
    for (std::size_t i = 0; i < 20; ++i) {
        // The first info_hash byte is a line feed and the rest are letters, so the expected text
        // shows control bytes and plain bytes encoded the same way.
        r.info_hash[i] = static_cast<std::uint8_t>(i == 0 ? 0x0A : 0x61 + i);
        r.peer_id[i] = static_cast<std::uint8_t>('A' + i);
    }
    r.port = 6881;
    r.left = 1000;
    r.event = std::move(event);
    return r;
}

// Reads the 20-byte array as raw characters so expected query parts go through the same encoder
// the code under test uses.
std::string encoded(const std::array<std::uint8_t, 20>& bytes) {
    return percent_encode_bytes(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// ---- the announce URL ---------------------------------------------------------------------------

TEST(TrackerHttp, PercentEncodesEveryByte) {
    EXPECT_EQ(percent_encode_bytes("\x0a"), "%0A");
    // Even letters that URLs allow unescaped come out as %XX with upper-case hex, so every byte
    // costs exactly three characters.
    EXPECT_EQ(percent_encode_bytes("a"), "%61");
    EXPECT_EQ(percent_encode_bytes(std::string("\x00\xff", 2)), "%00%FF");
    // 20 bytes at three characters each gives 60.
    EXPECT_EQ(percent_encode_bytes(hex20('0')).size(), 60u);
}

TEST(TrackerHttp, AnnounceUrlAppendsTheParametersToTheQuery) {
    const AnnounceRequest r = sample_request();
    const std::string params = "info_hash=" + encoded(r.info_hash) + "&peer_id=" + encoded(r.peer_id) +
                               "&port=6881&uploaded=0&downloaded=0&left=1000&compact=1";
    // With no query in the base, the parameters start after a new '?'; compact=1 is always sent
    // and event comes last.
    EXPECT_EQ(build_announce_url("http://t.example/announce", r), "http://t.example/announce?" + params + "&event=started");
    // An existing query such as a passkey stays in front, joined to the parameters by '&'.
    EXPECT_EQ(build_announce_url("http://t.example/a?passkey=k", r), "http://t.example/a?passkey=k&" + params + "&event=started");
    // A request with no event leaves the event parameter out entirely rather than sending it
    // empty.
    EXPECT_EQ(build_announce_url("http://t.example/a", sample_request(std::nullopt)), "http://t.example/a?" + params);
    // The parameters go before a fragment, not into it; a '?' inside the fragment does not count.
    EXPECT_EQ(build_announce_url("http://t.example/a#frag?x", sample_request(std::nullopt)),
              "http://t.example/a?" + params + "#frag?x");
    AnnounceRequest big = sample_request("completed");
    // The largest 64-bit value must appear in full decimal, so the counters are not narrowed on
    // the way into the URL.
    big.uploaded = 18446744073709551615ull;
    big.downloaded = 7;
    EXPECT_NE(build_announce_url("http://t/", big).find("&uploaded=18446744073709551615&downloaded=7&"), std::string::npos);
    EXPECT_TRUE(build_announce_url("http://t/", big).ends_with("&event=completed"));
}

// ---- reading replies ----------------------------------------------------------------------------

PeerAddr v4peer(const char* ip, std::uint16_t port) { return PeerAddr(boost::asio::ip::make_address(ip), port); }

// Each case pairs a raw reply with the exact error, or an empty string for success; together they
// pin that the status code must be exactly three digits (0200 fails), that leading blanks and
// Unicode spaces between status parts are tolerated, that 301, 404 and a missing code are errors
// quoting the status line with invalid UTF-8 replaced by U+FFFD, and that header lines must end in
// CR LF.
TEST(TrackerHttp, ReadsTheStatusLineAndHeaders) {
    struct Case {
        std::string response;
        std::string error;  // empty: success
    };
    // The chunked cases show the match is on the text "transfer-encoding: chunked" in any letter
    // case, even inside another header's value, while the header without the space, or with
    // chunked after another coding, passes; the last case shows Content-Length is not compared and
    // bytes after the dictionary are ignored.
    const std::vector<Case> cases = {
        {"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nd8:intervali900ee", ""},
        {"HTTP/1.0 200\r\n\r\nde", ""},
        {"  HTTP/1.0\xC2\xA0\t200\xE2\x80\x83OK\r\n\r\nde", ""},
        {"HTTP/1.0 0200 OK\r\n\r\nde", "tracker HTTP status: HTTP/1.0 0200 OK"},
        {"HTTP/1.0\r\n\r\nde", "tracker HTTP status: HTTP/1.0"},
        {"HTTP/1.1 301 Moved Permanently\r\nLocation: http://elsewhere/\r\n\r\n",
         "tracker HTTP status: HTTP/1.1 301 Moved Permanently"},
        {"HTTP/1.0 404 Not \xFF\r\n\r\n", "tracker HTTP status: HTTP/1.0 404 Not \xEF\xBF\xBD"},
        {"HTTP/1.0 200 OK\nServer: x\n\nde", "malformed HTTP response"},
        {"abc", "malformed HTTP response"},
        {"", "malformed HTTP response"},
        {"HTTP/1.0 200 OK\r\nTransfer-Encoding: CHUNKED\r\n\r\n2\r\nde\r\n0\r\n\r\n",
         "tracker used chunked encoding (unsupported)"},
        {"HTTP/1.0 200 OK\r\nX-Note: transfer-encoding: chunked\r\n\r\nde", "tracker used chunked encoding (unsupported)"},
        {"HTTP/1.0 200 OK\r\nTransfer-Encoding:chunked\r\n\r\nde", ""},
        {"HTTP/1.0 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\nde", ""},
        {"HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\nd8:intervali5eeTRAILING", ""},
    };
    // SCOPED_TRACE prints the reply with any failure, since one loop covers every case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.response);
        auto r = read_http_tracker_reply(c.response);
        if (c.error.empty()) {
            EXPECT_TRUE(r.ok()) << r.error();
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), c.error);
        }
    }
    // The body is bencode: its decoder's text comes through unchanged.
    auto bad = read_http_tracker_reply("HTTP/1.0 200 OK\r\n\r\nd8:interval");
    ASSERT_FALSE(bad.ok());
    // Comparing with bencode_decode on the same body shows the reader adds no prefix to decoder
    // errors.
    EXPECT_EQ(bad.error(), bencode_decode("d8:interval").error());
}

TEST(TrackerHttp, ParsesTrackerReplies) {
    // A string failure reason becomes the error text after "tracker: ".
    auto banned = parse_tracker_response("d14:failure reason6:bannede");
    ASSERT_FALSE(banned.ok());
    EXPECT_EQ(banned.error(), "tracker: banned");
    // A failure reason that is not a string still fails the reply, shown as "?", even though a
    // usable interval is present.
    auto odd = parse_tracker_response("d14:failure reasoni1e8:intervali5ee");
    ASSERT_FALSE(odd.ok());
    EXPECT_EQ(odd.error(), "tracker: ?");
    // Bytes that are not valid UTF-8 are replaced by U+FFFD rather than rejected.
    auto lossy = parse_tracker_response("d14:failure reason3:a\xFF" "be");
    ASSERT_FALSE(lossy.ok());
    EXPECT_EQ(lossy.error(), "tracker: a\xEF\xBF\xBD" "b");

    // A negative interval falls back to 1800, an empty compact peers string gives no peers, and
    // absent counts stay empty optionals rather than zero.
    auto defaults = parse_tracker_response("d8:intervali-5e5:peers0:e");
    ASSERT_TRUE(defaults.ok());
    EXPECT_EQ(defaults->interval, 1800u);
    EXPECT_TRUE(defaults->peers.empty());
    EXPECT_FALSE(defaults->complete.has_value());
    EXPECT_FALSE(defaults->incomplete.has_value());
    auto empty = parse_tracker_response("de");
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(empty->interval, 1800u);

    // A reply that is not a dictionary is an error, not a quiet success without peers.
    for (const char* body : {"le", "i5e", "4:spam"}) {
        auto r = parse_tracker_response(body);
        ASSERT_FALSE(r.ok()) << body;
        EXPECT_EQ(r.error(), "tracker reply is not a bencoded dictionary");
    }

    // A negative complete is dropped, while zero incomplete and zero interval are kept as given,
    // so zero is never treated as missing.
    auto counts = parse_tracker_response("d8:completei-1e10:incompletei0e8:intervali0ee");
    ASSERT_TRUE(counts.ok());
    EXPECT_FALSE(counts->complete.has_value());
    EXPECT_EQ(counts->incomplete, 0u);
    EXPECT_EQ(counts->interval, 0u);
    // Values of the wrong bencode type count as absent: a string complete is dropped and a string
    // interval gives the 1800 default.
    auto typed = parse_tracker_response("d8:complete1:58:interval3:abce");
    ASSERT_TRUE(typed.ok());
    EXPECT_FALSE(typed->complete.has_value());
    EXPECT_EQ(typed->interval, 1800u);

    // "min interval" is kept when it is an integer of 0 or more, and absent otherwise.
    const std::vector<std::pair<const char*, std::optional<std::uint64_t>>> min_intervals = {
        {"d8:intervali1771e12:min intervali885ee", 885}, {"d12:min intervali0ee", 0},
        {"d12:min intervali-1ee", std::nullopt},       {"d12:min interval3:900e", std::nullopt},
        {"d8:intervali1771ee", std::nullopt},
    };
    for (const auto& [body, expected] : min_intervals) {
        auto r = parse_tracker_response(body);
        ASSERT_TRUE(r.ok()) << body;
        EXPECT_EQ(r->min_interval, expected) << body;
    }
}

TEST(TrackerHttp, ReadsPeersInEveryForm) {
    // Two 6-byte entries plus one stray byte make the 13-byte string; only the two whole entries
    // become peers.
    const std::string two = test::compact_peer(10, 0, 0, 1, 6881) + test::compact_peer(10, 0, 0, 2, 6882) + "x";
    auto compact = parse_tracker_response("d5:peers13:" + two + "e");
    ASSERT_TRUE(compact.ok());
    EXPECT_EQ(compact->peers, (std::vector<PeerAddr>{v4peer("10.0.0.1", 6881), v4peer("10.0.0.2", 6882)}));
    // Five bytes are less than one entry, which gives no peers and no error.
    auto short_compact = parse_tracker_response("d5:peers5:abcdee");
    ASSERT_TRUE(short_compact.ok());
    EXPECT_TRUE(short_compact->peers.empty());

    // Only the first entry survives: a host name in ip, a port above 65535 and an entry that is
    // not a dictionary are each dropped, while the extra peer id key is ignored.
    auto list = parse_tracker_response(
        "d5:peersl"
        "d2:ip8:10.0.0.17:peer id20:aaaaaaaaaaaaaaaaaaaa4:porti6881ee"
        "d2:ip16:tracker.example.4:porti6881ee"
        "d2:ip8:10.0.0.24:porti70000ee"
        "i5e"
        "ee");
    ASSERT_TRUE(list.ok());
    EXPECT_EQ(list->peers, (std::vector<PeerAddr>{v4peer("10.0.0.1", 6881)}));

    // The 18-byte peers6 string holds one entry, 16 address bytes for ::1 and a two-byte port;
    // IPv6 peers come after the IPv4 ones, hence peers[2].
    std::string v6(16, '\0');
    v6[15] = 1;
    auto mixed = parse_tracker_response("d5:peers12:" + test::compact_peer(10, 0, 0, 1, 1) +
                                        test::compact_peer(10, 0, 0, 2, 2) + "6:peers618:" + v6 +
                                        test::be_bytes(6969, 2) + "e");
    ASSERT_TRUE(mixed.ok());
    ASSERT_EQ(mixed->peers.size(), 3u);
    EXPECT_EQ(mixed->peers[2], v4peer("::1", 6969));

    // Duplicates are kept: the announce task counts them and queues one.
    auto dup = parse_tracker_response("d5:peers12:" + test::compact_peer(10, 0, 0, 1, 1) +
                                      test::compact_peer(10, 0, 0, 1, 1) + "e");
    ASSERT_TRUE(dup.ok());
    EXPECT_EQ(dup->peers.size(), 2u);
}

TEST(TrackerHttp, DropsAddressesNoPeerCanHave) {
    std::string bad6(16, '\0');  // ::
    std::string multicast6(16, '\0');
    multicast6[0] = static_cast<char>(0xFF);
    multicast6[1] = 0x02;
    multicast6[15] = 1;
    const std::string compact = test::compact_peer(10, 0, 0, 1, 0) + test::compact_peer(0, 0, 0, 0, 1) +
                                test::compact_peer(255, 255, 255, 255, 1) + test::compact_peer(224, 0, 0, 1, 1) +
                                test::compact_peer(127, 0, 0, 1, 1) + test::compact_peer(192, 168, 1, 2, 3);
    auto r = parse_tracker_response("d5:peers" + std::to_string(compact.size()) + ":" + compact + "6:peers636:" +
                                    bad6 + test::be_bytes(1, 2) + multicast6 + test::be_bytes(1, 2) + "e");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->peers, (std::vector<PeerAddr>{v4peer("127.0.0.1", 1), v4peer("192.168.1.2", 3)}));

    // Builds one peer dictionary as the list form carries it, to call peer_from_dict directly.
    auto dict = [](const std::string& ip, int port) {
        BencodeDict d;
        d["ip"] = BencodeValue(ip);
        d["port"] = BencodeValue(std::int64_t{port});
        return BencodeValue(std::move(d));
    };
    // v4peer parses any address text, so it builds the IPv6 expectation here too.
    EXPECT_EQ(peer_from_dict(dict("::1", 80)), v4peer("::1", 80));
    EXPECT_EQ(peer_from_dict(dict("10.0.0.1", 65535)), v4peer("10.0.0.1", 65535));
    // Each pair must be refused: port 0 or negative, unspecified or multicast addresses, a leading
    // zero in an octet, a zone suffix, a trailing space, an embedded NUL, and a byte that is not
    // UTF-8.
    for (const auto& [ip, port] : std::vector<std::pair<std::string, int>>{
             {"10.0.0.1", 0}, {"0.0.0.0", 1}, {"ff02::1", 1}, {"010.0.0.1", 1}, {"fe80::1%eth0", 1},
             {"10.0.0.1 ", 1}, {std::string("10.0.0.1\0", 9), 1}, {"\xFF", 1}, {"10.0.0.1", -1}}) {
        EXPECT_FALSE(peer_from_dict(dict(ip, port)).has_value()) << ip << " " << port;
    }
    // A value that is not a dictionary yields no peer rather than an error.
    EXPECT_FALSE(peer_from_dict(BencodeValue(std::int64_t{1})).has_value());
}

TEST(TrackerHttp, BoundsThePeersOfOneReply) {
    // 3000 distinct addresses 10.1.x.y, from the high and low bytes of i, so no entry repeats.
    std::string compact;
    for (int i = 0; i < 3000; ++i) {
        compact += test::compact_peer(10, 1, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i), 1000);
    }
    std::string v6(16, '\0');
    v6[15] = 1;
    auto r = parse_tracker_response("d5:peers" + std::to_string(compact.size()) + ":" + compact + "6:peers618:" + v6 +
                                    test::be_bytes(1, 2) + "e");
    ASSERT_TRUE(r.ok());
    // The reply ends with one IPv6 peer after the long IPv4 list, so a last peer that is IPv4
    // shows the cap fills in reading order and the IPv6 entry is the one cut.
    EXPECT_EQ(r->peers.size(), MAX_REPLY_PEERS);
    EXPECT_TRUE(r->peers.back().address().is_v4());
}

// ---- the exchange, against a scripted server ----------------------------------------------------

class TrackerHttpExchange : public testing::Test {
protected:
    // The 15 s limit passes in 0.75 s: short, yet long enough for an exchange on a loaded machine.
    void SetUp() override { ScaledClock::set_scale(20.0); }
    void TearDown() override { ScaledClock::set_scale(1.0); }

    // Runs one announce to completion on the fixture's runtime and returns its result, so each
    // test reads like a plain call.
    Result<AnnounceResponse> run(std::string url, AnnounceRequest request = sample_request()) {
        return test::block_on(rt, [&]() -> Awaitable<Result<AnnounceResponse>> {
            co_return co_await announce(url, request);
        });
    }
    // Always the numeric loopback address, which is why the expected Host lines read 127.0.0.1.
    std::string base(const ScriptedHttpTracker& server) const {
        return "http://127.0.0.1:" + std::to_string(server.port());
    }

    Runtime rt{2, 2};
};

// The minimal accepted head: status 200, no headers, then the body directly.
ScriptedHttpTracker::Reply ok_reply(std::string body) { return {"HTTP/1.0 200 OK\r\n\r\n" + std::move(body)}; }

TEST_F(TrackerHttpExchange, SendsTheRequestAndReadsTheReply) {
    ScriptedHttpTracker server([](const std::string&) {
        return ok_reply("d8:completei3e10:incompletei4e8:intervali900e5:peers6:" +
                        test::compact_peer(127, 0, 0, 1, 6882) + "e");
    });
    const AnnounceRequest req = sample_request();
    auto r = run(base(server) + "/announce", req);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->complete, 3u);
    EXPECT_EQ(r->incomplete, 4u);
    EXPECT_EQ(r->interval, 900u);
    EXPECT_EQ(r->peers, (std::vector<PeerAddr>{v4peer("127.0.0.1", 6882)}));
    ASSERT_EQ(server.requests().size(), 1u);
    // The whole request is pinned byte for byte: HTTP/1.0, a Host line without the port, a fixed
    // User-Agent, Connection: close, and no body.
    EXPECT_EQ(server.requests()[0], "GET /announce?info_hash=" + encoded(req.info_hash) + "&peer_id=" +
                                        encoded(req.peer_id) +
                                        "&port=6881&uploaded=0&downloaded=0&left=1000&compact=1&event=started "
                                        "HTTP/1.0\r\nHost: 127.0.0.1\r\nUser-Agent: Quillfern/1.4.1\r\n"
                                        "Connection: close\r\n\r\n");
}

TEST_F(TrackerHttpExchange, KeepsTheTrackersQueryAndDropsTheFragment) {
    ScriptedHttpTracker server([](const std::string&) { return ok_reply("de"); });
    // The passkey's own escape %20 must reach the server untouched, and the fragment must not be
    // sent.
    ASSERT_TRUE(run(base(server) + "/a?passkey=x%20y#frag", sample_request(std::nullopt)).ok());
    // The path "/a/../b c" must arrive as /b%20c: the dot segment removed and the space escaped.
    auto by_name = run("http://localhost:" + std::to_string(server.port()) + "/a/../b c");
    ASSERT_TRUE(by_name.ok()) << by_name.error();
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_TRUE(requests[0].starts_with("GET /a?passkey=x%20y&info_hash=")) << requests[0];
    EXPECT_NE(requests[0].find("&compact=1 HTTP/1.0\r\nHost: 127.0.0.1\r\n"), std::string::npos) << requests[0];
    // A host name goes through the resolver; the Host line never carries the port.
    EXPECT_TRUE(requests[1].starts_with("GET /b%20c?info_hash=")) << requests[1];
    EXPECT_NE(requests[1].find("\r\nHost: localhost\r\n"), std::string::npos) << requests[1];
}

TEST_F(TrackerHttpExchange, ReportsEachFailureWithItsText) {
    struct Case {
        std::string name;
        ScriptedHttpTracker::Reply reply;
        std::string error;
    };
    // The last case, named for a reply that is complete but never closed, expects a timeout: a
    // finished body alone does not end the read.
    const std::vector<Case> cases = {
        {"redirect", {"HTTP/1.0 301 Moved\r\nLocation: http://127.0.0.1:1/\r\n\r\n"}, "tracker HTTP status: HTTP/1.0 301 Moved"},
        {"error status", {"HTTP/1.1 503 Service Unavailable\r\n\r\n"}, "tracker HTTP status: HTTP/1.1 503 Service Unavailable"},
        {"chunked", {"HTTP/1.1 200 OK\r\ntransfer-encoding: Chunked\r\n\r\n2\r\nde\r\n0\r\n\r\n"},
         "tracker used chunked encoding (unsupported)"},
        {"bare line feeds", {"HTTP/1.0 200 OK\n\nde"}, "malformed HTTP response"},
        {"closed at once", {""}, "malformed HTTP response"},
        {"failure reason", ok_reply("d14:failure reason14:unregistered ie"), "tracker: unregistered i"},
        {"no dictionary", ok_reply("le"), "tracker reply is not a bencoded dictionary"},
        {"complete but never closed", {"HTTP/1.0 200 OK\r\n\r\nde", false}, "tracker timed out"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedHttpTracker server([&](const std::string&) { return c.reply; });
        auto r = run(base(server) + "/announce");
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.error);
        EXPECT_EQ(server.requests().size(), 1u);  // no redirect is followed, nothing is retried
    }
}

TEST_F(TrackerHttpExchange, ReadsAtMostTwoMebibytes) {
    ScaledClock::set_scale(1.0);  // moving megabytes must not race the limit
    // A reply whose dictionary ends exactly at the limit succeeds; one byte more and the cut
    // leaves it unfinished.
    const auto reply_of_size = [](std::size_t total) {
        const std::string head = "HTTP/1.0 200 OK\r\n\r\n";
        const std::string open = "d8:intervali77e3:pad";
        // First guess at the padding size, which ignores the digits of its own length prefix and
        // the colon.
        std::size_t pad = total - head.size() - open.size() - 1;
        std::string len = std::to_string(pad);
        // The prefix's digit count depends on the padding size, so the loop repeats until they
        // agree; for total 100 the head takes 19 bytes and the opening 20, the guess 60 gives n =
        // 100-19-20-1-2-1 = 57, and 57 then confirms itself: 19+20+2+1+57+1 = 100.
        for (;;) {  // the length prefix takes room too
            const std::size_t n = total - head.size() - open.size() - 1 - len.size() - 1;
            if (std::to_string(n) == len) {
                pad = n;
                break;
            }
            len = std::to_string(n);
        }
        return head + open + len + ":" + std::string(pad, 'x') + "e";
    };
    for (const std::size_t extra : {0u, 1u}) {
        SCOPED_TRACE(extra);
        const std::string bytes = reply_of_size(MAX_HTTP_RESPONSE + extra);
        ASSERT_EQ(bytes.size(), MAX_HTTP_RESPONSE + extra);
        // A further mebibyte of filler follows the reply, so a reader that ignored the limit would
        // keep reading past it.
        ScriptedHttpTracker server([&](const std::string&) { return ScriptedHttpTracker::Reply{bytes + std::string(1 << 20, 'y')}; });
        auto r = run(base(server) + "/announce");
        if (extra == 0) {
            ASSERT_TRUE(r.ok()) << r.error().substr(0, 200);
            EXPECT_EQ(r->interval, 77u);
        } else {
            ASSERT_FALSE(r.ok());
            // One byte over, the cut leaves the dictionary without its final e, so the failure
            // must come from decoding the cut body, not from waiting on the server.
            EXPECT_NE(r.error(), "tracker timed out");
        }
    }
}

TEST_F(TrackerHttpExchange, FailsBeforeConnectingWhereItMust) {
    // The scheme is the text before the first colon, or the whole text when there is none, and is
    // matched exactly, so upper-case HTTP fails; the last three cases fail on the port or host,
    // before any connection.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"https://tracker.example/announce", "unsupported tracker scheme (https)"},
        {"wss:tracker.example", "unsupported tracker scheme (wss)"},
        {"HTTP://tracker.example/", "unsupported tracker scheme (HTTP)"},
        {"tracker.example", "unsupported tracker scheme (tracker.example)"},
        {"", "unsupported tracker scheme ()"},
        {"http://tracker.example:99999/", "invalid port number"},
        {"http://[::1/", "invalid IPv6 address"},
        {"http://exa mple/", "invalid domain character"},
    };
    for (const auto& [url, error] : cases) {
        auto r = run(url);
        ASSERT_FALSE(r.ok()) << url;
        EXPECT_EQ(r.error(), error) << url;
    }
}

TEST_F(TrackerHttpExchange, ConnectionErrorsCarryTheSystemText) {
    auto r = run("http://127.0.0.1:" + std::to_string(test::unused_loopback_port()) + "/announce");
    ASSERT_FALSE(r.ok());
    // The expected text is the operating system's message for a refused connection followed by its
    // error code.
    EXPECT_EQ(r.error(), "Connection refused (os error 111)");
    // The .invalid domain is reserved and never resolves; resolver messages vary by system, so
    // only a non-empty error is required.
    auto unknown = run("http://no-such-host.invalid/announce");
    ASSERT_FALSE(unknown.ok());
    EXPECT_FALSE(unknown.error().empty());
}

TEST_F(TrackerHttpExchange, CancellingTheTaskAbandonsTheExchange) {
    ScaledClock::set_scale(1.0);  // the server's silence must outlast the cancellation, not the limit
    // The server sends only a status line and keeps the connection open, so announce stays
    // suspended until it is cancelled.
    ScriptedHttpTracker server([](const std::string&) { return ScriptedHttpTracker::Reply{"HTTP/1.0 200 OK\r\n", false}; });
    auto finished = std::make_shared<std::atomic<bool>>(false);
    const std::string url = base(server) + "/announce";
    // The URL and flag are passed as parameters, which a coroutine copies into its frame; captures
    // would belong to the lambda object, destroyed once this statement ends while the task still
    // runs.
    Task t = rt.spawn([](std::string url, std::shared_ptr<std::atomic<bool>> finished) -> Awaitable<void> {
        const AnnounceRequest req = sample_request();
        [[maybe_unused]] auto outcome = co_await announce(url, req);
        finished->store(true);  // never reached: cancellation ends the task
    }(url, finished));
    // Aborting only after the request has arrived makes the cancellation hit the exchange mid-read
    // rather than before it connects.
    ASSERT_TRUE(test::wait_until([&] { return server.requests().size() == 1; }));
    t.abort();
    ASSERT_TRUE(test::wait_until([&] { return t.is_finished(); }));
    EXPECT_FALSE(finished->load());
}

}  // namespace
}  // namespace qf

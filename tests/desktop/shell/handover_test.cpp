/*
 * Covers the message a later launch sends to the running instance: encode_handover writes a length
 * header plus JSON, HandoverReader gathers it from chunks of any size, and decode_handover checks
 * the JSON shape and the limits.
 */
#include <gtest/gtest.h>

#include "desktop/shell/handover.hpp"

namespace qf::shell {
namespace {

Handover sample() {
    return Handover{{"quillfern", "magnet:?xt=urn:btih:x", "dir/a b.torrent", "\xC3\xA9.torrent"},
                    "/home/u",
                    "startup_1",
                    "token-2"};
}

// Frames JSON by hand with a four-byte big-endian length, so a 300-byte body gets 00 00 01 2C,
// letting tests reach the reader with bodies encode_handover would refuse to write.
std::string framed_json(std::string_view json) {
    std::string out(4, '\0');
    const auto n = static_cast<std::uint32_t>(json.size());
    out[0] = static_cast<char>(n >> 24);
    out[1] = static_cast<char>(n >> 16);
    out[2] = static_cast<char>(n >> 8);
    out[3] = static_cast<char>(n);
    return out + std::string(json);
}

TEST(Handover, RoundTripsByteByByte) {
    const auto framed = encode_handover(sample());
    ASSERT_TRUE(framed) << framed.error();
    HandoverReader reader;
    for (std::size_t i = 0; i + 1 < framed->size(); ++i) {
        // Every byte before the last must leave the reader incomplete; the final byte completes
        // it.
        ASSERT_EQ(reader.feed(framed->substr(i, 1)), HandoverReader::State::incomplete) << i;
    }
    ASSERT_EQ(reader.feed(framed->substr(framed->size() - 1)), HandoverReader::State::complete);
    EXPECT_EQ(reader.message(), sample());
}

TEST(Handover, RefusesBadMessages) {
    struct Case {
        const char* name;
        std::string json;
    };
    const Case cases[] = {
        {"not json", "{\"argv\":["},
        {"not an object", "[\"a\"]"},
        {"no argv", "{\"cwd\":\"/\"}"},
        {"no cwd", "{\"argv\":[]}"},
        {"argv not an array", "{\"argv\":\"x\",\"cwd\":\"/\"}"},
        {"non-string argument", "{\"argv\":[\"a\",1],\"cwd\":\"/\"}"},
        {"null argument", "{\"argv\":[null],\"cwd\":\"/\"}"},
        {"non-string cwd", "{\"argv\":[],\"cwd\":5}"},
        {"non-string token", "{\"argv\":[],\"cwd\":\"/\",\"activation_token\":[]}"},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(decode_handover(c.json)) << c.name;
        HandoverReader r;
        // The same bad body inside a well-formed frame must also fail the reader and leave an
        // error text.
        EXPECT_EQ(r.feed(framed_json(c.json)), HandoverReader::State::failed) << c.name;
        EXPECT_FALSE(r.error().empty());
    }
}

TEST(Handover, LimitsSizeAndArgumentCount) {
    // A length above 1 MiB fails on the header alone, before any body is buffered.
    HandoverReader big;
    // Read as framed_json writes it, this header gives 0x00100001, that is 1,048,577 bytes; once
    // failed, the reader stays failed on further input.
    EXPECT_EQ(big.feed(std::string("\x00\x10\x00\x01", 4)), HandoverReader::State::failed);
    EXPECT_EQ(big.feed("more"), HandoverReader::State::failed);

    Handover many;
    many.argv.assign(MAX_HANDOVER_ARGS + 1, "a");
    EXPECT_FALSE(encode_handover(many));
    // The same argument count written by hand is refused on decode too, not only on encode.
    std::string json = "{\"cwd\":\"/\",\"argv\":[";
    for (std::size_t i = 0; i <= MAX_HANDOVER_ARGS; ++i) json += i ? ",\"a\"" : "\"a\"";
    json += "]}";
    EXPECT_FALSE(decode_handover(json));

    Handover huge;
    huge.argv = {std::string(MAX_HANDOVER_BYTES, 'x')};
    EXPECT_FALSE(encode_handover(huge));

    Handover bad_utf8;
    bad_utf8.argv = {"q", "\xff.torrent"};
    EXPECT_FALSE(encode_handover(bad_utf8));
}

TEST(Handover, TruncatedMessageStaysIncompleteAndTrailingBytesFail) {
    const auto framed = encode_handover(sample());
    ASSERT_TRUE(framed);
    HandoverReader cut;
    EXPECT_EQ(cut.feed(framed->substr(0, framed->size() - 3)), HandoverReader::State::incomplete);
    HandoverReader extra;
    // A truncated body or header waits for more bytes, while a single byte past the declared
    // length fails.
    EXPECT_EQ(extra.feed(*framed + "x"), HandoverReader::State::failed);
    HandoverReader header_only;
    EXPECT_EQ(header_only.feed(framed->substr(0, 2)), HandoverReader::State::incomplete);
}

TEST(Handover, OptionalTokensAndUnknownKeys) {
    // Unknown keys, nested ones included, are skipped, and missing startup and activation tokens
    // come back empty.
    const auto h = decode_handover("{\"argv\":[\"q\"],\"cwd\":\"/x\",\"other\":{\"deep\":[1,2]}}");
    ASSERT_TRUE(h) << h.error();
    EXPECT_EQ(h->cwd, "/x");
    EXPECT_TRUE(h->startup_id.empty());
    EXPECT_TRUE(h->activation_token.empty());
}

}  // namespace
}  // namespace qf::shell

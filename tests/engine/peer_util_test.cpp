/*
 * Unit tests for peer helpers that need no socket: naming a client from a peer id, building and
 * reading the extension handshake, bencode dictionary order and lookup, the 68-byte handshake,
 * which addresses may be dialled, and how addresses print. Each test feeds fixed inputs and
 * compares exact outputs, so any change to one of these formats shows up as a mismatch here.
 */
#include "engine/peer_util.hpp"

#include <string>

#include <gtest/gtest.h>

#include "engine/peer_task.hpp"
#include "support/fake_peer.hpp"
#include "tests/engine/torrent_fixture.hpp"
#include "tests/support/bencode_values.hpp"

namespace qf {
namespace {

using namespace std::string_literals;
using test::bint;
using test::bstr;
using test::peer_id_of;

// Only the first 8 bytes decide: a dash, a two-character code, four version characters that are
// letters or digits, and a dash. An unlisted code such as "XY" or "Lt" keeps the code itself as
// the name. An underscore or non-ASCII byte in the version, a missing closing dash, or another
// layout gives "unknown".
TEST(PeerUtil, ClientNamesComeFromTheCodeAndVersionOfTheIdForm) {
    const struct {
        const char* first8;
        const char* name;
    } cases[] = {
        {"-qB4500-", "qBittorrent 4500"}, {"-UT355S-", "uTorrent 355S"}, {"-TW1300-", "Quillfern 1300"},
        {"-lt0D60-", "libtorrent 0D60"},  {"-LT0D60-", "libtorrent 0D60"}, {"-Lt0D60-", "Lt 0D60"},
        {"-XY0123-", "XY 0123"},          {"-TR3000-", "Transmission 3000"}, {"-BI2000-", "BiglyBT 2000"},
        {"-qB4_50-", "unknown"},          {"M7-2-2--", "unknown"},         {"-qB45000", "unknown"},
        {"-qB4\xc3\xa9" "0-", "unknown"},
    };
    for (const auto& c : cases) {
        // The last 12 bytes never matter, not even when they are not text.
        EXPECT_EQ(client_name_from_peer_id(peer_id_of(std::string(c.first8) + "abcdefghijkl")), c.name) << c.first8;
        // The same id with twelve 0xff bytes as its tail must still give the same name.
        EXPECT_EQ(client_name_from_peer_id(peer_id_of(std::string(c.first8) + std::string(12, '\xff'))), c.name);
    }
}

TEST(PeerUtil, OurExtensionHandshakeHasMetadataSizeOnlyWhenKnownAndAlwaysOurRequestQueue) {
    // Keys appear in byte order (m, metadata_size, reqq, v). metadata_size appears only when a
    // size is passed, while reqq is always 2048.
    EXPECT_EQ(extension_handshake_payload(std::nullopt), "d1:md11:ut_metadatai1ee4:reqqi2048e1:v15:Quillfern 1.4.1e");
    EXPECT_EQ(extension_handshake_payload(12345),
              "d1:md11:ut_metadatai1ee13:metadata_sizei12345e4:reqqi2048e1:v15:Quillfern 1.4.1e");
}

// An out-of-range or wrongly typed field becomes nullopt instead of failing the parse. The cases
// bound ut_metadata to 1..255 and metadata_size to 1..16777216, and allow reqq from 0 up to the
// int64 maximum. A non-dictionary m or payload leaves every field empty.
TEST(PeerUtil, ExtensionHandshakeFieldsAreTakenOnlyInRange) {
    struct Case {
        std::string payload;
        std::optional<std::uint8_t> ut_metadata;
        std::optional<std::uint64_t> metadata_size;
        std::optional<std::uint64_t> reqq;
    };
    const Case cases[] = {
        {"d1:md11:ut_metadatai1ee13:metadata_sizei1e4:reqqi0ee", 1, 1, 0},
        {"d1:md11:ut_metadatai255ee13:metadata_sizei16777216e4:reqqi250ee", 255, 16777216, 250},
        {"d1:md11:ut_metadatai0ee13:metadata_sizei0e4:reqqi-1ee", {}, {}, {}},
        {"d1:md11:ut_metadatai256ee13:metadata_sizei16777217ee", {}, {}, {}},
        {"d1:md11:ut_metadata1:3e13:metadata_size3:100e", {}, {}, {}},
        {"d1:mli1ee13:metadata_sizei-5ee", {}, {}, {}},
        {"d1:md11:ut_metadatai-1eee", {}, {}, {}},
        {"d4:reqqi9223372036854775807ee", {}, {}, 9223372036854775807ull},
        {"le", {}, {}, {}},
        {"i3e", {}, {}, {}},
    };
    for (const auto& c : cases) {
        auto h = parse_extension_handshake(c.payload);
        ASSERT_TRUE(h.ok()) << c.payload;
        EXPECT_EQ(h->ut_metadata, c.ut_metadata) << c.payload;
        EXPECT_EQ(h->metadata_size, c.metadata_size) << c.payload;
        EXPECT_EQ(h->reqq, c.reqq) << c.payload;
    }
    // Only bencode that cannot be parsed, like this truncated dictionary, makes the parse itself
    // fail.
    EXPECT_FALSE(parse_extension_handshake("d1:m").ok());
}

TEST(PeerUtil, DictionariesAreOrderedByKeyBytesAndLookedUpSafely) {
    // Keys are inserted out of order yet encoded sorted by their bytes.
    EXPECT_EQ(bencode_to_bytes(dict_of({{"total_size", bint(9)}, {"piece", bint(2)}, {"msg_type", bint(1)}})),
              "d8:msg_typei1e5:piecei2e10:total_sizei9ee");
    const BencodeValue m = dict_of({{"ut_metadata", bint(4)}});
    ASSERT_NE(get_ut_metadata(&m), nullptr);
    EXPECT_EQ(*get_ut_metadata(&m), bint(4));
    const BencodeValue not_a_dict = bstr("ut_metadata");
    // A value that is not a dictionary, or a null pointer, yields nullptr rather than an error.
    EXPECT_EQ(get_ut_metadata(&not_a_dict), nullptr);
    EXPECT_EQ(get_ut_metadata(nullptr), nullptr);
}

TEST(PeerUtil, HandshakeBytesAndTheirChecks) {
    const InfoHash hash = test::test_sha1("hash");
    const PeerId id = peer_id_of("-TW1300-0123456789ab");
    const std::string ours = encode_handshake(hash, id);
    // 68 = 1 length byte + 19 protocol bytes + 8 reserved + 20 hash + 20 peer id.
    ASSERT_EQ(ours.size(), 68u);
    EXPECT_EQ(ours.substr(0, 20), "\x13"s + "BitTorrent protocol");
    EXPECT_EQ(ours.substr(20, 8), "\0\0\0\0\0\x10\0\0"s);
    EXPECT_EQ(ours.substr(28, 20), std::string(hash.begin(), hash.end()));
    EXPECT_EQ(ours.substr(48, 20), "-TW1300-0123456789ab");

    auto parsed = parse_handshake(ours);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed->info_hash, hash);
    EXPECT_EQ(parsed->peer_id, id);
    EXPECT_TRUE(supports_extension_protocol(*parsed));

    std::string bad_length = ours;
    bad_length[0] = 18;
    std::string bad_text = ours;
    bad_text[1] = 'b';
    for (const auto& bad : {bad_length, bad_text}) {
        auto r = parse_handshake(bad);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "Invalid handshake protocol identifier");
    }

    // Only bit 0x10 of byte 5 says anything.
    std::string others = ours;
    for (int i = 20; i < 28; ++i) others[i] = static_cast<char>(0xff);
    // Index 25 is reserved byte 5 (20 + 5). The other bits are all set, but without 0x10 the
    // extension protocol counts as unsupported.
    others[25] = static_cast<char>(0xef);
    EXPECT_FALSE(supports_extension_protocol(*parse_handshake(others)));
}

TEST(PeerUtil, AddressesThatAreNeverDialled) {
    using test::v4;
    const auto v6 = [](const char* a, unsigned short port) {
        return SocketAddr(boost::asio::ip::make_address(a), port);
    };
    EXPECT_TRUE(dialable_peer_address(v4("127.0.0.1", 6881)));
    EXPECT_TRUE(dialable_peer_address(v4("192.168.1.20", 6881)));
    EXPECT_TRUE(dialable_peer_address(v4("10.0.0.1", 1)));
    EXPECT_TRUE(dialable_peer_address(v6("::1", 6881)));
    EXPECT_TRUE(dialable_peer_address(v6("fd00::5", 6881)));
    EXPECT_TRUE(dialable_peer_address(v6("::ffff:192.168.1.20", 6881)));

    // Port 0 alone makes an otherwise usable loopback address undialable.
    EXPECT_FALSE(dialable_peer_address(v4("127.0.0.1", 0)));
    EXPECT_FALSE(dialable_peer_address(v4("0.0.0.0", 6881)));
    EXPECT_FALSE(dialable_peer_address(v4("255.255.255.255", 6881)));
    EXPECT_FALSE(dialable_peer_address(v4("224.0.0.1", 6881)));
    EXPECT_FALSE(dialable_peer_address(v4("239.255.255.250", 1900)));
    EXPECT_FALSE(dialable_peer_address(v6("::", 6881)));
    EXPECT_FALSE(dialable_peer_address(v6("ff02::1", 6881)));
    EXPECT_FALSE(dialable_peer_address(v6("::ffff:0.0.0.0", 6881)));
    EXPECT_FALSE(dialable_peer_address(v6("::ffff:255.255.255.255", 6881)));
    EXPECT_FALSE(dialable_peer_address(v6("::ffff:224.0.0.1", 6881)));
}

TEST(PeerUtil, AddressTexts) {
    EXPECT_EQ(socket_addr_text(test::v4("127.0.0.1", 6881)), "127.0.0.1:6881");
    // IPv6 addresses are printed in brackets before the port.
    EXPECT_EQ(socket_addr_text(SocketAddr(boost::asio::ip::make_address("::1"), 80)), "[::1]:80");
}

}  // namespace
}  // namespace qf

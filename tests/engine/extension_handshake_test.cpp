/*
 * Checks the extension handshake payload: the one we send, as exact bencode bytes, and the parsing
 * of a peer's, which keeps each field only when it has the right type and lies in its accepted
 * range.
 */
#include "engine/extension_handshake.hpp"

#include <string>

#include <gtest/gtest.h>

#include "tests/support/bencode_values.hpp"

namespace qf {
namespace {

using test::bint;
using test::bstr;

TEST(ExtensionHandshake, OursHasMetadataSizeOnlyWhenKnownAndAlwaysOurRequestQueue) {
    // Keys come out in byte order, so metadata_size, when known, falls between m and reqq.
    EXPECT_EQ(extension_handshake_payload(std::nullopt), "d1:md11:ut_metadatai1ee4:reqqi2048e1:v15:Quillfern 1.4.1e");
    EXPECT_EQ(extension_handshake_payload(12345),
              "d1:md11:ut_metadatai1ee13:metadata_sizei12345e4:reqqi2048e1:v15:Quillfern 1.4.1e");
}

TEST(ExtensionHandshake, FieldsAreTakenOnlyInRange) {
    struct Case {
        std::string payload;
        std::optional<std::uint8_t> ut_metadata;
        std::optional<std::uint64_t> metadata_size;
        std::optional<std::uint64_t> reqq;
    };
    // From these rows, ut_metadata is kept from 1 to 255, metadata_size from 1 to 16777216 and
    // reqq from 0 up to the largest int64; a value out of range, negative or a string, or an m
    // that is not a dictionary, leaves its field empty, and a payload that is not a dictionary
    // parses with every field empty.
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
    // Only bencode that cannot be decoded makes parsing fail.
    EXPECT_FALSE(parse_extension_handshake("d1:m").ok());
}

TEST(ExtensionHandshake, UtMetadataIsLookedUpSafely) {
    const BencodeValue m = dict_of({{"ut_metadata", bint(4)}});
    ASSERT_NE(get_ut_metadata(&m), nullptr);
    EXPECT_EQ(*get_ut_metadata(&m), bint(4));
    const BencodeValue not_a_dict = bstr("ut_metadata");
    EXPECT_EQ(get_ut_metadata(&not_a_dict), nullptr);
    EXPECT_EQ(get_ut_metadata(nullptr), nullptr);
}

}  // namespace
}  // namespace qf

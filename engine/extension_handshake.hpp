// The extension handshake in both directions (our ids of extension messages, what we read from a
// peer's handshake and what ours says), for the peer connection, the metadata exchange and the peer
// session.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "common/version.hpp"
#include "engine/bencode.hpp"

namespace qf {

// Our ids of extension messages, as we advertise them in our extension handshake.
inline constexpr std::uint8_t EXTENDED_HANDSHAKE_ID = 0;
inline constexpr std::uint8_t OUR_UT_METADATA_ID = 1;
// Product name and version sent as "v".
inline constexpr std::string_view CLIENT_VERSION_TEXT = "Quillfern " QF_VERSION;
// Largest "metadata_size" a peer may advertise: 16 MiB, at most 1,024 pieces of 16 KiB.
inline constexpr std::uint64_t MAX_METADATA_SIZE = 16777216;
// Requests of a peer we queue and serve, advertised as "reqq" in our extension handshake.
inline constexpr std::uint64_t OUR_REQUEST_QUEUE = 2048;

// The value under "ut_metadata" when `m` is present and a Dict.
const BencodeValue* get_ut_metadata(const BencodeValue* m);

// What the engine reads from a peer's extension handshake; every field is absent unless its value is
// acceptable: "m" -> "ut_metadata" an integer 1..=255, "metadata_size" 1..=MAX_METADATA_SIZE,
// "reqq" a non-negative integer.
struct ExtensionHandshake {
    std::optional<std::uint8_t> ut_metadata;
    std::optional<std::uint64_t> metadata_size;
    std::optional<std::uint64_t> reqq;
};
ExtensionHandshake read_extension_handshake(const BencodeValue& value);
// Decodes the payload first; the decoder's error when it is not bencode.
Result<ExtensionHandshake> parse_extension_handshake(std::string_view payload);

// The payload of our extension handshake: "m" {"ut_metadata": 1}, "metadata_size" when the info
// dictionary is known, "reqq" OUR_REQUEST_QUEUE, "v".
std::string extension_handshake_payload(std::optional<std::uint64_t> metadata_size);

}  // namespace qf

// Small helpers shared by the peer connection, the metadata exchange and the peer session: the
// client name shown for a peer, the bencoded dictionaries that extension messages carry, and the
// extension handshake in both directions.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/version.hpp"
#include "engine/bencode.hpp"
#include "engine/torrent.hpp"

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

// "qBittorrent 4500" for "-qB4500-...", "XY 0123" for an unknown code, "unknown" when the id does
// not have the "-CCVVVV-" form.
std::string client_name_from_peer_id(const PeerId& peer_id);

// A Dict of copies of the entries (keys distinct), ordered by key bytes.
BencodeValue dict_of(std::initializer_list<std::pair<std::string_view, BencodeValue>> entries);
std::string bencode_to_bytes(const BencodeValue& value);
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

// ut_metadata messages (the metadata exchange over the extension protocol): building requests and
// answering a peer that asks for pieces of our info dictionary. Fetching is in metadata.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/bencode.hpp"
#include "engine/metainfo.hpp"
#include "engine/wire.hpp"

namespace qf {

inline constexpr std::uint64_t METADATA_PIECE_SIZE = 16384;

// ut_metadata message types.
enum class MetadataMsg : std::int64_t { Request = 0, Data = 1, Reject = 2 };

// The payload of a ut_metadata request for piece i (to be sent under the peer's ut_metadata id).
std::string metadata_request_payload(std::uint64_t piece);

// An integer member of a decoded ut_metadata message, or null when absent or not an integer.
const std::int64_t* metadata_field(const BencodeValue& message, std::string_view key);

// The answer to one ut_metadata message (extended id 1) that a peer sent in a session: a data or
// reject message to send, or nothing when it is to be dropped (no valid ut_metadata id advertised
// by the peer, not bencode, not a request, negative or non-integer piece).
std::optional<PeerMessage> metadata_answer(std::string_view payload, std::optional<std::uint8_t> peer_ut_metadata,
                                           const Metainfo& metainfo);

}  // namespace qf

/*
 * Builds ut_metadata requests and answers a peer's requests for pieces of the info dictionary we
 * hold. metadata_answer decodes the bencoded request, checks its piece and type fields, and
 * replies under the peer's own ut_metadata id with either a data message carrying one slice of
 * info_bytes or a reject.
 */
#include "engine/metadata_message.hpp"

#include <limits>
#include <utility>

#include "engine/bencode.hpp"

namespace qf {

namespace {

// The bencoded header of a message. Only data messages carry total_size, and for them the raw
// piece bytes are appended after the dictionary, not encoded inside it.
std::string ut_metadata_payload(MetadataMsg type, std::int64_t piece, std::optional<std::int64_t> total_size) {
    if (total_size) {
        return bencode_encode(dict_of(
            {{"msg_type", static_cast<std::int64_t>(type)}, {"piece", piece}, {"total_size", *total_size}}));
    }
    return bencode_encode(dict_of({{"msg_type", static_cast<std::int64_t>(type)}, {"piece", piece}}));
}

}  // namespace

const std::int64_t* metadata_field(const BencodeValue& d, std::string_view key) {
    const BencodeValue* v = dict_get(d, key);
    return v ? v->integer() : nullptr;
}

std::string metadata_request_payload(std::uint64_t piece) {
    return ut_metadata_payload(MetadataMsg::Request, static_cast<std::int64_t>(piece), std::nullopt);
}

std::optional<PeerMessage> metadata_answer(std::string_view payload, std::optional<std::uint8_t> peer_ut_metadata,
                                           const Metainfo& metainfo) {
    if (!peer_ut_metadata) return std::nullopt;
    auto decoded = bencode_decode(payload);
    if (!decoded) return std::nullopt;
    const std::int64_t* piece = metadata_field(decoded->value, "piece");
    const std::int64_t* type = metadata_field(decoded->value, "msg_type");
    if (piece == nullptr || type == nullptr || *piece < 0 || *type != static_cast<std::int64_t>(MetadataMsg::Request)) {
        return std::nullopt;
    }
    const std::string& info = metainfo.info_bytes;
    const auto index = static_cast<std::uint64_t>(*piece);
    // The multiplication saturates instead of wrapping, so a huge piece index gives an offset that
    // is never below info.size() and is rejected. For example, piece 2 of a 40000-byte dictionary
    // gives offset 32768 and a data message whose append is clamped to the last 7232 bytes.
    const std::uint64_t offset = index > std::numeric_limits<std::uint64_t>::max() / METADATA_PIECE_SIZE
                                     ? std::numeric_limits<std::uint64_t>::max()
                                     : index * METADATA_PIECE_SIZE;
    std::string out;
    if (offset >= info.size()) {
        out = ut_metadata_payload(MetadataMsg::Reject, *piece, std::nullopt);
    } else {
        out = ut_metadata_payload(MetadataMsg::Data, *piece, static_cast<std::int64_t>(info.size()));
        out.append(info, offset, METADATA_PIECE_SIZE);
    }
    return PeerMessage::Extended{*peer_ut_metadata, std::move(out)};
}

}  // namespace qf

/*
 * Reads the fields of a peer's extension handshake that the engine uses and builds our own. Each
 * field is kept only when it is an integer within its range, so a missing or out-of-range value
 * leaves that field at its default instead of failing the handshake.
 */
#include "engine/extension_handshake.hpp"

namespace qf {

namespace {

// Null, a non-integer and a value outside lo..hi all give nullopt, which the callers treat as
// absent.
std::optional<std::int64_t> integer_in(const BencodeValue* v, std::int64_t lo, std::int64_t hi) {
    if (v == nullptr || v->integer() == nullptr) return std::nullopt;
    const std::int64_t i = *v->integer();
    if (i < lo || i > hi) return std::nullopt;
    return i;
}

}  // namespace

const BencodeValue* get_ut_metadata(const BencodeValue* m) {
    if (m == nullptr) return nullptr;
    return dict_get(*m, "ut_metadata");
}

ExtensionHandshake read_extension_handshake(const BencodeValue& value) {
    ExtensionHandshake h;
    // The id must lie in 1..255 to fit the byte it is stored in; e.g. 0 or 300 leaves ut_metadata
    // unset.
    if (auto id = integer_in(get_ut_metadata(dict_get(value, "m")), 1, 255)) {
        h.ut_metadata = static_cast<std::uint8_t>(*id);
    }
    if (auto size = integer_in(dict_get(value, "metadata_size"), 1, static_cast<std::int64_t>(MAX_METADATA_SIZE))) {
        h.metadata_size = static_cast<std::uint64_t>(*size);
    }
    if (auto reqq = integer_in(dict_get(value, "reqq"), 0, INT64_MAX)) h.reqq = static_cast<std::uint64_t>(*reqq);
    return h;
}

Result<ExtensionHandshake> parse_extension_handshake(std::string_view payload) {
    QF_TRY(auto decoded, bencode_decode(payload));
    return read_extension_handshake(decoded.value);
}

std::string extension_handshake_payload(std::optional<std::uint64_t> metadata_size) {
    BencodeDict d;
    d.emplace("m", dict_of({{"ut_metadata", std::int64_t{OUR_UT_METADATA_ID}}}));
    if (metadata_size) d.emplace("metadata_size", static_cast<std::int64_t>(*metadata_size));
    d.emplace("reqq", static_cast<std::int64_t>(OUR_REQUEST_QUEUE));
    d.emplace("v", std::string(CLIENT_VERSION_TEXT));
    return bencode_encode(d);
}

}  // namespace qf

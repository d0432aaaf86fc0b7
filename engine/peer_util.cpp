/*
 * Builds the name shown for a peer from its peer id, and builds and reads the bencoded
 * dictionaries of the extension handshake. Reading keeps only values in their accepted ranges, and
 * writing puts our fixed ids, queue size and version text into one dictionary.
 */
#include "engine/peer_util.hpp"

#include <array>

namespace qf {

namespace {

// Only ASCII digits and letters count, so the check does not depend on the locale or on signed
// char.
bool ascii_alnum(std::uint8_t c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

struct ClientCode {
    std::string_view code;
    std::string_view name;
};

// Tried in this order; codes compare byte for byte.
constexpr std::array<ClientCode, 9> CLIENT_CODES = {{
    {"qB", "qBittorrent"},
    {"TR", "Transmission"},
    {"DE", "Deluge"},
    {"lt", "libtorrent"},
    {"LT", "libtorrent"},
    {"UT", "uTorrent"},
    {"AZ", "Vuze"},
    {"BI", "BiglyBT"},
    {"TW", "Quillfern"},
}};

// Empty result when the value is absent, is not an integer, or lies outside [lo, hi]; a callsite
// can chain dict_get on a missing parent because null is taken here.
std::optional<std::int64_t> integer_in(const BencodeValue* v, std::int64_t lo, std::int64_t hi) {
    if (v == nullptr || v->integer() == nullptr) return std::nullopt;
    const std::int64_t i = *v->integer();
    if (i < lo || i > hi) return std::nullopt;
    return i;
}

}  // namespace

std::string client_name_from_peer_id(const PeerId& id) {
    // Bytes 0 and 7 must be dashes and bytes 1 to 6 must be alphanumeric; otherwise the id has no
    // recognised form.
    if (id[0] != '-' || id[7] != '-') return "unknown";
    for (std::size_t i = 1; i <= 6; ++i) {
        if (!ascii_alnum(id[i])) return "unknown";
    }
    // Bytes 1 and 2 are the client code and bytes 3 to 6 the version, so "-XY0123-" gives code
    // "XY" and version "0123".
    const std::string code(reinterpret_cast<const char*>(&id[1]), 2);
    const std::string version(reinterpret_cast<const char*>(&id[3]), 4);
    for (const auto& c : CLIENT_CODES) {
        // The first table entry whose code equals the two bytes wins, so two codes can map to one
        // name.
        if (c.code == code) return std::string(c.name) + " " + version;
    }
    // An unknown code is shown as it stands, followed by the version.
    return code + " " + version;
}

BencodeValue dict_of(std::initializer_list<std::pair<std::string_view, BencodeValue>> entries) {
    BencodeDict d;
    for (const auto& [key, value] : entries) d.emplace(std::string(key), value);
    return d;
}

std::string bencode_to_bytes(const BencodeValue& value) {
    std::string out;
    bencode_encode(value, out);
    return out;
}

const BencodeValue* get_ut_metadata(const BencodeValue* m) {
    if (m == nullptr) return nullptr;
    return dict_get(*m, "ut_metadata");
}

ExtensionHandshake read_extension_handshake(const BencodeValue& value) {
    ExtensionHandshake h;
    // The 1..255 range lets the value be narrowed to a byte without loss.
    if (auto id = integer_in(get_ut_metadata(dict_get(value, "m")), 1, 255)) {
        h.ut_metadata = static_cast<std::uint8_t>(*id);
    }
    if (auto size = integer_in(dict_get(value, "metadata_size"), 1, static_cast<std::int64_t>(MAX_METADATA_SIZE))) {
        h.metadata_size = static_cast<std::uint64_t>(*size);
    }
    // Any non-negative integer is kept here; the picker clamps it later.
    if (auto reqq = integer_in(dict_get(value, "reqq"), 0, INT64_MAX)) h.reqq = static_cast<std::uint64_t>(*reqq);
    return h;
}

Result<ExtensionHandshake> parse_extension_handshake(std::string_view payload) {
    // A decode failure returns early with the decoder's error, before any field is read.
    QF_TRY(auto decoded, bencode_decode(payload));
    return read_extension_handshake(decoded.value);
}

std::string extension_handshake_payload(std::optional<std::uint64_t> metadata_size) {
    BencodeDict d;
    d.emplace("m", dict_of({{"ut_metadata", std::int64_t{OUR_UT_METADATA_ID}}}));
    if (metadata_size) d.emplace("metadata_size", static_cast<std::int64_t>(*metadata_size));
    d.emplace("reqq", static_cast<std::int64_t>(OUR_REQUEST_QUEUE));
    d.emplace("v", std::string(CLIENT_VERSION_TEXT));
    return bencode_to_bytes(d);
}

}  // namespace qf

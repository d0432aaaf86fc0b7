/*
 * Turns a peer id of the "-CCVVVV-" form into a display name: the two dashes and six ASCII letters
 * or digits between them are checked, then the two-byte code is looked up in a fixed table, and
 * the client name or the raw code is followed by the four version bytes.
 */
#include "engine/client_name.hpp"

#include <array>
#include <cstdint>
#include <string_view>

namespace qf {

namespace {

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

}  // namespace

std::string client_name_from_peer_id(const PeerId& id) {
    if (id[0] != '-' || id[7] != '-') return "unknown";
    for (std::size_t i = 1; i <= 6; ++i) {
        if (!ascii_alnum(id[i])) return "unknown";
    }
    const std::string code(reinterpret_cast<const char*>(&id[1]), 2);
    const std::string version(reinterpret_cast<const char*>(&id[3]), 4);
    // The first match wins, so "lt" and "LT" both give libtorrent.
    for (const auto& c : CLIENT_CODES) {
        if (c.code == code) return std::string(c.name) + " " + version;
    }
    return code + " " + version;
}

}  // namespace qf

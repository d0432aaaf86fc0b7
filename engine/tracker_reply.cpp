/*
 * Reads compact peer lists from raw tracker bytes and decides which addresses are worth dialling.
 * is_dialable_peer is applied by both decoders here and by peer_from_dict, so unusable entries are
 * dropped rather than returned.
 */
#include "engine/tracker_reply.hpp"

#include <cstring>

namespace qf {

namespace {

// Big-endian: the bytes 0x1A 0xE1 give 6881.
std::uint16_t read_be16(const unsigned char* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

}  // namespace

bool is_dialable_peer(const PeerAddr& addr) {
    if (addr.port() == 0) return false;
    auto ip = addr.address();
    if (ip.is_v6() && ip.to_v6().is_v4_mapped()) ip = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6());
    if (ip.is_v4()) {
        const auto v4 = ip.to_v4();
        return !v4.is_unspecified() && !v4.is_multicast() && v4 != boost::asio::ip::address_v4::broadcast();
    }
    const auto v6 = ip.to_v6();
    return !v6.is_unspecified() && !v6.is_multicast();
}

std::vector<PeerAddr> parse_compact_peers(std::string_view bytes, std::size_t max) {
    std::vector<PeerAddr> out;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    // Stops at an incomplete trailing entry or once max peers are kept; rejected entries do not
    // count. 14 bytes give two entries and ignore the last 2.
    for (std::size_t i = 0; i + 6 <= bytes.size() && out.size() < max; i += 6) {
        const boost::asio::ip::address_v4::bytes_type ip{p[i], p[i + 1], p[i + 2], p[i + 3]};
        PeerAddr addr(boost::asio::ip::address_v4(ip), read_be16(p + i + 4));
        if (is_dialable_peer(addr)) out.push_back(addr);
    }
    return out;
}

std::vector<PeerAddr> parse_compact_peers6(std::string_view bytes, std::size_t max) {
    std::vector<PeerAddr> out;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    for (std::size_t i = 0; i + 18 <= bytes.size() && out.size() < max; i += 18) {
        boost::asio::ip::address_v6::bytes_type ip;
        std::memcpy(ip.data(), p + i, 16);
        PeerAddr addr(boost::asio::ip::address_v6(ip), read_be16(p + i + 16));
        if (is_dialable_peer(addr)) out.push_back(addr);
    }
    return out;
}

}  // namespace qf

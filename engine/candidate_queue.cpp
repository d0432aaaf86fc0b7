#include "engine/candidate_queue.hpp"

#include <algorithm>
#include <cstring>

#include <netinet/in.h>

namespace qf {

namespace {

std::uint32_t flow_info(const SocketAddr& a) noexcept {
    if (!a.address().is_v6()) return 0;
    sockaddr_in6 sa{};
    std::memcpy(&sa, a.data(), std::min<std::size_t>(sizeof sa, a.size()));
    return sa.sin6_flowinfo;
}

std::size_t mix(std::size_t h, std::uint64_t v) noexcept {
    // 64-bit FNV-style mixing; good enough for a few hundred addresses per torrent.
    return (h ^ v) * 0x100000001b3ULL;
}

}  // namespace

bool same_socket_addr(const SocketAddr& a, const SocketAddr& b) noexcept {
    // endpoint == compares family, address (with the IPv6 scope id) and port.
    return a == b && flow_info(a) == flow_info(b);
}

std::size_t SocketAddrHash::operator()(const SocketAddr& a) const noexcept {
    std::size_t h = 0xcbf29ce484222325ULL;
    const auto addr = a.address();
    if (addr.is_v4()) {
        h = mix(h, addr.to_v4().to_uint());
    } else {
        const auto v6 = addr.to_v6();
        for (auto byte : v6.to_bytes()) h = mix(h, byte);
        h = mix(h, v6.scope_id());
    }
    return mix(h, a.port());
}

}  // namespace qf

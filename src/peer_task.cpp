#include "src/peer_task.hpp"

#include <mutex>

namespace qf {

SocketAddr peer_source_addr(const PeerSource& source) {
    if (const auto* incoming = std::get_if<IncomingPeer>(&source)) return incoming->addr;
    return std::get<SocketAddr>(source);
}

Awaitable<void> peer_task(PeerSource source, SharedTorrent torrent, PeerId /*our_peer_id*/) {
    const SocketAddr addr = peer_source_addr(source);
    // No connection is made yet: an inbound stream is closed here.
    if (auto* incoming = std::get_if<IncomingPeer>(&source)) {
        boost::system::error_code ignored;
        incoming->stream.close(ignored);
    }
    co_await yield_now();
    std::lock_guard lk(torrent->mutex);
    torrent->peers.erase(addr);
}

}  // namespace qf

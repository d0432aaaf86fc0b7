#include "src/announce.hpp"

namespace qf {

Awaitable<void> announce_task(std::string /*url*/, SharedTorrent /*torrent*/, std::uint64_t /*uploaded*/,
                              std::uint64_t /*downloaded*/, std::uint64_t /*left*/,
                              std::optional<std::string_view> /*event*/, InfoHash /*info_hash*/,
                              PeerId /*peer_id*/) {
    co_return;
}

}  // namespace qf

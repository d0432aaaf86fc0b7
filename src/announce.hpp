// Announcing a torrent to one tracker. For now the task announces nothing; the tracker clients
// come later.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "src/runtime.hpp"
#include "src/torrent.hpp"

namespace qf {

// One announce of `torrent` to `url`, run as a task of its own in the torrent task's announce set.
// `downloaded` is the torrent's verified byte count; `left` the wanted bytes not yet had (1 without
// metadata); `event` a static text ("started", "completed") or none.
Awaitable<void> announce_task(std::string url, SharedTorrent torrent, std::uint64_t uploaded,
                              std::uint64_t downloaded, std::uint64_t left, std::optional<std::string_view> event,
                              InfoHash info_hash, PeerId peer_id);

}  // namespace qf

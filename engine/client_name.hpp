// The client name shown for a peer, read from its peer id.
#pragma once

#include <string>

#include "engine/torrent.hpp"

namespace qf {

// "qBittorrent 4500" for "-qB4500-...", "XY 0123" for an unknown code, "unknown" when the id does
// not have the "-CCVVVV-" form.
std::string client_name_from_peer_id(const PeerId& peer_id);

}  // namespace qf

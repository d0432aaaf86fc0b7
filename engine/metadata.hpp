// The metadata exchange (ut_metadata over the extension protocol): fetching a magnet link's info
// dictionary from peers (answering peers that ask for ours is in metadata_message.hpp).
//
// Fetching: the pieces of one torrent's info dictionary are collected in one assembly per torrent
// (and per advertised size), shared by the connections that fetch it, and memory is taken only as
// piece data arrives, so a peer's "metadata_size" alone costs nothing. At most
// MAX_METADATA_FETCHES connections of a torrent fetch at once (others wait for a place, reading
// and dropping messages); each keeps at most METADATA_REQUEST_WINDOW requests outstanding, so
// peers that queue few requests are not flooded. A connection gives up after METADATA_TIMEOUT
// without progress of its own. The pieces live as long as some connection of the torrent is
// fetching: a connection that ends leaves what it delivered to the others.
//
// Memory bound: per torrent at most MAX_METADATA_FETCHES assemblies (one per distinct advertised
// size), each at most MAX_METADATA_SIZE of delivered data, that is 64 MiB for a torrent whose
// peers all lie about the size and deliver 16 MiB each; an honest swarm shares one assembly of the
// real size.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "engine/metadata_message.hpp"
#include "engine/metainfo.hpp"
#include "engine/peer_io.hpp"
#include "async/runtime.hpp"
#include "engine/torrent.hpp"
#include "engine/wire.hpp"

namespace qf {

struct PeerSession;  // engine/peer_session.hpp

inline constexpr std::size_t MAX_METADATA_FETCHES = 4;
inline constexpr std::size_t METADATA_REQUEST_WINDOW = 4;
inline constexpr Duration METADATA_TIMEOUT = std::chrono::seconds(60);
inline constexpr Duration METADATA_READ_WAIT = std::chrono::seconds(5);

// Fetches the torrent's info dictionary over a connection whose extension handshake we have sent.
// true once the torrent has its metadata, from this fetch or another (the connection then goes on
// into a session); false when the torrent failed meanwhile; otherwise the error that ended the
// fetch. Metadata that matches the info hash but is not a valid info dictionary puts the torrent
// into Error with the parser's text (fetching again would only fetch the same bytes). What the
// session needs of the peer's messages meanwhile (its extension handshake, pieces, choke and
// interest) is kept in `session`.
Awaitable<Result<bool>> fetch_metadata(PeerReader& reader, PeerWriter& writer, SharedTorrent torrent,
                                       InfoHash info_hash, PeerSession& session);

// The fetches of one engine's torrents (the Engine owns it).
class MetadataFetches {
public:
    MetadataFetches();
    ~MetadataFetches();
    MetadataFetches(const MetadataFetches&) = delete;
    MetadataFetches& operator=(const MetadataFetches&) = delete;

    // Bytes of piece data held by all fetches (for tests of the memory bound).
    std::uint64_t bytes_held() const noexcept;

    struct Table;
    Table& table() noexcept { return *table_; }

private:
    std::unique_ptr<Table> table_;
};

}  // namespace qf

// The engine: what one program (or one test) creates, owns and shuts down. It owns the torrents'
// shared parts (see EngineContext: registry, rate limiters, connection limit, listen port, open-file
// cache), the metadata-fetch table and the incoming-peer listener, and runs everything on the
// runtime it is given. Two engines in one process share nothing but that runtime, if they are
// given the same.
//
// Torrent handles (TorrentHandle) must be dropped before their engine goes; its destructor aborts
// the tasks it started (torrents, peers, announces, the listener) and waits until they have ended.
//
// Layers of engine/, lowest first; code calls and includes its own layer and those below, never up.
// Every file of engine/ is named here once, by its name without extension; scripts/check-includes
// reads this list ("N. layer: names (remarks)") and lists every include that runs upward (exit 1 if
// any), run by ctest and CI:
//   1. formats (no engine state): bencode, metadata_message, tracker_reply, extension_handshake,
//      unicode, url, magnet, metainfo, pieces, wire, candidate_queue, rate_limiter, tracker_url,
//      file_cache, storage_layout
//   2. engine context: engine_context (what the torrents of one engine share)
//   3. record: torrent (the per-torrent record, its handle, the record rules: pieces had, swarm
//      forgotten)
//   4. disk, trackers, connections: check_pool, storage, completion_jobs, tracker, tracker_udp,
//      peer_io, client_name, control, snapshot
//   5. sessions: piece_picker, peer_upload, peer_session, metadata
//   6. tasks of one peer or tracker: peer_task, announce
//   7. torrent task and listener: torrent_task (also starts a torrent: resume_torrent), listener
//   8. engine: engine (this file)
// Above engine/ only the application (core/) calls in.
#pragma once

#include <cstdint>

#include <boost/asio/ip/address.hpp>

#include "common/result.hpp"
#include "async/runtime.hpp"
#include "engine/engine_context.hpp"
#include "engine/listener.hpp"
#include "engine/metadata.hpp"

namespace qf {

class Engine : public EngineContext {
public:
    explicit Engine(Runtime& runtime);
    ~Engine();

    // Binds the listening socket for incoming peers (port 0 lets the system choose) on `address`
    // and starts accepting; the bound port becomes the announced one. The bound port, or the
    // system's error text.
    Awaitable<Result<std::uint16_t>> listen(std::uint16_t port,
                                            boost::asio::ip::address address = boost::asio::ip::address_v4::any());
    // Inbound handshakes being read right now.
    std::size_t inbound_handshakes_in_progress() const { return handshakes_.in_progress(); }
    // Bytes of metadata pieces held by the engine's fetches.
    std::uint64_t metadata_bytes_held() const noexcept { return fetches_.bytes_held(); }

private:
    MetadataFetches fetches_;
    InboundHandshakes handshakes_;
};

}  // namespace qf

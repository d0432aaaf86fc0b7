// The message loop of one open peer connection: choke and interest state, the peer's pieces,
// assembling received pieces and handing them to completion jobs (completion_jobs.hpp). What it
// sends, and serving the blocks the peer asks for, is peer_upload.hpp.
//
// Memory of one connection is bounded whatever the peer does. With P the piece length:
// - the reader's 256 KiB buffer, grown for one frame at a time up to the 1 MiB message limit, and
//   that message while it is handled (a Piece of at most 1 MiB);
// - pieces in progress: at most max_pieces_in_progress(queue depth, P) buffers of at most P bytes,
//   each made only when the piece's first block arrives (3 of 1 MiB with 128 requests);
// - pieces being checked: at most 4 jobs (the pass waits while more than 3 are untaken) of P
//   each when P is 1 MiB or more; with smaller pieces, jobs of less than COMPLETION_BATCH_BYTES + P
//   each, and the pass waits only once they also hold more than MAX_CHECKING_BYTES (or there are
//   more than MAX_CHECKING_JOBS), so less than 7 MiB; one batch being gathered; spare buffers
//   kept for reuse: MAX_SPARE_BUFFERS, or more while they hold at most COMPLETION_BATCH_BYTES;
// - requests to serve: at most 8,192 of 12 bytes, four times the 2,048 we advertise as "reqq" (a
//   peer that sends more loses the connection; no request is ever dropped); blocks read for
//   sending: less than 1.5 MiB (served in batches of 256 KiB, read only while less than a batch
//   waits); metadata answers up to 1 MiB; control frames.
// With 1 MiB pieces that is at most about 14 MiB, typically 4 to 6 MiB; smaller pieces need less.
// A peer that stops reading cannot make us hold more: blocks are read for sending only while less
// than a batch waits, and a write that makes no progress for a minute ends the connection ("peer
// stopped reading").
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/result.hpp"
#include "engine/completion_jobs.hpp"
#include "engine/metainfo.hpp"
#include "engine/peer_io.hpp"
#include "engine/piece_picker.hpp"
#include "engine/rate_limiter.hpp"
#include "engine/storage.hpp"
#include "async/runtime.hpp"
#include "engine/torrent.hpp"

namespace qf {

// What a peer said about itself while its connection fetched the metadata, before the number of
// pieces was known; the session begins from it as if the messages had come then. Bounded whatever
// the peer sends: the latest bitfield (one message) and Have indexes as bits, up to the largest
// piece count any torrent can have.
struct EarlyPeerState {
    std::optional<std::string> bitfield;
    std::vector<bool> haves;                 // Have indexes since that bitfield
    std::optional<std::uint32_t> bad_have;   // a Have index beyond any torrent
    bool interested = false;
};

// The state of one peer session. The peer task creates it, lends it to the connection and the
// session, and afterwards undoes its marks on the torrent (see undo_session_marks).
struct PeerSession {
    std::optional<std::uint64_t> peer_reqq;
    RequestQueue requests;
    std::optional<PieceBitfield> peer_have;  // present for the whole session once it started
    CompletionJobs completion_jobs;
    std::uint64_t announced_count = 0;
    std::optional<std::uint8_t> peer_ut_metadata;
    EarlyPeerState early;
    bool am_choking = true;
    bool am_interested = false;
    bool peer_choking = true;

    // The most bytes that waited at once in our buffers to be sent to this peer.
    std::size_t send_queue_peak = 0;
};

// A message that arrived before the session began (during the metadata fetch): what the session
// needs of it is kept in `s` (the peer's pieces, choke and interest); anything else is dropped.
void keep_early_message(PeerSession& s, const PeerMessage& m);

// Runs the session until both sides hold every piece (success, `requeue` false) or an error text.
// Called by the connection once the handshakes are done and the torrent's metadata is known.
Awaitable<Result<bool>> peer_session(SocketAddr addr, PeerSession& s, SharedTorrent t,
                                     std::shared_ptr<const Metainfo> mi, PeerReader& r, PeerWriter& w);

// Clean-up after a session ended normally (not after an abort). First co_await
// session.completion_jobs.wait_all(); then, with the torrent locked, undo_session_marks releases the
// in-flight count of every piece still in progress and this peer's share of `availability`.
void undo_session_marks(Torrent& locked, const PeerSession& session);

}  // namespace qf

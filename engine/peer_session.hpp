// The message loop of one open peer connection: choke and interest state, the peer's pieces,
// serving blocks, assembling received pieces and handing them to completion jobs.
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
#include "engine/metainfo.hpp"
#include "engine/peer_io.hpp"
#include "engine/piece_picker.hpp"
#include "engine/rate_limiter.hpp"
#include "engine/storage.hpp"
#include "async/runtime.hpp"
#include "engine/torrent.hpp"

namespace qf {

// Requests longer than this are not served.
inline constexpr std::uint32_t MAX_SERVED_REQUEST = 131072;

// Piece buffers kept for reuse per session: this many whatever their size, more while all of them
// together hold at most COMPLETION_BATCH_BYTES.
inline constexpr std::size_t MAX_SPARE_BUFFERS = 2;

// Small pieces go to the check together, up to this many bytes in one job: a job per 16 KiB piece
// would cost more in thread hand-overs than the check itself (handing a job to the pool costs tens
// of microseconds on a virtual machine), so a batch is as large as a job for a 1 MiB piece.
inline constexpr std::uint64_t COMPLETION_BATCH_BYTES = 1024 * 1024;

// Bytes that untaken jobs of pieces smaller than a batch may hold before the session waits for one
// (instead of 3 jobs): their many small writes take longer per byte, and the disk writes of one
// torrent go one at a time, so fewer jobs would leave the writes idle while the next is hashed.
inline constexpr std::uint64_t MAX_CHECKING_BYTES = 5 * 1024 * 1024;
// However small they are, the session waits once more than this many jobs are untaken.
inline constexpr std::size_t MAX_CHECKING_JOBS = 32;

// What one completion job yields: the pieces it checked and wrote, or the first error text (the
// job still finishes its other pieces).
using CompletionResult = Result<std::vector<std::uint64_t>>;

// The blocking jobs that verify and write this session's pieces. Jobs run on the runtime's blocking
// pool; their results are taken back on the session's task. Not thread-safe itself: only the task
// that owns the session uses it (the jobs reach it through a shared, locked inbox).
class CompletionJobs {
public:
    CompletionJobs();
    ~CompletionJobs();
    CompletionJobs(CompletionJobs&&) noexcept;
    CompletionJobs& operator=(CompletionJobs&&) noexcept;
    CompletionJobs(const CompletionJobs&) = delete;
    CompletionJobs& operator=(const CompletionJobs&) = delete;

    // Jobs started whose result has not been taken yet (running or finished), and the bytes of
    // their pieces.
    std::size_t untaken() const noexcept { return untaken_; }
    std::uint64_t untaken_bytes() const noexcept { return untaken_bytes_; }
    bool empty() const noexcept { return untaken_ == 0; }

    // Starts one job on the blocking pool that runs complete_pieces for the pieces.
    // `finished`, when given, is called on the pool's thread once the result can be taken.
    void spawn(SharedTorrent torrent, std::shared_ptr<const Metainfo> metainfo,
               std::shared_ptr<const StorageLayout> layout, std::vector<ReceivedPiece> pieces,
               std::function<void()> finished = {});
    // The result of a finished job, if any, without waiting.
    std::optional<CompletionResult> try_take();
    // Waits for the next result; must only be called while untaken() > 0.
    Awaitable<CompletionResult> take();
    // Waits until every job has finished; their results are dropped.
    Awaitable<void> wait_all();
    // A piece buffer that a finished job handed back (empty, its memory kept), or a new empty one.
    // Reusing them spares every piece the cost of fresh pages.
    std::string take_buffer();

    struct Inbox;

private:
    std::shared_ptr<Inbox> inbox_;
    std::size_t untaken_ = 0;
    std::uint64_t untaken_bytes_ = 0;
};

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

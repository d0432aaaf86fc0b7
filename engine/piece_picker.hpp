// Piece selection and block requests: which piece a session fetches next (rarest first from a random
// starting point, with an end game once every missing wanted piece is being fetched) and keeping the
// peer's request pipeline full.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/metainfo.hpp"
#include "engine/pieces.hpp"
#include "engine/rate_limiter.hpp"
#include "engine/torrent.hpp"

namespace qf {

// One piece a session is fetching. `data` is allocated when the piece's first block arrives, so a
// peer that never answers costs no piece buffer.
struct PieceInProgress {
    std::string data;
    std::vector<bool> received;  // one flag per block
    std::uint64_t piece = 0;
    std::uint64_t size = 0;
    std::uint64_t next_block = 0;   // blocks are requested in order
    std::uint64_t outstanding = 0;  // requests not answered yet
    std::uint64_t received_count = 0;

    PieceInProgress(std::uint64_t index, std::uint64_t piece_bytes);
    std::uint64_t block_count() const noexcept { return received.size(); }
};

// One session's request queue: what the picker reads and fills for it, apart from the rest of the
// session.
struct RequestQueue {
    std::vector<PieceInProgress> in_progress;   // in the order they were picked
    std::vector<std::uint64_t> awaiting_check;  // complete pieces handed to a completion job
    // Our place in line at the download limiter for the next request, kept while its tokens are
    // not there yet, and the block length it was made for.
    std::optional<RateLimiter::Reservation> tokens;
    std::uint64_t token_bytes = 0;
};

// Requests kept outstanding with a peer that sent no "reqq".
inline constexpr std::uint64_t MAX_QUEUE_DEPTH = 128;

// Requests are topped up when at least this many places of a queue of `depth` are free: a quarter of
// the queue, 1 to MAX_REQUEST_BATCH.
inline constexpr std::uint64_t MAX_REQUEST_BATCH = 16;
std::uint64_t request_batch(std::uint64_t depth) noexcept;

// The peer's "reqq" clamped to 1..=128; 128 without one.
std::uint64_t queue_depth(const std::optional<std::uint64_t>& peer_reqq) noexcept;

// Bytes of piece `index`: piece_length, the rest for the last piece.
std::uint64_t metainfo_piece_size(const Metainfo& mi, std::uint64_t index) noexcept;

// How many pieces a session may hold in progress: enough to keep `depth` blocks requested, plus one
// being started. A peer that answers all but one block of each piece can thus never make us hold
// more than this many piece buffers.
std::uint64_t max_pieces_in_progress(std::uint64_t depth, std::uint64_t piece_length) noexcept;

// The pick for a peer that has the pieces `peer` and a session whose queue is `q` (its pieces are
// never picked again), with the record locked and the scan's starting point given.
std::optional<std::uint64_t> pick_piece_locked(Torrent& locked, const PieceBitfield& peer, const RequestQueue& q,
                                               std::uint64_t start);
// Locks the torrent and picks from a random starting point; a returned piece's `in_flight` count has
// already been raised.
std::optional<std::uint64_t> pick_piece(Torrent& t, const PieceBitfield& peer, const RequestQueue& q);

// The request step for a peer that has the pieces `peer` and takes `depth` requests at a time
// (queue_depth). Appends the frames of the requests to make to `batch`. Each request first waits
// in line at the download limiter; when its tokens are not there yet, the place in line is kept in
// the queue and the time still to wait is returned (the caller tries again then, and meanwhile
// goes on reading and answering). Nothing to wait for: zero.
Duration fill_requests(RequestQueue& q, const PieceBitfield& peer, std::uint64_t depth, Torrent& t,
                       const Metainfo& mi, std::string& batch);

}  // namespace qf

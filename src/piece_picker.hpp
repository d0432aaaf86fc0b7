// Piece selection and block requests: which piece a session fetches next (rarest first from a random
// starting point, with an end game once every missing wanted piece is being fetched) and keeping the
// peer's request pipeline full.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "src/metainfo.hpp"
#include "src/peer_session.hpp"
#include "src/torrent.hpp"

namespace qf {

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

// The pick itself, with the record locked and the scan's starting point given.
std::optional<std::uint64_t> pick_piece_locked(Torrent& locked, const PeerSession& s, std::uint64_t start);
// Locks the torrent and picks from a random starting point; a returned piece's `in_flight` count has
// already been raised.
std::optional<std::uint64_t> pick_piece(Torrent& t, const PeerSession& s);

// The request step. Appends the frames of the requests to make to `batch`. Each request first waits
// in line at the download limiter; when its tokens are not there yet, the place in line is kept in
// the session and the time still to wait is returned (the caller tries again then, and meanwhile
// goes on reading and answering). Nothing to wait for: zero.
Duration fill_requests(PeerSession& s, Torrent& t, const Metainfo& mi, std::string& batch);

}  // namespace qf

#include "engine/piece_picker.hpp"

#include <algorithm>
#include <mutex>

#include "engine/rate_limiter.hpp"
#include "engine/wire.hpp"

namespace qf {

PieceInProgress::PieceInProgress(std::uint64_t index, std::uint64_t piece_bytes)
    : received(qf::block_count(piece_bytes), false), piece(index), size(piece_bytes) {}

std::uint64_t queue_depth(const std::optional<std::uint64_t>& peer_reqq) noexcept {
    if (!peer_reqq) return MAX_QUEUE_DEPTH;
    return std::clamp<std::uint64_t>(*peer_reqq, 1, MAX_QUEUE_DEPTH);
}

std::uint64_t metainfo_piece_size(const Metainfo& mi, std::uint64_t index) noexcept {
    return piece_size(mi.total_length, mi.piece_length, mi.pieces.size(), index);
}

std::uint64_t request_batch(std::uint64_t depth) noexcept {
    return std::clamp<std::uint64_t>(depth / 4, 1, MAX_REQUEST_BATCH);
}

std::uint64_t max_pieces_in_progress(std::uint64_t depth, std::uint64_t piece_length) noexcept {
    if (piece_length == 0) return 1;
    return (depth * BLOCK_SIZE + piece_length - 1) / piece_length + 1;
}

namespace {

bool excluded(const RequestQueue& q, std::uint64_t piece) {
    for (const auto& p : q.in_progress) {
        if (p.piece == piece) return true;
    }
    return std::find(q.awaiting_check.begin(), q.awaiting_check.end(), piece) != q.awaiting_check.end();
}

}  // namespace

std::optional<std::uint64_t> pick_piece_locked(Torrent& t, const PieceBitfield& peer, const RequestQueue& q,
                                               std::uint64_t start) {
    const std::uint64_t n = t.piece_count;
    if (n == 0) return std::nullopt;
    // The rarest free candidate the peer has: missing pieces come grouped by availability, and
    // within the lowest level that holds one the first after the starting point is taken, as a
    // scan of every piece from there would.
    std::optional<std::uint64_t> best =
        t.availability.rarest(peer, start, [&](std::uint64_t i) { return t.in_flight.contains(i); });
    if (!best) {
        if (t.in_flight.empty()) return std::nullopt;
        // A free candidate the peer lacks keeps us out of the end game: there is one unless every
        // missing piece is in flight.
        std::uint64_t missing_in_flight = 0;
        for (const auto& entry : t.in_flight) missing_in_flight += t.availability.missing(entry.first) ? 1 : 0;
        if (t.availability.missing_count() > missing_in_flight) return std::nullopt;
        // End game: every wanted piece we lack is being fetched somewhere; join the least crowded.
        std::uint32_t best_count = 0;
        for (const auto& [piece, count] : t.in_flight) {
            if (!peer.get(piece) || excluded(q, piece)) continue;
            if (!best || count < best_count) {
                best = piece;
                best_count = count;
            }
        }
        if (!best) return std::nullopt;
    }
    ++t.in_flight[*best];
    return best;
}

std::optional<std::uint64_t> pick_piece(Torrent& t, const PieceBitfield& peer, const RequestQueue& q) {
    const std::uint64_t start = random_u64();
    std::lock_guard lk(t.mutex);
    return pick_piece_locked(t, peer, q, start);
}

Duration fill_requests(RequestQueue& q, const PieceBitfield& peer, std::uint64_t depth, Torrent& t,
                       const Metainfo& mi, std::string& batch) {
    {
        std::lock_guard lk(t.mutex);
        std::erase_if(q.in_progress, [&](const PieceInProgress& p) { return t.have.get(p.piece); });
    }
    const std::uint64_t max_pieces = max_pieces_in_progress(depth, mi.piece_length);
    std::uint64_t total = 0;
    for (const auto& p : q.in_progress) total += p.outstanding;
    // Top up only once a batch's worth of places is free, so that one write carries several requests
    // instead of one write (and one wake-up on each side) per received block.
    if (depth - std::min(total, depth) < request_batch(depth)) return Duration::zero();

    while (total < depth) {
        // A piece is requested whole before the next is picked, so only the last one picked can
        // have blocks left to request.
        auto target = q.in_progress.end();
        if (!q.in_progress.empty() && q.in_progress.back().next_block < q.in_progress.back().block_count()) {
            target = std::prev(q.in_progress.end());
        }
        if (target == q.in_progress.end()) {
            if (q.in_progress.size() >= max_pieces) break;
            const auto picked = pick_piece(t, peer, q);
            if (!picked) break;
            q.in_progress.emplace_back(*picked, metainfo_piece_size(mi, *picked));
            target = std::prev(q.in_progress.end());
        }
        const std::uint64_t begin = target->next_block * BLOCK_SIZE;
        const std::uint64_t length = block_length(target->size, target->next_block);
        // Pay for the block before asking for it; keep our place in line when we must wait.
        if (!q.tokens || q.token_bytes != length) {
            q.tokens = t.engine->download_limiter().reserve(length);
            q.token_bytes = length;
        }
        if (const Duration wait = q.tokens->wait(); wait > Duration::zero()) return wait;
        q.tokens->take();
        q.tokens.reset();
        ++target->next_block;
        ++target->outstanding;
        ++total;
        append_request_frame(batch, static_cast<std::uint32_t>(target->piece), static_cast<std::uint32_t>(begin),
                             static_cast<std::uint32_t>(length));
    }
    return Duration::zero();
}

}  // namespace qf

/*
 * Implements the piece model: piece sizes, 64-bit-word bitfields that keep their set-bit count
 * exact, the wanted and had byte totals, and the availability index. PieceAvailability keeps three
 * structures in step: counts_ per piece, missing_ for wanted-and-not-had pieces, and levels_,
 * which puts each missing piece in exactly one set, the one at its count. reset() sizes everything
 * and must come first. After that, add(), remove() and set_missing() move one piece between level
 * sets as its count or missing state changes, and clear_counts() folds every missing piece back
 * into level 0.
 */
#include "engine/pieces.hpp"

#include <algorithm>

namespace qf {

namespace {

// Bits set in a word. std::popcount is a library call unless the build targets processors with a
// popcount instruction (ours does not); this is a few inline operations.
inline std::uint64_t bits_set(std::uint64_t w) noexcept {
    // Counts bits in parallel: first per 2-bit field, then per 4-bit field, then per byte. The
    // multiply then adds all byte counts into the top byte, which the shift brings down.
    w = w - ((w >> 1) & 0x5555555555555555u);
    w = (w & 0x3333333333333333u) + ((w >> 2) & 0x3333333333333333u);
    w = (w + (w >> 4)) & 0x0f0f0f0f0f0f0f0fu;
    return (w * 0x0101010101010101u) >> 56;
}

}  // namespace

std::uint64_t piece_size(std::uint64_t total_length, std::uint64_t piece_length, std::uint64_t piece_count,
                         std::uint64_t index) noexcept {
    // A zero piece length returns 0 and so avoids dividing by zero in the next check.
    if (piece_length == 0 || index >= piece_count) return 0;
    // Checked before multiplying: a record whose count overstates its bytes must not wrap around.
    if (index > total_length / piece_length) return 0;
    // Example: total 100000, piece length 32768 and 4 pieces. Index 3 starts at 98304, so its size
    // is min(32768, 1696) = 1696.
    const std::uint64_t start = index * piece_length;
    if (start >= total_length) return 0;
    return std::min(piece_length, total_length - start);
}

// ---- PieceBitfield -----------------------------------------------------------------------------------

PieceBitfield::PieceBitfield(std::uint64_t size, bool value) : words_(static_cast<std::size_t>((size + 63) / 64), 0), size_(size) {
    // The words start at zero; fill() then sets them and clears any bits past the size, so the
    // count is right from the start.
    fill(value);
}

PieceBitfield PieceBitfield::from_bytes(std::string_view bytes, std::uint64_t size) {
    PieceBitfield b(size);
    // Bytes beyond ceil(size / 8) are ignored, and a shorter input leaves the remaining pieces
    // clear.
    const std::uint64_t n = std::min<std::uint64_t>(bytes.size(), (size + 7) / 8);
    for (std::uint64_t i = 0; i < n; ++i) {
        const auto byte = static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)]));
        // Byte i becomes the (i % 8)th byte from the top of word i / 8. For example, byte 9 goes
        // to word 1, shifted left by 48.
        b.words_[static_cast<std::size_t>(i / 8)] |= byte << (56 - 8 * (i % 8));
    }
    // Clears the bits past the size from the last byte. With size 70, only the top 6 bits of word
    // 1 survive.
    if (size % 64 != 0 && !b.words_.empty()) b.words_.back() &= ~(~std::uint64_t{0} >> (size % 64));
    // The count is recomputed after trimming, so bits dropped past the size are not counted.
    b.count_ = 0;
    for (const std::uint64_t w : b.words_) b.count_ += bits_set(w);
    return b;
}

std::string PieceBitfield::to_bytes() const {
    std::string out(static_cast<std::size_t>((size_ + 7) / 8), '\0');
    for (std::size_t i = 0; i < out.size(); ++i) {
        // The char cast keeps the low 8 bits of the shifted word, which are the byte wanted.
        out[i] = static_cast<char>(words_[i / 8] >> (56 - 8 * (i % 8)));
    }
    return out;
}

bool PieceBitfield::set(std::uint64_t i) noexcept {
    if (i >= size_) return false;
    auto& w = words_[static_cast<std::size_t>(i / 64)];
    // Setting a bit that is already set changes nothing and returns false, which keeps count_
    // exact; reset() mirrors this.
    if (w & mask(i)) return false;
    w |= mask(i);
    ++count_;
    return true;
}

bool PieceBitfield::reset(std::uint64_t i) noexcept {
    if (i >= size_) return false;
    auto& w = words_[static_cast<std::size_t>(i / 64)];
    if (!(w & mask(i))) return false;
    w &= ~mask(i);
    --count_;
    return true;
}

void PieceBitfield::fill(bool value) noexcept {
    std::fill(words_.begin(), words_.end(), value ? ~std::uint64_t{0} : 0);
    // When every bit is set, only the top size % 64 bits of the last word stay set. When the size
    // is a multiple of 64, every word is full and nothing is trimmed.
    if (value && size_ % 64 != 0) words_.back() = ~(~std::uint64_t{0} >> (size_ % 64));
    count_ = value ? size_ : 0;
}

std::uint64_t PieceBitfield::count(std::uint64_t from, std::uint64_t to) const noexcept {
    to = std::min(to, size_);
    if (from >= to) return 0;
    std::uint64_t n = 0;
    // Walks from the word holding `from` to the word holding `to` - 1. The first word loses its
    // bits below `from` and the last loses its bits from `to` on. Example: from 10 to 70 counts
    // bits 10..63 of word 0 and bits 64..69 of word 1.
    for (std::uint64_t k = from / 64; k <= (to - 1) / 64; ++k) {
        std::uint64_t w = words_[static_cast<std::size_t>(k)];
        if (k == from / 64) w &= ~std::uint64_t{0} >> (from % 64);
        if (k == (to - 1) / 64 && to % 64 != 0) w &= ~(~std::uint64_t{0} >> (to % 64));
        n += bits_set(w);
    }
    return n;
}

bool any_and_not(const PieceBitfield& a, const PieceBitfield& b) noexcept {
    // Walks only a's words; word() reads b past its end as 0, so a longer `a` is compared against
    // nothing.
    for (std::uint64_t k = 0; k < a.words().size(); ++k) {
        if (a.word(k) & ~b.word(k)) return true;
    }
    return false;
}

bool any_wanted_missing(const PieceBitfield& peer, const PieceBitfield& wanted, const PieceBitfield& have) noexcept {
    // Walks only the peer's words; `wanted` and `have` read as 0 past their end.
    for (std::uint64_t k = 0; k < peer.words().size(); ++k) {
        if (peer.word(k) & wanted.word(k) & ~have.word(k)) return true;
    }
    return false;
}

// ---- byte totals --------------------------------------------------------------------------------

WantedBytes wanted_bytes(std::uint64_t total_length, std::uint64_t piece_length, std::uint64_t piece_count,
                         const PieceBitfield& wanted, const PieceBitfield& have) noexcept {
    // Every piece is piece_length bytes but the last (and any past the bytes, 0): count the bits 64
    // at a time as whole pieces, then correct for the pieces below the full size.
    const std::uint64_t n = std::min(piece_count, wanted.size());
    std::uint64_t wanted_count = 0;
    std::uint64_t had_count = 0;
    if (wanted.size() == n && have.size() == n && wanted.count() == n) {
        // Every piece wanted, the usual case: the counts are at hand without a walk.
        wanted_count = n;
        had_count = have.count();
    } else {
        for (std::uint64_t k = 0; k < (n + 63) / 64; ++k) {
            std::uint64_t w = wanted.word(k);
            // Only the last partial word needs the mask: with n = 70, word 1 keeps its top 6 bits.
            // When n is a multiple of 64, the loop ends before k reaches n / 64.
            if (k == n / 64) w &= ~(~std::uint64_t{0} >> (n % 64));  // only pieces below n
            wanted_count += bits_set(w);
            had_count += bits_set(w & have.word(k));
        }
    }
    // Both totals first count each piece at full length and are corrected below.
    WantedBytes out{wanted_count * piece_length, had_count * piece_length};
    if (piece_length == 0) return out;
    // The pieces from the last full one on: at most the last piece plus any that lie past the end.
    const std::uint64_t full = total_length / piece_length;
    for (std::uint64_t i = full; i < n; ++i) {
        if (!wanted.get(i)) continue;
        // A piece past the bytes has size 0, so its whole length comes off. Example: total 100000
        // and piece length 32768 give full = 3, and piece 3 loses 31072.
        const std::uint64_t shortfall = piece_length - piece_size(total_length, piece_length, piece_count, i);
        out.wanted -= shortfall;
        if (have.get(i)) out.had -= shortfall;
    }
    return out;
}

// ---- PieceAvailability --------------------------------------------------------------------------

void PieceAvailability::reset(std::uint64_t n) {
    // The level sets are dropped here and created again by enter() as pieces become missing.
    counts_.assign(static_cast<std::size_t>(n), 0);
    missing_ = PieceBitfield(n);
    levels_.clear();
}

void PieceAvailability::enter(std::uint64_t i, std::uint32_t level) {
    while (levels_.size() <= level) levels_.emplace_back(counts_.size());
    levels_[level].set(i);
}

void PieceAvailability::set_missing(const PieceBitfield& wanted, const PieceBitfield& have) {
    const std::uint64_t n = counts_.size();
    // Empties each level set while keeping the vector, then enters every missing piece at its
    // current count.
    for (auto& level : levels_) level.fill(false);
    missing_ = PieceBitfield(n);
    for (std::uint64_t k = 0; k < (n + 63) / 64; ++k) {
        auto add = [&](std::uint64_t i) {
            // Bits of `wanted` in the last word that lie past the piece count are skipped.
            if (i >= n) return;
            missing_.set(i);
            enter(i, counts_[static_cast<std::size_t>(i)]);
        };
        PieceBitfield::for_each_bit(wanted.word(k) & ~have.word(k), k, add);
    }
}

void PieceAvailability::set_missing(std::uint64_t i, bool missing) {
    if (i >= counts_.size()) return;
    const std::uint32_t level = counts_[static_cast<std::size_t>(i)];
    if (missing) {
        // A piece is entered only when it newly becomes missing, so it never sits in two levels.
        if (missing_.set(i)) enter(i, level);
    } else if (missing_.reset(i)) {
        // This level exists, because the piece was entered at its count and add() and remove()
        // moved it along with that count.
        levels_[level].reset(i);
    }
}

void PieceAvailability::add(std::uint64_t i) {
    if (i >= counts_.size()) return;
    auto& c = counts_[static_cast<std::size_t>(i)];
    // Only missing pieces live in the level sets. A missing piece moves from level c to c + 1
    // before the count rises.
    if (missing_.get(i)) {
        levels_[c].reset(i);
        enter(i, c + 1);
    }
    ++c;
}

void PieceAvailability::remove(std::uint64_t i) {
    if (i >= counts_.size()) return;
    auto& c = counts_[static_cast<std::size_t>(i)];
    // A count already at 0 stays there, and no level changes.
    if (c == 0) return;
    if (missing_.get(i)) {
        levels_[c].reset(i);
        // Level c - 1 exists because levels grow contiguously up to the highest level entered.
        levels_[c - 1].set(i);
    }
    --c;
}

void PieceAvailability::clear_counts() {
    std::fill(counts_.begin(), counts_.end(), 0);
    // With every count at 0, only level 0 can hold pieces, so any higher levels are dropped.
    levels_.resize(std::min<std::size_t>(levels_.size(), 1));
    if (levels_.empty()) {
        // When there are no levels and nothing is missing, the index stays empty.
        if (missing_.none()) return;
        levels_.emplace_back(counts_.size());
    }
    // Every missing piece now sits at level 0.
    levels_[0] = missing_;
}

}  // namespace qf

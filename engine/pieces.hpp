// The piece model: the arithmetic of pieces and blocks, sets of pieces, the byte totals derived
// from them, and the index of missing pieces by availability that piece picking reads.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qf {

// Bytes of one request and of one block of a piece.
inline constexpr std::uint64_t BLOCK_SIZE = 16384;

// ---- piece and block arithmetic -----------------------------------------------------------------

// Bytes of piece `index` of a torrent of `total_length` bytes in `piece_count` pieces of
// `piece_length`: piece_length, the rest for the last piece, 0 beyond the end.
std::uint64_t piece_size(std::uint64_t total_length, std::uint64_t piece_length, std::uint64_t piece_count,
                         std::uint64_t index) noexcept;

// Blocks of a piece of `size` bytes: ceil(size / BLOCK_SIZE).
constexpr std::uint64_t block_count(std::uint64_t size) noexcept { return (size + BLOCK_SIZE - 1) / BLOCK_SIZE; }

// Bytes of block b of a piece of `size` bytes; 0 past its end.
constexpr std::uint64_t block_length(std::uint64_t size, std::uint64_t block) noexcept {
    if (block >= block_count(size)) return 0;
    return size - block * BLOCK_SIZE < BLOCK_SIZE ? size - block * BLOCK_SIZE : BLOCK_SIZE;
}

// ---- sets of pieces -----------------------------------------------------------------------------

// A set of piece indexes of fixed size, kept in 64-bit words. Piece i is bit 63 - i % 64 of word
// i / 64, so that the words written most significant byte first are the wire bitfield (piece i is
// bit 0x80 >> (i % 8) of byte i / 8). Bits past the size are always clear; the number of set bits is
// kept, so count() costs nothing.
class PieceBitfield {
public:
    PieceBitfield() = default;
    explicit PieceBitfield(std::uint64_t size, bool value = false);

    // From wire bytes: bit i of the bytes for every i below `size`; missing bytes read as clear and
    // bits past `size` are dropped.
    static PieceBitfield from_bytes(std::string_view bytes, std::uint64_t size);
    // ceil(size / 8) bytes in wire order.
    std::string to_bytes() const;

    std::uint64_t size() const noexcept { return size_; }
    std::uint64_t count() const noexcept { return count_; }
    bool all() const noexcept { return count_ == size_; }
    bool none() const noexcept { return count_ == 0; }

    // False beyond the end.
    bool get(std::uint64_t i) const noexcept {
        return i < size_ && (words_[static_cast<std::size_t>(i / 64)] & mask(i)) != 0;
    }
    // Sets bit i; true when it was clear (false also beyond the end).
    bool set(std::uint64_t i) noexcept;
    // Clears bit i; true when it was set.
    bool reset(std::uint64_t i) noexcept;
    void fill(bool value) noexcept;
    // Set bits among [from, to).
    std::uint64_t count(std::uint64_t from, std::uint64_t to) const noexcept;

    const std::vector<std::uint64_t>& words() const noexcept { return words_; }
    // Word k, 0 beyond the end.
    std::uint64_t word(std::uint64_t k) const noexcept {
        return k < words_.size() ? words_[static_cast<std::size_t>(k)] : 0;
    }

    // Calls f(i) for every set bit in increasing order.
    template <class F>
    void for_each(F&& f) const {
        for (std::size_t k = 0; k < words_.size(); ++k) for_each_bit(words_[k], k, f);
    }

    bool operator==(const PieceBitfield&) const = default;

    static constexpr std::uint64_t mask(std::uint64_t i) noexcept { return std::uint64_t{1} << (63 - i % 64); }

    // Calls f(i) for every set bit of `w`, the word at position k.
    template <class F>
    static void for_each_bit(std::uint64_t w, std::uint64_t k, F& f) {
        while (w != 0) {
            const int bit = std::countl_zero(w);
            f(k * 64 + static_cast<std::uint64_t>(bit));
            w &= ~(std::uint64_t{1} << (63 - bit));
        }
    }

private:
    std::vector<std::uint64_t> words_;
    std::uint64_t size_ = 0;
    std::uint64_t count_ = 0;
};

// Whether any piece is in `a` and not in `b`.
bool any_and_not(const PieceBitfield& a, const PieceBitfield& b) noexcept;
// Whether the peer has a piece that is wanted and not had.
bool any_wanted_missing(const PieceBitfield& peer, const PieceBitfield& wanted, const PieceBitfield& have) noexcept;
// Calls f(i) for every piece in `fresh` and not in `old`, in increasing order.
template <class F>
void for_each_added(const PieceBitfield& fresh, const PieceBitfield& old, F&& f) {
    for (std::uint64_t k = 0; k < fresh.words().size(); ++k) {
        PieceBitfield::for_each_bit(fresh.word(k) & ~old.word(k), k, f);
    }
}

// ---- byte totals --------------------------------------------------------------------------------

// What a torrent's pieces add up to: bytes of wanted pieces and of wanted pieces had.
struct WantedBytes {
    std::uint64_t wanted = 0;
    std::uint64_t had = 0;
    // Every wanted piece is had.
    bool complete() const noexcept { return had == wanted; }
};

// The totals over pieces 0..piece_count-1 (pieces past either set count as not wanted / not had).
WantedBytes wanted_bytes(std::uint64_t total_length, std::uint64_t piece_length, std::uint64_t piece_count,
                         const PieceBitfield& wanted, const PieceBitfield& have) noexcept;

// ---- availability -------------------------------------------------------------------------------

// How many connected peers have each piece, and the pieces we still miss (wanted and not had)
// grouped by that number, so that the rarest missing piece a peer has is found without looking at
// every piece: one set of pieces per availability level, each with its count.
class PieceAvailability {
public:
    // n pieces, every count 0, nothing missing.
    void reset(std::uint64_t n);
    // The missing pieces become those wanted and not had; counts stay.
    void set_missing(const PieceBitfield& wanted, const PieceBitfield& have);
    // Piece i became missing or stopped being missing.
    void set_missing(std::uint64_t i, bool missing);
    // A peer announced piece i / a peer that had piece i went away (never below 0).
    void add(std::uint64_t i);
    void remove(std::uint64_t i);
    // Every count back to 0 (the swarm is gone); the missing pieces stay.
    void clear_counts();

    std::uint64_t size() const noexcept { return counts_.size(); }
    std::uint32_t count(std::uint64_t i) const noexcept {
        return i < counts_.size() ? counts_[static_cast<std::size_t>(i)] : 0;
    }
    const std::vector<std::uint32_t>& counts() const noexcept { return counts_; }
    bool missing(std::uint64_t i) const noexcept { return missing_.get(i); }
    std::uint64_t missing_count() const noexcept { return missing_.count(); }

    // The rarest missing piece the peer has and `skip` does not refuse: the lowest availability
    // level holding such a piece, and in it the first such piece met going up from `start`
    // (wrapping around). Nothing: no such piece.
    template <class Skip>
    std::optional<std::uint64_t> rarest(const PieceBitfield& peer, std::uint64_t start, Skip&& skip) const {
        const std::uint64_t n = counts_.size();
        if (n == 0) return std::nullopt;
        start %= n;
        for (std::size_t level = 0; level < levels_.size(); ++level) {
            const PieceBitfield& at = levels_[level];
            if (at.none()) continue;
            // The words from the start's word to the end, then from 0 up to and with the start's
            // word again (its bits below the start, which the first visit masked off).
            const std::uint64_t words = at.words().size();
            const std::uint64_t first = start / 64;
            for (std::uint64_t step = 0; step <= words; ++step) {
                const std::uint64_t k = (first + step) % words;
                std::uint64_t w = at.word(k) & peer.word(k);
                if (step == 0) w &= ~std::uint64_t{0} >> (start % 64);
                if (step == words) w &= ~(~std::uint64_t{0} >> (start % 64));
                while (w != 0) {
                    const int bit = std::countl_zero(w);
                    const std::uint64_t i = k * 64 + static_cast<std::uint64_t>(bit);
                    if (!skip(i)) return i;
                    w &= ~(std::uint64_t{1} << (63 - bit));
                }
            }
        }
        return std::nullopt;
    }

private:
    void enter(std::uint64_t i, std::uint32_t level);

    std::vector<std::uint32_t> counts_;
    PieceBitfield missing_;
    std::vector<PieceBitfield> levels_;  // levels_[a]: the missing pieces with count a
};

}  // namespace qf

// Piece storage: maps a torrent's byte space onto its files, reads ranges, writes verified pieces
// and runs the initial hash check on the process's check pool (one thread per processor).
//
// Descriptors come from the layout's open-file cache (each job holds its own reference, so reads
// and writes of one torrent may overlap); a layout without a cache opens a file per access. Reads
// and writes use positioned calls only. None of these functions takes a torrent's lock while
// touching the disk; they run on blocking threads, never on the asynchronous workers. A file's
// place is its relative path below save_dir, reached without following any symbolic link below
// save_dir: a torrent from anywhere names its own files (see open_file).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "engine/file_cache.hpp"
#include "engine/metainfo.hpp"
#include "engine/storage_layout.hpp"
#include "engine/torrent.hpp"

namespace qf {

// The part of a byte range that falls into one file.
struct FileSegment {
    std::size_t file_index = 0;
    std::uint64_t file_offset = 0;
    std::uint64_t buffer_offset = 0;
    std::uint64_t length = 0;
    bool operator==(const FileSegment&) const = default;
};

// The segments of [start, start + length) in file order; files of length 0 yield none.
std::vector<FileSegment> file_segments(const std::vector<FileEntry>& files, std::uint64_t start, std::uint64_t length);

// Reads a range of the torrent's bytes. Fails with "range outside torrent", an OS error text, or
// "failed to fill whole buffer" when a file is shorter than the range needs.
Result<std::string> read_range(const StorageLayout& layout, std::uint64_t start, std::uint64_t length);
// The same into `out`, which holds `length` bytes.
Result<void> read_into(const StorageLayout& layout, std::uint64_t start, std::uint64_t length, char* out);

// Writes a range, creating missing folders and files (never truncating). Fails with
// "range outside torrent", an OS error text or "failed to write whole buffer".
Result<void> write_range(const StorageLayout& layout, std::uint64_t start, std::string_view data);
// The same for a range whose bytes lie in `parts`, one after another: one call per file.
Result<void> write_range(const StorageLayout& layout, std::uint64_t start, std::span<const std::string_view> parts);

// Bytes of piece `index`: piece_length, the rest for the last piece, 0 beyond the end.
std::uint64_t layout_piece_size(const StorageLayout& layout, std::uint64_t index);

// What one check works from: the size of every file on disk when it began (0 for a missing one),
// so that a piece that needs bytes beyond them is missing without a file being opened, and the
// counter its jobs take pieces from.
struct CheckState {
    std::vector<std::uint64_t> sizes_on_disk;
    std::atomic<std::uint64_t> next{0};
};
// Those sizes. A file that is not there, or not a plain file, counts 0; one whose path goes
// through a symbolic link below the save folder fails the check ("<path> is a symbolic link").
Result<std::vector<std::uint64_t>> sizes_on_disk(const StorageLayout& layout);

// Hashes pieces taken from the shared counter, a run of them at a time, until it passes the last
// piece, setting results[p] to whether the bytes on disk of piece p match its hash. The check's
// jobs all run this over one result list, so none waits while another still has a long queue.
// Small pieces are read in runs of about CHECK_READ_BYTES, one read per file for the run.
inline constexpr std::uint64_t CHECK_READ_BYTES = 1 << 20;
void verify_pieces(std::span<bool> results, const StorageLayout& layout, const Metainfo& metainfo, CheckState& check);
// The body of one check job on the check pool. Any failure inside it is reported to the caller as
// an abnormal end (returns false) instead of escaping the pool's thread.
bool check_job(std::span<bool> results, const StorageLayout& layout, const Metainfo& metainfo,
                  CheckState& check) noexcept;

// Jobs of the check of n pieces on c processors: c (1 when the system reports none), but no more
// than there are pieces.
unsigned check_job_count(std::uint64_t pieces, unsigned processors);

// Creates every empty file of the torrent (and its folders); other files are not touched.
Result<void> create_empty_files(const StorageLayout& layout);

// For a torrent whose data should be in its save folder already: fails with a text that names the
// folder when it is not there as a folder (moved, or on a drive that is not mounted), or when none
// of the torrent's files that hold bytes is in it (an empty mount point, files moved away). Some
// files there is a partial check, not a failure; empty files are not looked for.
Result<void> require_held_data(const StorageLayout& layout);

// The initial check: creates the empty files, then hashes every piece on up to `processors`
// threads of the shared check pool (0: all of them). A missing or short file only makes its pieces
// false; a file reached through a symbolic link fails the check (see sizes_on_disk). Throws std::runtime_error ("failed to spawn thread", "a scoped thread panicked") when the
// check itself cannot complete; the torrent task reports that as a check failure.
Result<std::vector<bool>> check_all_pieces(const StorageLayout& layout, const Metainfo& metainfo,
                                           unsigned processors = 0);
// The hashing half of check_all_pieces, without creating any file.
Result<std::vector<bool>> verify_all_pieces(const StorageLayout& layout, const Metainfo& metainfo, unsigned processors = 0);

// A piece whose blocks have all arrived.
struct ReceivedPiece {
    std::uint64_t index = 0;
    std::string data;
};

// Verifies fully received pieces and writes the good ones; pieces that follow each other in the
// torrent go to disk in one call. Each piece fares alone: one with corrupt data is not written,
// raises `hash_failures` and is released from `in_flight` ("sent corrupt data for piece {}"); one
// already had, or any piece of a torrent that has been paused or released, is left alone and
// counts as done. A failed write turns the torrent to Error ("disk write failed: {}"). The pieces
// done are added to `done`; the result is the first error. A blocking job.
Result<void> complete_pieces(const SharedTorrent& torrent, const Metainfo& metainfo, const StorageLayout& layout,
                             std::span<const ReceivedPiece> pieces, std::vector<std::uint64_t>& done);
// complete_pieces for one piece.
Result<void> complete_piece(const SharedTorrent& torrent, const Metainfo& metainfo, const StorageLayout& layout,
                            std::uint64_t index, std::string_view data);

}  // namespace qf

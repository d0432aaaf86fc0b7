// The disk jobs of one peer session: the pieces it received are hashed and written on the
// runtime's blocking pool while the session reads on, and their results come back to the session's
// task. Also the limits that keep a session's jobs and spare buffers bounded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/runtime.hpp"
#include "common/result.hpp"
#include "engine/metainfo.hpp"
#include "engine/storage.hpp"
#include "engine/torrent.hpp"

namespace qf {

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

}  // namespace qf

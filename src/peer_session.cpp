/*
 * Runs piece completion off the session's task: spawn posts a job to the blocking pool that calls
 * complete_piece and sends its outcome into a shared channel, and the session collects outcomes
 * with try_take, take or wait_all, with untaken_ counting jobs whose result has not been collected
 * yet. undo_session_marks lowers the locked torrent's in-flight and availability counts for a
 * session's pieces.
 */
#include "src/peer_session.hpp"

#include <mutex>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "src/storage.hpp"

namespace qf {

// One flag per block, rounded up: a piece one byte longer than two blocks gets three.
PieceInProgress::PieceInProgress(std::uint64_t index, std::uint64_t piece_bytes)
    : received((piece_bytes + BLOCK_SIZE - 1) / BLOCK_SIZE, false), piece(index), size(piece_bytes) {}

// Results travel from the blocking pool to the session's task through a thread-safe channel. A
// session keeps at most a handful of jobs untaken, so the channel never fills; the capacity is
// generous all the same, and a job outlives an aborted session safely because it shares the inbox.
struct CompletionJobs::Inbox {
    explicit Inbox(const asio::any_io_executor& ex) : channel(ex, 64) {}
    // Optional only because the channel needs a default-constructible value.
    asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<CompletionResult>)> channel;
};

CompletionJobs::CompletionJobs() = default;
CompletionJobs::~CompletionJobs() = default;
CompletionJobs::CompletionJobs(CompletionJobs&&) noexcept = default;
CompletionJobs& CompletionJobs::operator=(CompletionJobs&&) noexcept = default;

void CompletionJobs::spawn(SharedTorrent torrent, std::shared_ptr<const Metainfo> metainfo,
                           std::shared_ptr<const StorageLayout> layout, std::uint64_t index, std::string data) {
    // The inbox is made on first use, on the current runtime's executor, and kept for later jobs.
    if (!inbox_) inbox_ = std::make_shared<Inbox>(Runtime::current().executor());
    ++untaken_;
    asio::post(Runtime::current().blocking_pool(),
               [inbox = inbox_, torrent = std::move(torrent), metainfo = std::move(metainfo),
                layout = std::move(layout), index, data = std::move(data)]() mutable {
                   // Starts as a failure so that even an exception of no standard type sends one
                   // result, keeping the channel's count in step with untaken_.
                   CompletionResult result = fail("piece completion stopped abnormally");
                   try {
                       auto done = complete_piece(torrent, *metainfo, *layout, index, std::move(data));
                       result = done ? CompletionResult(index) : CompletionResult(fail(done.error()));
                   } catch (const std::exception& e) {
                       result = fail(std::string("piece completion stopped abnormally: ") + e.what());
                   } catch (...) {
                   }
                   inbox->channel.try_send(boost::system::error_code{}, std::optional<CompletionResult>(std::move(result)));
               });
}

std::optional<CompletionResult> CompletionJobs::try_take() {
    // With nothing untaken, inbox_ may not exist yet, so it is not touched.
    if (untaken_ == 0) return std::nullopt;
    std::optional<CompletionResult> out;
    inbox_->channel.try_receive([&](boost::system::error_code, std::optional<CompletionResult> r) { out = std::move(r); });
    if (out) --untaken_;
    return out;
}

Awaitable<CompletionResult> CompletionJobs::take() {
    // This copy keeps the channel alive across the suspension; callers must have at least one
    // untaken job, or inbox_ may be empty.
    auto inbox = inbox_;
    auto result = co_await inbox->channel.async_receive(asio::use_awaitable);
    --untaken_;
    co_return std::move(*result);
}

Awaitable<void> CompletionJobs::wait_all() {
    while (untaken_ > 0) (void)co_await take();
}

void undo_session_marks(Torrent& locked, const PeerSession& session) {
    for (const auto& p : session.in_progress) release_in_flight(locked.in_flight, p.piece);
    if (session.peer_have) {
        const auto& have = *session.peer_have;
        // Only pieces both the bitfield and the availability array cover are touched: 1,000 bits
        // against 800 counts undo the first 800.
        const std::uint64_t limit = std::min<std::uint64_t>(have.bit_len, locked.availability.size());
        for (std::uint64_t i = 0; i < limit; ++i) {
            // A count already at zero is left there, so the unsigned value cannot wrap.
            if (have.get(i) && locked.availability[i] > 0) --locked.availability[i];
        }
    }
}

Awaitable<Result<bool>> peer_session(SocketAddr, PeerSession&, SharedTorrent, std::shared_ptr<const Metainfo>,
                                     PeerReader&, PeerWriter&) {
    co_return fail("peer session not ready");
}

}  // namespace qf

#include "engine/completion_jobs.hpp"

#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/post.hpp>

#include "async/wakeup.hpp"

#include "engine/engine_context.hpp"

namespace qf {

// Results travel from the blocking pool to the session's task through a locked queue and a
// wake-up. A session keeps at most MAX_CHECKING_JOBS + 2 jobs untaken (the last one from its end),
// so the queue stays short; a result that comes while no take() waits (one was cancelled, say,
// when the session ended) waits in the queue for the next; and a job outlives an aborted session
// safely because it shares the inbox.
struct CompletionJobs::Inbox {
    explicit Inbox(const asio::any_io_executor& ex) : wake(ex) {}

    void give_back(std::string buffer) {
        buffer.clear();
        std::lock_guard lk(m);
        if (spare.size() >= MAX_SPARE_BUFFERS && spare_bytes + buffer.capacity() > COMPLETION_BATCH_BYTES) return;
        spare_bytes += buffer.capacity();
        spare.push_back(std::move(buffer));
    }

    std::string take() {
        std::lock_guard lk(m);
        if (spare.empty()) return {};
        std::string out = std::move(spare.back());
        spare.pop_back();
        spare_bytes -= out.capacity();
        return out;
    }

    std::mutex m;
    std::vector<std::string> spare;
    std::size_t spare_bytes = 0;
    // What a job sends back: its result and the bytes of its pieces.
    struct Done {
        CompletionResult result;
        std::uint64_t bytes = 0;
    };
    void put(Done done) {
        {
            std::lock_guard lk(m);
            finished.push_back(std::move(done));
        }
        wake.notify();
    }
    std::optional<Done> try_pop() {
        std::lock_guard lk(m);
        if (finished.empty()) return std::nullopt;
        Done done = std::move(finished.front());
        finished.pop_front();
        return done;
    }
    std::deque<Done> finished;
    Wakeup wake;  // a job has put its result
};

CompletionJobs::CompletionJobs() = default;
CompletionJobs::~CompletionJobs() = default;
CompletionJobs::CompletionJobs(CompletionJobs&&) noexcept = default;
CompletionJobs& CompletionJobs::operator=(CompletionJobs&&) noexcept = default;

void CompletionJobs::spawn(SharedTorrent torrent, std::shared_ptr<const Metainfo> metainfo,
                           std::shared_ptr<const StorageLayout> layout, std::vector<ReceivedPiece> pieces,
                           std::function<void()> finished) {
    Runtime& runtime = torrent->engine->runtime();
    if (!inbox_) inbox_ = std::make_shared<Inbox>(runtime.executor());
    std::uint64_t bytes = 0;
    for (const ReceivedPiece& piece : pieces) bytes += piece.data.size();
    ++untaken_;
    untaken_bytes_ += bytes;
    // Posted to the pool, not awaited through run_blocking_on like other blocking work: the session
    // keeps reading while several of its pieces are checked, and takes the results as they come.
    asio::post(runtime.blocking_pool(),
               [inbox = inbox_, torrent = std::move(torrent), metainfo = std::move(metainfo),
                layout = std::move(layout), pieces = std::move(pieces), finished = std::move(finished),
                bytes]() mutable {
                   CompletionResult result = fail("piece completion stopped abnormally");
                   try {
                       std::vector<std::uint64_t> done;
                       auto completed = complete_pieces(torrent, *metainfo, *layout, pieces, done);
                       result = completed ? CompletionResult(std::move(done))
                                          : CompletionResult(std::move(completed).take_error());
                       for (ReceivedPiece& piece : pieces) inbox->give_back(std::move(piece.data));
                   } catch (const std::exception& e) {
                       result = fail(std::string("piece completion stopped abnormally: ") + e.what());
                   } catch (...) {
                   }
                   inbox->put(Inbox::Done{std::move(result), bytes});
                   if (finished) finished();
               });
}

std::optional<CompletionResult> CompletionJobs::try_take() {
    if (untaken_ == 0) return std::nullopt;
    std::optional<Inbox::Done> done = inbox_->try_pop();
    if (!done) return std::nullopt;
    --untaken_;
    untaken_bytes_ -= done->bytes;
    return std::move(done->result);
}

Awaitable<CompletionResult> CompletionJobs::take() {
    auto inbox = inbox_;
    std::optional<Inbox::Done> done;
    while (!(done = inbox->try_pop())) co_await inbox->wake.wait_until(Instant::max());
    --untaken_;
    untaken_bytes_ -= done->bytes;
    co_return std::move(done->result);
}

std::string CompletionJobs::take_buffer() { return inbox_ ? inbox_->take() : std::string(); }

Awaitable<void> CompletionJobs::wait_all() {
    while (untaken_ > 0) (void)co_await take();
}

}  // namespace qf

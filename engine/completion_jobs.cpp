#include "engine/completion_jobs.hpp"

#include <exception>
#include <mutex>
#include <utility>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include "engine/engine_context.hpp"

namespace qf {

// Results travel from the blocking pool to the session's task through a thread-safe channel. A
// session keeps at most MAX_CHECKING_JOBS + 2 jobs untaken (the last one from its end), so the
// channel never fills; and a job outlives an aborted session safely because it shares the inbox.
struct CompletionJobs::Inbox {
    explicit Inbox(const asio::any_io_executor& ex) : channel(ex, 2 * MAX_CHECKING_JOBS) {}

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
    // What a job sends back: its result and the bytes of its pieces. Optional only because the
    // channel needs a default-constructible value.
    struct Done {
        CompletionResult result;
        std::uint64_t bytes = 0;
    };
    asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<Done>)> channel;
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
                   inbox->channel.try_send(boost::system::error_code{},
                                           std::optional<Inbox::Done>(Inbox::Done{std::move(result), bytes}));
                   if (finished) finished();
               });
}

std::optional<CompletionResult> CompletionJobs::try_take() {
    if (untaken_ == 0) return std::nullopt;
    std::optional<Inbox::Done> done;
    inbox_->channel.try_receive([&](boost::system::error_code, std::optional<Inbox::Done> d) { done = std::move(d); });
    if (!done) return std::nullopt;
    --untaken_;
    untaken_bytes_ -= done->bytes;
    return std::move(done->result);
}

Awaitable<CompletionResult> CompletionJobs::take() {
    auto inbox = inbox_;
    auto done = co_await inbox->channel.async_receive(asio::use_awaitable);
    --untaken_;
    untaken_bytes_ -= done->bytes;
    co_return std::move(done->result);
}

std::string CompletionJobs::take_buffer() { return inbox_ ? inbox_->take() : std::string(); }

Awaitable<void> CompletionJobs::wait_all() {
    while (untaken_ > 0) (void)co_await take();
}

}  // namespace qf

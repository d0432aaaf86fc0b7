#include "engine/peer_upload.hpp"

#include <algorithm>
#include <mutex>

#include <boost/asio/as_tuple.hpp>

#include "engine/extension_handshake.hpp"

namespace qf {

namespace {

using namespace std::chrono_literals;

// A write that makes no progress for this long ends the connection.
constexpr Duration WRITE_STALL_LIMIT = 60s;
// Requests accepted but not served yet. We advertise OUR_REQUEST_QUEUE; a peer may count its
// outstanding requests differently (blocks on their way, requests sent before our handshake
// arrived), so a few times that are still queued and served. A peer beyond this ignores what we
// advertised: it loses the connection rather than have requests it waits for forgotten.
constexpr std::size_t MAX_QUEUED_REQUESTS = 4 * OUR_REQUEST_QUEUE;
// Served blocks read and written together in one go (when the upload limit allows).
constexpr std::uint64_t SERVE_BATCH_BYTES = 256 * 1024;
constexpr std::size_t SERVE_BATCH_REQUESTS = 16;
constexpr std::size_t REQUEST_FRAME_BYTES = 17;

}  // namespace

bool read_lacked_resources(const Error& failure) {
    const std::error_code& c = failure.code;
    return c == std::errc::too_many_files_open || c == std::errc::too_many_files_open_in_system ||
           c == std::errc::not_enough_memory;
}

Awaitable<void> wait_on_timer(Timer& timer, Instant until) {
    timer.expires_at(until);
    (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // A cancel() of ours only wakes the wait; cancellation of the session ends it.
    co_await throw_if_cancelled();
}

PeerUpload::PeerUpload(SocketAddr addr, SharedTorrent t, std::shared_ptr<const Metainfo> mi, PeerWriter& w,
                       std::size_t& send_queue_peak, const asio::any_io_executor& ex)
    : addr_(addr), t_(std::move(t)), mi_(std::move(mi)), w_(w), send_queue_peak_(send_queue_peak), writer_wake_(ex) {}

Result<void> PeerUpload::take_request(const PeerMessage::Request& req) {
    if (req.index >= mi_->pieces.size() || req.length == 0 || req.length > MAX_SERVED_REQUEST) return {};
    if (std::uint64_t{req.begin} + req.length > metainfo_piece_size(*mi_, req.index)) return {};
    {
        std::lock_guard lk(t_->mutex);
        if (!t_->have.get(req.index)) return {};
    }
    if (serving_.size() >= MAX_QUEUED_REQUESTS) {
        return fail("peer sent more than " + std::to_string(MAX_QUEUED_REQUESTS) + " requests at once (we take " +
                    std::to_string(OUR_REQUEST_QUEUE) + ")");
    }
    serving_.push_back({req.index, req.begin, req.length});
    return {};
}

bool PeerUpload::batch_ready(std::size_t unread_bytes) const {
    return serving_.empty() || unread_bytes < REQUEST_FRAME_BYTES || serving_.size() >= SERVE_BATCH_REQUESTS;
}

// ---- outgoing ----------------------------------------------------------------------------------
//
// Everything we send is appended to `out_` in order. Whichever branch runs sends it at once as
// far as the socket takes it (flush); only what the socket cannot take yet, and blocks waiting
// for upload tokens, are left to the writer branch, which waits for the socket or the tokens.
// So a pass costs no hand-over between threads as long as the peer keeps reading, and nothing
// ever waits to write while holding up the reading.

void PeerUpload::wake_writer() {
    if (writer_waiting_) writer_wake_.cancel();
}

// Marks the frames up to the end of `out_` as handed to the socket.
void PeerUpload::all_sent() {
    out_.clear();
    out_sent_ = 0;
    if (out_piece_bytes_ == 0) return;
    std::lock_guard lk(t_->mutex);
    t_->uploaded += out_piece_bytes_;
    t_->peers.update(addr_, [&](PeerEntry& e) { e.uploaded += out_piece_bytes_; });
    out_piece_bytes_ = 0;
}

Result<void> PeerUpload::flush() {
    note_queued();
    if (writer_busy_) return {};
    for (;;) {
        if (auto served = produce_blocks(); !served) return served;
        if (pending() == 0) break;
        note_queued();
        auto sent = w_.write_now(std::string_view(out_).substr(out_sent_));
        if (!sent) return std::move(sent).take_error();
        if (*sent == 0) break;
        w_.last_sent = ScaledClock::now();
        out_sent_ += *sent;
        if (pending() != 0) break;
        all_sent();
    }
    if (pending() != 0 || (!serving_.empty() && upload_wait_ > Duration::zero())) wake_writer();
    return {};
}

Awaitable<Result<bool>> PeerUpload::writer_loop() {
    std::string sending;
    for (;;) {
        if (auto served = produce_blocks(); !served) co_return std::move(served).take_error();
        if (pending() != 0) {
            // Take the waiting bytes over, so that others may append meanwhile.
            const std::uint64_t piece_bytes = std::exchange(out_piece_bytes_, 0);
            const std::size_t from = std::exchange(out_sent_, 0);
            sending.swap(out_);
            out_.clear();
            writer_busy_ = true;
            w_.last_sent = ScaledClock::now();
            writer_holds_ = sending.size() - from;
            note_queued();
            auto sent = co_await write_watched(std::string_view(sending).substr(from));
            writer_busy_ = false;
            writer_holds_ = 0;
            if (!sent) co_return std::move(sent).take_error();
            out_piece_bytes_ += piece_bytes;
            if (pending() == 0) all_sent();
            sending.clear();
            if (sending.capacity() > 4 * SERVE_BATCH_BYTES) sending.shrink_to_fit();
            continue;
        }
        // Nothing to send: wait for more, or for the tokens of the next block.
        const Instant until = serving_.empty() || upload_wait_ == Duration::zero()
                                  ? Instant::max()
                                  : ScaledClock::now() + std::min(upload_wait_, LIMITER_RECHECK);
        writer_waiting_ = true;
        co_await wait_on_timer(writer_wake_, until);
        writer_waiting_ = false;
    }
}

// Writes all of `bytes`, ending the connection when the peer takes none of them for
// WRITE_STALL_LIMIT: a peer that asks for blocks and never reads them would otherwise hold its
// place and our send buffers for ever.
Awaitable<Result<void>> PeerUpload::write_watched(std::string_view bytes) {
    Instant progress = ScaledClock::now();
    while (!bytes.empty()) {
        auto took = co_await with_deadline(w_.write_some(bytes), progress + WRITE_STALL_LIMIT);
        if (!took) co_return fail("peer stopped reading");
        auto& n = *took;
        if (!n) co_return std::move(n).take_error();
        if (*n == 0) continue;
        bytes.remove_prefix(*n);
        progress = ScaledClock::now();
    }
    co_return Result<void>{};
}

// Remembers the most bytes that waited at once to be sent (see PeerSession::send_queue_peak).
void PeerUpload::note_queued() { send_queue_peak_ = std::max(send_queue_peak_, writer_holds_ + pending()); }

// Turns queued requests whose upload tokens are there into Piece frames, while less than a
// batch waits to be sent. Blocks that lie next to each other are read from disk in one go.
Result<void> PeerUpload::produce_blocks() {
    upload_wait_ = Duration::zero();
    while (!serving_.empty() && pending() < SERVE_BATCH_BYTES) {
        std::uint64_t batch_bytes = 0;
        std::size_t taken = 0;
        while (taken < serving_.size() && batch_bytes < SERVE_BATCH_BYTES) {
            const auto& req = serving_[taken];
            if (!upload_tokens_) upload_tokens_ = t_->engine->upload_limiter().reserve(req.length);
            if (const Duration wait = upload_tokens_->wait(); wait > Duration::zero()) {
                upload_wait_ = wait;
                break;
            }
            upload_tokens_->take();
            upload_tokens_.reset();
            batch_bytes += req.length;
            ++taken;
        }
        if (taken == 0) break;
        const std::uint64_t plen = mi_->piece_length;
        out_.reserve(out_.size() + batch_bytes + 13 * taken);
        std::size_t i = 0;
        while (i < taken) {
            // A run of requests whose ranges follow each other in the torrent.
            const std::uint64_t start = serving_[i].index * plen + serving_[i].begin;
            std::uint64_t end = start + serving_[i].length;
            std::size_t j = i + 1;
            while (j < taken && serving_[j].index * plen + serving_[j].begin == end) end += serving_[j++].length;
            if (j == i + 1) {
                // A block alone is read straight into its frame.
                const auto& req = serving_[i++];
                append_piece_header(out_, req.index, req.begin, req.length);
                const std::size_t at = out_.size();
                out_.resize(at + req.length);
                if (auto read = read_into(*storage_, start, req.length, out_.data() + at); !read) {
                    return read_failed(req.index, std::move(read).take_error());
                }
                continue;
            }
            auto data = read_range(*storage_, start, end - start);
            if (!data) return read_failed(serving_[i].index, std::move(data).take_error());
            std::uint64_t at = 0;
            for (; i < j; ++i) {
                const auto& req = serving_[i];
                append_piece_header(out_, req.index, req.begin, req.length);
                out_.append(*data, at, req.length);
                at += req.length;
            }
        }
        serving_.erase(serving_.begin(), serving_.begin() + static_cast<std::ptrdiff_t>(taken));
        out_piece_bytes_ += batch_bytes;
        if (upload_wait_ > Duration::zero()) break;
    }
    return {};
}

// A piece we hold could not be read. The session ends with the text and, unless the read only
// lacked descriptors or memory, the torrent fails with it as on a failed write: its data is gone
// or unreadable (a file moved away, cut short, a drive gone), the user sees why, and a resume
// checks the data again. Not a torrent that was stopped meanwhile (its files may be on their
// way out) or has failed already.
Error PeerUpload::read_failed(std::uint32_t index, Error why) {
    std::string text = "disk read failed: " + why.text;
    if (!read_lacked_resources(why)) {
        std::lock_guard lk(t_->mutex);
        if (!t_->stopped && t_->status.kind != TorrentStatus::Error && t_->have.get(index)) {
            t_->status = TorrentStatus::failed(text);
            wake_torrent_task(*t_);
        }
    }
    return fail(std::move(text), why.code);
}

}  // namespace qf

#include "engine/peer_session.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <type_traits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "common/os_error.hpp"
#include "engine/control.hpp"
#include "engine/metadata_message.hpp"
#include "engine/extension_handshake.hpp"
#include "engine/piece_picker.hpp"
#include "engine/storage.hpp"
#include "engine/wire.hpp"

namespace qf {

void undo_session_marks(Torrent& locked, const PeerSession& session) {
    for (const auto& p : session.requests.in_progress) release_in_flight(locked.in_flight, p.piece);
    if (session.peer_have) session.peer_have->for_each([&](std::uint64_t i) { locked.availability.remove(i); });
}

void keep_early_message(PeerSession& s, const PeerMessage& m) {
    // Every piece takes 20 bytes of an info dictionary of at most MAX_METADATA_SIZE.
    constexpr std::uint32_t max_pieces = MAX_METADATA_SIZE / 20;
    EarlyPeerState& e = s.early;
    if (const auto* bitfield = m.get_if<PeerMessage::Bitfield>()) {
        e.bitfield = bitfield->bits;
        e.haves.clear();
    } else if (const auto* have = m.get_if<PeerMessage::Have>()) {
        if (have->index >= max_pieces) {
            if (!e.bad_have) e.bad_have = have->index;
        } else {
            if (e.haves.size() <= have->index) e.haves.resize(have->index + 1, false);
            e.haves[have->index] = true;
        }
    } else if (m.is<PeerMessage::Choke>()) {
        s.peer_choking = true;
    } else if (m.is<PeerMessage::Unchoke>()) {
        s.peer_choking = false;
    } else if (m.is<PeerMessage::Interested>()) {
        e.interested = true;
    } else if (m.is<PeerMessage::NotInterested>()) {
        e.interested = false;
    }
}

namespace {

using namespace std::chrono_literals;

constexpr Duration WAIT_DEADLINE = 5s;
constexpr Duration SILENCE_LIMIT = 180s;
constexpr Duration KEEPALIVE_INTERVAL = 90s;
// A write that makes no progress for this long ends the connection.
constexpr Duration WRITE_STALL_LIMIT = 60s;
// How often interest is looked at again without a change of our pieces (file selection may change).
constexpr Duration INTEREST_RECHECK = 5s;
// A waiter at a limiter looks at the rate again at least this often.
constexpr Duration LIMITER_RECHECK = 1s;
// Requests accepted but not served yet. We advertise OUR_REQUEST_QUEUE; a peer may count its
// outstanding requests differently (blocks on their way, requests sent before our handshake
// arrived), so a few times that are still queued and served. A peer beyond this ignores what we
// advertised: it loses the connection rather than have requests it waits for forgotten.
constexpr std::size_t MAX_QUEUED_REQUESTS = 4 * OUR_REQUEST_QUEUE;
// Frames waiting for the writer beyond which metadata requests are left unanswered.
constexpr std::size_t MAX_PENDING_FRAMES = 1024 * 1024;
// Served blocks read and written together in one go (when the upload limit allows).
constexpr std::uint64_t SERVE_BATCH_BYTES = 256 * 1024;
constexpr std::size_t SERVE_BATCH_REQUESTS = 16;
constexpr std::size_t REQUEST_FRAME_BYTES = 17;

// A read that failed for want of descriptors or memory says nothing about the data on disk.
bool short_of_resources(const std::string& why) {
    for (const int e : {EMFILE, ENFILE, ENOMEM}) {
        if (why == os_error_text(e)) return true;
    }
    return false;
}

struct QueuedRequest {
    std::uint32_t index = 0;
    std::uint32_t begin = 0;
    std::uint32_t length = 0;
};

// One running session. Three branches share it on the connection's strand: the reader handles
// messages and runs the housekeeping pass after each; the ticker runs the pass when nothing arrived
// for a while, when download tokens are due or when a piece's check finished; the writer sends what
// the socket could not take at once, so a slow upload limit or a peer that is slow to read never
// stops us reading.
class Session {
public:
    Session(SocketAddr addr, PeerSession& s, SharedTorrent t, std::shared_ptr<const Metainfo> mi, PeerReader& r,
            PeerWriter& w, const asio::any_io_executor& ex)
        : addr_(addr), s_(s), t_(std::move(t)), mi_(std::move(mi)), r_(r), w_(w), n_(mi_->pieces.size()),
          executor_(ex), self_(std::make_shared<Session*>(this)), ticker_(ex), writer_wake_(ex) {}
    // Pieces still gathered for a job when the session ends go to the check all the same: the
    // peer task waits for every job before it undoes the session's marks.
    ~Session() {
        try {
            send_received();
        } catch (...) {
        }
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    Awaitable<Result<bool>> run() {
        using namespace asio::experimental::awaitable_operators;
        // Pieces the torrent gains are announced at once, not at the next message or deadline.
        PieceListener listener(t_, wake_callback());
        if (auto started = start(); !started) co_return std::move(started).take_error();
        if (End end = replay_early()) co_return std::move(*end);
        if (auto sent = flush(); !sent) co_return std::move(sent).take_error();
        auto ended = co_await (reader_loop() || ticker_loop() || writer_loop());
        co_return std::visit([](auto& r) { return std::move(r); }, ended);
    }

private:
    using End = std::optional<Result<bool>>;

    Result<void> start() {
        // The reader is ours alone and never raced against a timeout here: the ticker keeps time.
        r_.take_ready_bytes_at_once();
        s_.peer_have = PieceBitfield(n_);
        PieceBitfield ours;
        {
            std::lock_guard lk(t_->mutex);
            ours = t_->have;
            storage_ = t_->storage;
        }
        if (!storage_) return fail("no storage");
        // Our bitfield goes on the wire as ceil(n / 8) bytes whatever the record holds.
        if (ours.size() != n_) ours = PieceBitfield::from_bytes(ours.to_bytes(), n_);
        s_.announced_count = ours.count();
        if (s_.announced_count != 0) queue(PeerMessage::Bitfield{ours.to_bytes()});
        announced_ = std::move(ours);
        last_received_ = last_pass_end_ = ScaledClock::now();
        return {};
    }

    // What the peer said before the session began, in the order the session would have taken it.
    End replay_early() {
        EarlyPeerState early = std::exchange(s_.early, {});
        if (early.bitfield) {
            if (End end = on_bitfield(*early.bitfield)) return end;
        }
        if (early.bad_have) return on_have(*early.bad_have);
        for (std::uint32_t i = 0; i < early.haves.size(); ++i) {
            if (!early.haves[i]) continue;
            if (End end = on_have(i)) return end;
        }
        if (early.interested) on_interested();
        return std::nullopt;
    }

    // Runs a pass soon on the session's strand; callable from any thread, also once the session
    // is gone. News that comes while a wake-up is on its way rides on that one: the pass it brings
    // looks at everything.
    std::function<void()> wake_callback() {
        return [ex = executor_, alive = std::weak_ptr<Session*>(self_), posted = wake_posted_] {
            if (posted->exchange(true, std::memory_order_acq_rel)) return;
            asio::post(ex, [alive, posted] {
                posted->store(false, std::memory_order_release);
                if (auto self = alive.lock()) (*self)->pass_soon();
            });
        };
    }

    // ---- outgoing ------------------------------------------------------------------------------
    //
    // Everything we send is appended to `out_` in order. Whichever branch runs sends it at once as
    // far as the socket takes it (flush); only what the socket cannot take yet, and blocks waiting
    // for upload tokens, are left to the writer branch, which waits for the socket or the tokens.
    // So a pass costs no hand-over between threads as long as the peer keeps reading, and nothing
    // ever waits to write while holding up the reading.

    void queue(const PeerMessage& msg) { out_ += encode_message(msg); }
    std::size_t pending() const { return out_.size() - out_sent_; }

    void wake_writer() {
        if (writer_waiting_) writer_wake_.cancel();
    }

    // Waits on `timer` until `until` or until this session's cancel() of the timer wakes it early
    // (a timer rather than a Wakeup: see the note at Wakeup).
    static Awaitable<void> wait_on(Timer& timer, Instant until) {
        timer.expires_at(until);
        (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        // A cancel() of ours only wakes the wait; cancellation of the session ends it.
        co_await throw_if_cancelled();
    }

    // Marks the frames up to the end of `out_` as handed to the socket.
    void all_sent() {
        out_.clear();
        out_sent_ = 0;
        if (out_piece_bytes_ == 0) return;
        std::lock_guard lk(t_->mutex);
        t_->uploaded += out_piece_bytes_;
        t_->peers.update(addr_, [&](PeerEntry& e) { e.uploaded += out_piece_bytes_; });
        out_piece_bytes_ = 0;
    }

    // Sends what waits, as far as the socket takes it now, unless the writer is in the middle of a
    // write (it then sends the rest in order).
    Result<void> flush() {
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

    Awaitable<Result<bool>> writer_loop() {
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
            co_await wait_on(writer_wake_, until);
            writer_waiting_ = false;
        }
    }

    // Writes all of `bytes`, ending the connection when the peer takes none of them for
    // WRITE_STALL_LIMIT: a peer that asks for blocks and never reads them would otherwise hold its
    // place and our send buffers for ever.
    Awaitable<Result<void>> write_watched(std::string_view bytes) {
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
    void note_queued() { s_.send_queue_peak = std::max(s_.send_queue_peak, writer_holds_ + pending()); }

    // Turns queued requests whose upload tokens are there into Piece frames, while less than a
    // batch waits to be sent. Blocks that lie next to each other are read from disk in one go.
    Result<void> produce_blocks() {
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
                        return read_failed(req.index, read.error());
                    }
                    continue;
                }
                auto data = read_range(*storage_, start, end - start);
                if (!data) return read_failed(serving_[i].index, data.error());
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
    Error read_failed(std::uint32_t index, const std::string& why) {
        std::string text = "disk read failed: " + why;
        if (!short_of_resources(why)) {
            std::lock_guard lk(t_->mutex);
            if (!t_->stopped && t_->status.kind != TorrentStatus::Error && t_->have.get(index)) {
                t_->status = TorrentStatus::failed(text);
                wake_torrent_task(*t_);
            }
        }
        return fail(std::move(text));
    }

    // ---- incoming ------------------------------------------------------------------------------

    Awaitable<Result<bool>> reader_loop() {
        for (;;) {
            auto frame = co_await read_frame(r_, MAX_MESSAGE_LENGTH);
            if (!frame) co_return std::move(frame).take_error();
            last_received_ = ScaledClock::now();
            const std::string_view body = *frame;
            if (body.size() >= 9 && static_cast<std::uint8_t>(body[0]) == static_cast<std::uint8_t>(MessageId::Piece)) {
                // Blocks go from the read buffer straight into their piece.
                on_piece(be_u32(body.substr(1)), be_u32(body.substr(5)), body.substr(9));
            } else {
                auto msg = decode_message_body(body);
                if (!msg) co_return std::move(msg).take_error();
                if (End end = handle(std::move(*msg))) co_return std::move(*end);
            }
            // Complete pieces wait while more frames are there to be handled at once, so that they
            // go to the check together; never while the reader waits for the peer.
            if (!received_.empty() && !r_.frame_ready_now()) send_received();
            if (End end = co_await run_pass()) co_return std::move(*end);
            // Requests come in batches: serve a batch together once it is read (nothing but part of
            // a frame left in the buffer) or large enough.
            if (serving_.empty() || r_.buffered() < REQUEST_FRAME_BYTES || serving_.size() >= SERVE_BATCH_REQUESTS) {
                if (auto sent = flush(); !sent) co_return std::move(sent).take_error();
            }
        }
    }

    Awaitable<Result<bool>> ticker_loop() {
        for (;;) {
            Instant due = last_pass_end_ + WAIT_DEADLINE;
            if (retry_requests_at_) due = std::min(due, *retry_requests_at_);
            // While the reader's pass waits for a completion job, that pass takes every result.
            if (in_pass_) due = ScaledClock::now() + WAIT_DEADLINE;
            if (!pass_wanted_ || in_pass_) {
                ticker_due_ = due;
                ticker_waiting_ = true;
                co_await wait_on(ticker_, due);
                ticker_waiting_ = false;
            }
            if (in_pass_) continue;
            const Instant now = ScaledClock::now();
            if (now >= due && now - last_received_ > SILENCE_LIMIT) co_return fail("peer went silent");
            if (now < due && !pass_wanted_) continue;
            if (End end = co_await run_pass()) co_return std::move(*end);
            if (auto sent = flush(); !sent) co_return std::move(sent).take_error();
        }
    }

    // A completion job finished, or the torrent gained a piece (called on the session's strand):
    // the job's result is taken, and what follows (Have messages, the end of the session) done, at
    // once rather than at the next message or deadline.
    void pass_soon() {
        pass_wanted_ = true;
        if (ticker_waiting_) ticker_.cancel();
    }

    End handle(PeerMessage msg) {
        using M = PeerMessage;
        return std::visit(
            [&](auto& m) -> End {
                using T = std::decay_t<decltype(m)>;
                if constexpr (std::is_same_v<T, M::Choke>) {
                    on_choke();
                } else if constexpr (std::is_same_v<T, M::Unchoke>) {
                    s_.peer_choking = false;
                } else if constexpr (std::is_same_v<T, M::Interested>) {
                    on_interested();
                } else if constexpr (std::is_same_v<T, M::NotInterested>) {
                    set_peer_interested(false);
                } else if constexpr (std::is_same_v<T, M::Have>) {
                    return on_have(m.index);
                } else if constexpr (std::is_same_v<T, M::Bitfield>) {
                    return on_bitfield(m.bits);
                } else if constexpr (std::is_same_v<T, M::Request>) {
                    return on_request(m);
                } else if constexpr (std::is_same_v<T, M::Piece>) {
                    on_piece(m.index, m.begin, m.data);
                } else if constexpr (std::is_same_v<T, M::Extended>) {
                    on_extended(m);
                }
                return std::nullopt;
            },
            msg.value);
    }

    void on_interested() {
        set_peer_interested(true);
        if (s_.am_choking) {
            s_.am_choking = false;
            queue(PeerMessage::Unchoke{});
        }
    }

    void set_peer_interested(bool interested) {
        std::lock_guard lk(t_->mutex);
        t_->peers.update(addr_, [&](PeerEntry& e) { e.peer_interested = interested; });
    }

    void on_choke() {
        s_.peer_choking = true;
        {
            std::lock_guard lk(t_->mutex);
            for (const auto& p : s_.requests.in_progress) release_in_flight(t_->in_flight, p.piece);
        }
        s_.requests.in_progress.clear();
        s_.requests.tokens.reset();
        retry_requests_at_.reset();
    }

    void become_interested() {
        if (s_.am_interested) return;
        s_.am_interested = true;
        queue(PeerMessage::Interested{});
    }

    End on_have(std::uint32_t index) {
        if (index >= n_) return fail("HAVE for piece " + std::to_string(index) + " of " + std::to_string(n_));
        if (!s_.peer_have->set(index)) return std::nullopt;
        bool wanted = false;
        {
            std::lock_guard lk(t_->mutex);
            t_->availability.add(index);
            wanted = t_->piece_wanted.get(index) && !t_->have.get(index);
        }
        if (wanted) become_interested();
        return std::nullopt;
    }

    End on_bitfield(std::string& bits) {
        const std::uint64_t expected = (n_ + 7) / 8;
        if (bits.size() != expected) {
            return fail("bitfield is " + std::to_string(bits.size()) + " bytes, expected " + std::to_string(expected));
        }
        if (n_ % 8 != 0) {
            const auto spare = static_cast<unsigned char>(0xFFu >> (n_ % 8));
            if (static_cast<unsigned char>(bits.back()) & spare) return fail("bitfield has spare bits set");
        }
        PieceBitfield fresh = PieceBitfield::from_bytes(bits, n_);
        const PieceBitfield old = s_.peer_have ? std::move(*s_.peer_have) : PieceBitfield(n_);
        bool wanted = false;
        {
            std::lock_guard lk(t_->mutex);
            auto& avail = t_->availability;
            for_each_added(old, fresh, [&](std::uint64_t i) { avail.remove(i); });
            for_each_added(fresh, old, [&](std::uint64_t i) { avail.add(i); });
            wanted = any_wanted_missing(fresh, t_->piece_wanted, t_->have);
        }
        s_.peer_have = std::move(fresh);
        if (wanted) become_interested();
        return std::nullopt;
    }

    End on_request(const PeerMessage::Request& req) {
        if (s_.am_choking) return std::nullopt;
        if (req.index >= n_ || req.length == 0 || req.length > MAX_SERVED_REQUEST) return std::nullopt;
        if (std::uint64_t{req.begin} + req.length > metainfo_piece_size(*mi_, req.index)) return std::nullopt;
        {
            std::lock_guard lk(t_->mutex);
            if (!t_->have.get(req.index)) return std::nullopt;
        }
        if (serving_.size() >= MAX_QUEUED_REQUESTS) {
            return fail("peer sent more than " + std::to_string(MAX_QUEUED_REQUESTS) + " requests at once (we take " +
                        std::to_string(OUR_REQUEST_QUEUE) + ")");
        }
        serving_.push_back({req.index, req.begin, req.length});
        return std::nullopt;
    }

    void on_piece(std::uint32_t index, std::uint32_t begin, std::string_view block) {
        const std::uint64_t len = block.size();
        {
            std::lock_guard lk(t_->mutex);
            t_->downloaded += len;
            t_->peers.update(addr_, [&](PeerEntry& e) { e.downloaded += len; });
        }
        auto& in_progress = s_.requests.in_progress;
        auto it = std::find_if(in_progress.begin(), in_progress.end(),
                               [&](const PieceInProgress& p) { return p.piece == index; });
        if (it == in_progress.end()) return;
        if (begin % BLOCK_SIZE != 0) return;
        const std::uint64_t b = begin / BLOCK_SIZE;
        if (b >= it->block_count() || len != block_length(it->size, b) || it->received[b]) return;
        // The piece's buffer is made when its first block arrives. Blocks come in order as a rule and
        // are appended; only a gap left by an earlier block is zero-filled.
        if (it->data.capacity() < it->size) {
            it->data = s_.completion_jobs.take_buffer();
            it->data.reserve(it->size);
        }
        if (begin >= it->data.size()) {
            it->data.resize(begin);
            it->data.append(block);
        } else {
            std::memcpy(it->data.data() + begin, block.data(), len);
        }
        it->received[b] = true;
        ++it->received_count;
        if (it->outstanding > 0) --it->outstanding;
        if (it->received_count < it->block_count()) return;
        const std::uint64_t piece = it->piece;
        received_bytes_ += it->size;
        // Every block arrived, so the data is `size` bytes long.
        received_.push_back(ReceivedPiece{piece, std::move(it->data)});
        in_progress.erase(it);
        s_.requests.awaiting_check.push_back(piece);
        if (received_bytes_ >= COMPLETION_BATCH_BYTES) send_received();
    }

    // Hands the complete pieces gathered so far to one completion job. The job tells the session's
    // strand when it is done; the session may be gone by then.
    void send_received() {
        if (received_.empty()) return;
        s_.completion_jobs.spawn(t_, mi_, storage_, std::exchange(received_, {}), wake_callback());
        received_bytes_ = 0;
    }

    void on_extended(const PeerMessage::Extended& m) {
        if (m.id == EXTENDED_HANDSHAKE_ID) {
            auto hs = parse_extension_handshake(m.payload);
            if (!hs) return;
            s_.peer_ut_metadata = hs->ut_metadata;
            s_.peer_reqq = hs->reqq;
        } else if (m.id == OUR_UT_METADATA_ID) {
            // A peer that asks without reading the answers would make them pile up here.
            if (pending() >= MAX_PENDING_FRAMES) return;
            if (auto answer = metadata_answer(m.payload, s_.peer_ut_metadata, *mi_)) queue(*answer);
        }
    }

    // ---- housekeeping --------------------------------------------------------------------------

    Awaitable<End> run_pass() {
        in_pass_ = true;
        pass_wanted_ = false;
        End end = co_await pass();
        in_pass_ = false;
        last_pass_end_ = ScaledClock::now();
        co_return end;
    }

    End take_result(CompletionResult result) {
        if (!result) return fail(result.error());
        for (const std::uint64_t piece : *result) std::erase(s_.requests.awaiting_check, piece);
        return std::nullopt;
    }

    Awaitable<End> pass() {
        // 1. Completion jobs: never more than three left untaken, unless their pieces are small.
        // Pieces smaller than a batch are written in many small writes, which take longer per byte:
        // more of their jobs may wait to be written, up to MAX_CHECKING_BYTES.
        auto& jobs = s_.completion_jobs;
        const bool small = mi_->piece_length < COMPLETION_BATCH_BYTES;
        while (jobs.untaken() > 3 &&
               (!small || jobs.untaken_bytes() > MAX_CHECKING_BYTES || jobs.untaken() > MAX_CHECKING_JOBS)) {
            if (End end = take_result(co_await jobs.take())) co_return end;
        }
        while (auto result = jobs.try_take()) {
            if (End end = take_result(std::move(*result))) co_return end;
        }

        // 2. Our pieces and status; new pieces are announced once each, and interest follows what
        // we still want from this peer.
        const Instant now = ScaledClock::now();
        bool seeding = false;
        std::optional<bool> wants;
        std::vector<std::uint32_t> new_haves;
        {
            std::lock_guard lk(t_->mutex);
            seeding = t_->status.kind == TorrentStatus::Seeding;
            const std::uint64_t c = t_->have.count();
            const bool changed = c != s_.announced_count;
            if (changed) {
                for_each_added(t_->have, announced_, [&](std::uint64_t i) {
                    if (!announced_.set(i)) return;  // past our n pieces
                    if (!s_.peer_have->get(i)) new_haves.push_back(static_cast<std::uint32_t>(i));
                });
                s_.announced_count = c;
            }
            if (!seeding && (changed || now - last_interest_check_ >= INTEREST_RECHECK)) {
                last_interest_check_ = now;
                wants = !s_.requests.in_progress.empty() || wants_from_peer(*t_);
            }
        }
        for (const std::uint32_t i : new_haves) queue(PeerMessage::Have{i});

        // 3. Both sides hold everything: the session has done its work. A check that finished
        // after step 1, or whose piece was marked had before its result came (so we are
        // seeding), still has its result to be taken.
        if (seeding && s_.peer_have->all()) {
            while (!s_.completion_jobs.empty()) {
                if (End end = take_result(co_await s_.completion_jobs.take())) co_return end;
            }
            co_return Result<bool>(false);
        }

        if (seeding || (wants && !*wants)) {
            if (s_.am_interested) {
                s_.am_interested = false;
                queue(PeerMessage::NotInterested{});
            }
        } else if (wants && *wants) {
            become_interested();
        }

        // 4. Requests.
        retry_requests_at_.reset();
        if (!s_.peer_choking && s_.am_interested) {
            const Duration wait = fill_requests(s_.requests, *s_.peer_have, queue_depth(s_.peer_reqq), *t_, *mi_, out_);
            if (wait > Duration::zero()) {
                retry_requests_at_ = now + std::min(wait, LIMITER_RECHECK);
                if (ticker_waiting_ && *retry_requests_at_ < ticker_due_) ticker_.cancel();
            }
        }

        // 5. Keep-alive.
        if (now - w_.last_sent > KEEPALIVE_INTERVAL && pending() == 0) queue(PeerMessage::KeepAlive{});

        // 6. Mirror the flags into the peer's entry.
        {
            std::lock_guard lk(t_->mutex);
            bool leaving = false;
            t_->peers.update(addr_, [&](PeerEntry& e) {
                e.am_choking = s_.am_choking;
                e.am_interested = s_.am_interested;
                e.peer_choking = s_.peer_choking;
                e.progress = n_ == 0 ? 0.0 : static_cast<double>(s_.peer_have->count()) / static_cast<double>(n_);
                // The session counts as moving data from its start (the turnover grace).
                if (!e.last_payload) e.last_payload = now;
                leaving = e.leaving;
            });
            if (leaving) co_return fail("dropped to make room for another peer: no piece data moved for a while");
        }
        co_return std::nullopt;
    }

    // With the record locked: whether the peer has a wanted piece that we lack.
    bool wants_from_peer(const Torrent& t) const {
        return any_wanted_missing(*s_.peer_have, t.piece_wanted, t.have);
    }

    const SocketAddr addr_;
    PeerSession& s_;
    const SharedTorrent t_;
    const std::shared_ptr<const Metainfo> mi_;
    PeerReader& r_;
    PeerWriter& w_;
    const std::uint64_t n_;
    std::shared_ptr<const StorageLayout> storage_;
    asio::any_io_executor executor_;  // the connection's strand
    std::shared_ptr<Session*> self_;   // for completion jobs, which may outlive the session
    // Set while a wake-up is posted to the strand and has not run yet.
    std::shared_ptr<std::atomic<bool>> wake_posted_ = std::make_shared<std::atomic<bool>>(false);
    std::vector<ReceivedPiece> received_;  // complete pieces not yet handed to a job
    std::uint64_t received_bytes_ = 0;

    PieceBitfield announced_;  // our pieces the peer has been told about
    Instant last_received_;
    Instant last_pass_end_;
    Instant last_interest_check_;
    std::optional<Instant> retry_requests_at_;
    bool in_pass_ = false;
    bool pass_wanted_ = false;
    bool ticker_waiting_ = false;
    Instant ticker_due_;
    Timer ticker_;

    std::string out_;                    // frames to send, in order
    std::size_t out_sent_ = 0;           // bytes of out_ already written
    std::uint64_t out_piece_bytes_ = 0;  // block bytes in out_, counted as uploaded once sent
    std::deque<QueuedRequest> serving_;
    std::optional<RateLimiter::Reservation> upload_tokens_;
    Duration upload_wait_{};  // until the next queued block's tokens are there
    bool writer_busy_ = false;
    std::size_t writer_holds_ = 0;  // bytes the writer took over and has not written yet
    bool writer_waiting_ = false;
    Timer writer_wake_;
};

}  // namespace

Awaitable<Result<bool>> peer_session(SocketAddr addr, PeerSession& s, SharedTorrent t,
                                     std::shared_ptr<const Metainfo> mi, PeerReader& r, PeerWriter& w) {
    Session session(addr, s, std::move(t), std::move(mi), r, w, co_await asio::this_coro::executor);
    co_return co_await session.run();
}

}  // namespace qf

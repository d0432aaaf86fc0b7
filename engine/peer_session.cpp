#include "engine/peer_session.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <mutex>
#include <type_traits>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "engine/control.hpp"
#include "engine/metadata_message.hpp"
#include "engine/extension_handshake.hpp"
#include "engine/peer_upload.hpp"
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
// How often interest is looked at again without a change of our pieces (file selection may change).
constexpr Duration INTEREST_RECHECK = 5s;
// Frames waiting for the writer beyond which metadata requests are left unanswered.
constexpr std::size_t MAX_PENDING_FRAMES = 1024 * 1024;
// One running session. Three branches share it on the connection's strand: the reader handles
// messages and runs the housekeeping pass after each; the ticker runs the pass when nothing arrived
// for a while, when download tokens are due, when a piece's check finished, or when the reader
// asked for a pass while the ticker's own was under way (one pass at a time); the writer sends what
// the socket could not take at once, so a slow upload limit or a peer that is slow to read never
// stops us reading.
class Session {
public:
    Session(SocketAddr addr, PeerSession& s, SharedTorrent t, std::shared_ptr<const Metainfo> mi, PeerReader& r,
            PeerWriter& w, const asio::any_io_executor& ex)
        : addr_(addr), s_(s), t_(std::move(t)), mi_(std::move(mi)), r_(r), w_(w), n_(mi_->pieces.size()),
          executor_(ex), self_(std::make_shared<Session*>(this)), ticker_(ex), up_(addr, t_, mi_, w, s.send_queue_peak, ex) {}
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
        if (auto sent = up_.flush(); !sent) co_return std::move(sent).take_error();
        auto ended = co_await (reader_loop() || ticker_loop() || up_.writer_loop());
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
        up_.serve_from(storage_);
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

    void queue(const PeerMessage& msg) { up_.queue(msg); }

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
            // One pass at a time: while the ticker's pass waits (for a piece's check), this frame's
            // pass is asked for, and the ticker runs it as soon as that one ends.
            if (in_pass_) {
                pass_wanted_ = true;
            } else if (End end = co_await run_pass()) {
                co_return std::move(*end);
            }
            // Requests come in batches: serve a batch together once it is read (nothing but part of
            // a frame left in the buffer) or large enough.
            if (up_.batch_ready(r_.buffered())) {
                if (auto sent = up_.flush(); !sent) co_return std::move(sent).take_error();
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
                co_await wait_on_timer(ticker_, due);
                ticker_waiting_ = false;
            }
            if (in_pass_) continue;
            const Instant now = ScaledClock::now();
            if (now >= due && now - last_received_ > SILENCE_LIMIT) co_return fail("peer went silent");
            if (now < due && !pass_wanted_) continue;
            if (End end = co_await run_pass()) co_return std::move(*end);
            if (auto sent = up_.flush(); !sent) co_return std::move(sent).take_error();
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
        if (auto queued = up_.take_request(req); !queued) return std::move(queued).take_error();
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
            if (up_.pending() >= MAX_PENDING_FRAMES) return;
            if (auto answer = metadata_answer(m.payload, s_.peer_ut_metadata, *mi_)) queue(*answer);
        }
    }

    // ---- housekeeping --------------------------------------------------------------------------

    // The housekeeping pass; one at a time (the reader and the ticker both look at in_pass_). A pass
    // only waits in step 1, for jobs beyond the bound, and in step 3, for the last checks before
    // the session ends. Every job the reader adds is followed by the reader's own pass, so the
    // ticker's pass starts within the bound and only ever waits in step 3: the frames the reader
    // handles meanwhile (it asks for their pass, and reads on) add at most the pieces already
    // requested.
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
        // seeding), still has its result to be taken; so do pieces still gathered for a job, or
        // corrupt data among them would be counted with nobody blamed.
        if (seeding && s_.peer_have->all()) {
            send_received();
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
            const Duration wait = fill_requests(s_.requests, *s_.peer_have, queue_depth(s_.peer_reqq), *t_, *mi_, up_.frames());
            if (wait > Duration::zero()) {
                retry_requests_at_ = now + std::min(wait, LIMITER_RECHECK);
                if (ticker_waiting_ && *retry_requests_at_ < ticker_due_) ticker_.cancel();
            }
        }

        // 5. Keep-alive.
        if (now - w_.last_sent > KEEPALIVE_INTERVAL && up_.pending() == 0) queue(PeerMessage::KeepAlive{});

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

    PeerUpload up_;  // what we send, and the blocks the peer asked for
};

}  // namespace

Awaitable<Result<bool>> peer_session(SocketAddr addr, PeerSession& s, SharedTorrent t,
                                     std::shared_ptr<const Metainfo> mi, PeerReader& r, PeerWriter& w) {
    Session session(addr, s, std::move(t), std::move(mi), r, w, co_await asio::this_coro::executor);
    co_return co_await session.run();
}

}  // namespace qf

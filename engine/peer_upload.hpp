// What a peer session sends: its frames in order, and serving the blocks the peer asked for. Frames
// go out at once as far as the socket takes them; the rest, and blocks waiting for upload tokens,
// are left to the writer branch. Also the serve limits (how large a request, how many queued, how
// many bytes read ahead for sending) and what a failed read of a piece we hold does to the torrent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "async/runtime.hpp"
#include "common/result.hpp"
#include "engine/metainfo.hpp"
#include "engine/peer_io.hpp"
#include "engine/rate_limiter.hpp"
#include "engine/storage.hpp"
#include "engine/torrent.hpp"
#include "engine/wire.hpp"

namespace qf {

// Requests longer than this are not served.
inline constexpr std::uint32_t MAX_SERVED_REQUEST = 131072;

// A waiter at a limiter looks at the rate again at least this often.
inline constexpr Duration LIMITER_RECHECK = std::chrono::seconds(1);

// Waits on `timer` until `until` or until a cancel() of the timer wakes it early (a timer rather
// than a Wakeup: see the note at Wakeup). Cancellation of the caller ends it.
Awaitable<void> wait_on_timer(Timer& timer, Instant until);

// Whether a failed read of a piece we hold only lacked descriptors or memory, which says nothing
// about the data on disk: it ends the connection alone. Told by the failure's code, never its text;
// any other failure (a file gone or cut short) fails the torrent.
bool read_lacked_resources(const Error& failure);

// The sending side of one running session. Used on the connection's strand only: the session's
// branches (reader, ticker) queue frames and call flush(); the writer branch runs writer_loop().
class PeerUpload {
public:
    // `send_queue_peak` is kept up to date with the most bytes that waited at once to be sent.
    PeerUpload(SocketAddr addr, SharedTorrent t, std::shared_ptr<const Metainfo> mi, PeerWriter& w,
               std::size_t& send_queue_peak, const asio::any_io_executor& ex);
    PeerUpload(const PeerUpload&) = delete;
    PeerUpload& operator=(const PeerUpload&) = delete;

    // Where served blocks are read from; set once the session starts.
    void serve_from(std::shared_ptr<const StorageLayout> storage) { storage_ = std::move(storage); }

    // Appends a frame to what waits to be sent.
    void queue(const PeerMessage& msg) { out_ += encode_message(msg); }
    // The frames waiting to be sent, for code that appends encoded frames itself.
    std::string& frames() { return out_; }
    // Bytes appended and not yet handed to the socket.
    std::size_t pending() const { return out_.size() - out_sent_; }

    // Queues a request of the peer's to be served. Requests we do not serve (beyond the piece, too
    // long, of a piece we lack) are dropped; a peer with too many queued loses the connection.
    Result<void> take_request(const PeerMessage::Request& req);
    // Whether the queued requests should be served now, given the bytes the reader holds unread:
    // nothing but part of a frame (the peer's batch is read), or enough requests for a batch.
    bool batch_ready(std::size_t unread_bytes) const;

    // Sends what waits, as far as the socket takes it now, unless the writer is in the middle of a
    // write (it then sends the rest in order).
    Result<void> flush();
    // The writer branch: sends what the socket could not take at once and the blocks whose tokens
    // come later. Ends only with an error.
    Awaitable<Result<bool>> writer_loop();

private:
    struct QueuedRequest {
        std::uint32_t index = 0;
        std::uint32_t begin = 0;
        std::uint32_t length = 0;
    };

    void wake_writer();
    void all_sent();
    Awaitable<Result<void>> write_watched(std::string_view bytes);
    void note_queued();
    Result<void> produce_blocks();
    Error read_failed(std::uint32_t index, Error why);

    const SocketAddr addr_;
    const SharedTorrent t_;
    const std::shared_ptr<const Metainfo> mi_;
    PeerWriter& w_;
    std::size_t& send_queue_peak_;
    std::shared_ptr<const StorageLayout> storage_;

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

}  // namespace qf

// The two halves of a peer connection: a buffered reader that yields whole messages, and a writer
// that sends whole frames and remembers when it last sent something.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/ip/tcp.hpp>

#include "common/result.hpp"
#include "async/runtime.hpp"
#include "engine/wire.hpp"

namespace qf {

using TcpSocket = asio::ip::tcp::socket;

// Room the reader keeps for incoming bytes; one read may take several messages. A frame larger
// than this grows the buffer to that frame's size (at most the length limit + 4) for its duration.
inline constexpr std::size_t READ_BUFFER_SIZE = 262144;
// Reads in a row that take bytes the socket already holds before one goes through the scheduler.
inline constexpr std::size_t MAX_QUICK_READS = 8;

// The read side of a connection behind a buffer that lives as long as the connection.
//
// Abandoning a read (a timeout raced against it, or cancellation) never loses bytes: everything
// read from the socket stays in the buffer, and bytes are taken from it only by a read that
// completes without having been cancelled. The next read therefore continues the same frame.
// Cancellation surfaces as asio's operation_aborted exception, like every other wait.
class PeerReader {
public:
    explicit PeerReader(std::shared_ptr<TcpSocket> socket);
    PeerReader(PeerReader&&) = default;
    PeerReader& operator=(PeerReader&&) = default;

    // Exactly n bytes; "early eof" when the connection ends first.
    Awaitable<Result<std::string>> read_exact(std::size_t n);
    // Bytes received and not yet taken by a read.
    std::size_t buffered() const { return end_ - start_; }
    // Whether a whole frame (length prefix and body) waits in the buffer, so that the next
    // read_frame takes it without touching the socket.
    bool holds_frame() const;
    // Whether a whole frame waits in the buffer once the bytes the socket already holds are taken,
    // without waiting for any (after take_ready_bytes_at_once; false otherwise unless one waits
    // already). An error is left for the next read to report.
    bool frame_ready_now();

    // From now on reads take what the socket already holds without waiting for the scheduler,
    // which saves the thread wake-ups of an asynchronous read. Such a read completes before anyone
    // can give it up, so this is only for a reader whose reads are never raced against something
    // else (a timeout, another operation): a read that lost such a race might have taken a message.
    void take_ready_bytes_at_once();

private:
    friend Awaitable<Result<std::string_view>> read_frame(PeerReader& reader, std::uint32_t max_length);

    // Reads until at least n bytes are buffered.
    Awaitable<Result<void>> fill(std::size_t n);
    void consume(std::size_t n);
    // Moves the unread bytes to the front of the buffer.
    void compact();
    // Takes n bytes but leaves them where they are until the next read (see read_frame).
    void consume_in_place(std::size_t n);
    // Rewinds or shrinks the buffer after consume_in_place.
    void tidy();

    std::shared_ptr<TcpSocket> socket_;
    std::string buf_;
    bool quick_reads_ = false;
    std::size_t quick_in_row_ = 0;  // reads in a row that did not wait
    std::size_t start_ = 0;         // first unread byte
    std::size_t end_ = 0;           // one past the last received byte
    bool untidy_ = false;           // taken bytes were left in place for the caller to look at
};

// The write side of a connection and the instant something was last sent on it.
class PeerWriter {
public:
    PeerWriter(std::shared_ptr<TcpSocket> socket, Instant last_sent);
    PeerWriter(PeerWriter&&) = default;
    PeerWriter& operator=(PeerWriter&&) = default;

    // Writes every byte or fails with the error's text. Does not touch `last_sent`. The bytes must
    // stay alive until the write completes. What the socket takes at once is written right away.
    Awaitable<Result<void>> write_all(std::string_view bytes);
    // Writes what the socket accepts right now, without waiting: the number of bytes written (0
    // when it takes nothing), or the error's text. Nobody else may be writing meanwhile.
    Result<std::size_t> write_now(std::string_view bytes);
    // Waits until the socket takes some of the bytes (at least one): how many it took, or the
    // error's text. Nobody else may be writing meanwhile.
    Awaitable<Result<std::size_t>> write_some(std::string_view bytes);

    Instant last_sent;

private:
    std::shared_ptr<TcpSocket> socket_;
};

// Splits a connected socket into its two halves; the connection closes when both are gone.
// `last_sent` of the writer starts at now.
std::pair<PeerReader, PeerWriter> split_connection(TcpSocket socket);

// The body (the bytes after the length prefix) of the next whole frame, looked at where it lies in
// the reader's buffer: valid until the reader is used again. Checks and errors as read_message.
Awaitable<Result<std::string_view>> read_frame(PeerReader& reader, std::uint32_t max_length);

// The next whole message. The frame's length is checked against `max_length` before anything is
// allocated for it. Errors: "message length {} exceeds limit {}", the malformed-message texts of
// decode_message_body, "early eof", or the operating system's text.
Awaitable<Result<PeerMessage>> read_message(PeerReader& reader, std::uint32_t max_length);

// read_message, given up at `deadline`: nothing when the deadline came first. A frame that was
// partly received by then is completed by the next read.
Awaitable<std::optional<Result<PeerMessage>>> read_message_until(PeerReader& reader, std::uint32_t max_length,
                                                                 Instant deadline);

// Stamps `last_sent` (also when the write then fails), encodes, writes the whole frame.
Awaitable<Result<void>> send_message(PeerWriter& writer, PeerMessage msg);

}  // namespace qf

#include "engine/peer_io.hpp"

#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include "common/os_error.hpp"

namespace qf {

namespace {

// Cancellation stays an exception, so that an aborted task unwinds; every other failure is a value.
Error read_error(const boost::system::error_code& ec) {
    throw_if_aborted(ec);
    if (ec == asio::error::eof) return fail("early eof");
    return fail(error_code_text(ec));
}

}  // namespace

PeerReader::PeerReader(std::shared_ptr<TcpSocket> socket)
    : socket_(std::move(socket)), buf_(READ_BUFFER_SIZE, '\0') {}

void PeerReader::take_ready_bytes_at_once() {
    boost::system::error_code ec;
    socket_->non_blocking(true, ec);
    quick_reads_ = !ec;
}

Awaitable<Result<void>> PeerReader::fill(std::size_t n) {
    if (untidy_) tidy();
    while (buffered() < n) {
        if (start_ + n > buf_.size()) {
            // Grow only for a frame that cannot fit otherwise.
            compact();
            if (n > buf_.size()) buf_.resize(n);
        }
        // Bytes the socket already holds are taken at once, without a round through the scheduler
        // (which costs thread wake-ups); every few reads the asynchronous way is taken all the same,
        // so that the connection's other work on its strand gets its turn.
        if (quick_reads_ && ++quick_in_row_ <= MAX_QUICK_READS) {
            boost::system::error_code ec;
            const std::size_t got = socket_->read_some(asio::buffer(buf_.data() + end_, buf_.size() - end_), ec);
            end_ += got;
            if (!ec) continue;
            if (ec != asio::error::would_block && ec != asio::error::try_again) {
                if (buffered() < n) co_return read_error(ec);
                continue;
            }
        }
        quick_in_row_ = 0;
        auto [ec, got] = co_await socket_->async_read_some(asio::buffer(buf_.data() + end_, buf_.size() - end_),
                                                           asio::as_tuple(asio::use_awaitable));
        // Bytes that arrived are kept even when the read also reports an error.
        end_ += got;
        if (ec && buffered() < n) co_return read_error(ec);
    }
    co_return Result<void>{};
}

bool PeerReader::holds_frame() const {
    if (buffered() < 4) return false;
    const std::uint32_t length = be_u32(std::string_view(buf_.data() + start_, 4));
    return buffered() - 4 >= length;
}

bool PeerReader::frame_ready_now() {
    if (holds_frame()) return true;
    if (!quick_reads_ || quick_in_row_ >= MAX_QUICK_READS) return false;
    if (untidy_) tidy();
    if (end_ == buf_.size()) compact();
    // A frame larger than the buffer waits for the next read, which grows it.
    if (end_ == buf_.size()) return false;
    ++quick_in_row_;
    boost::system::error_code ec;
    end_ += socket_->read_some(asio::buffer(buf_.data() + end_, buf_.size() - end_), ec);
    return holds_frame();
}

void PeerReader::compact() {
    std::memmove(buf_.data(), buf_.data() + start_, buffered());
    end_ -= start_;
    start_ = 0;
}

void PeerReader::consume(std::size_t n) {
    start_ += n;
    tidy();
}

void PeerReader::consume_in_place(std::size_t n) {
    start_ += n;
    untidy_ = true;
}

void PeerReader::tidy() {
    untidy_ = false;
    if (start_ == end_) start_ = end_ = 0;
    if (buf_.size() > READ_BUFFER_SIZE && buffered() <= READ_BUFFER_SIZE) {
        // Give back what one large frame needed.
        compact();
        buf_.resize(READ_BUFFER_SIZE);
        buf_.shrink_to_fit();
    }
}

Awaitable<Result<std::string>> PeerReader::read_exact(std::size_t n) {
    if (auto r = co_await fill(n); !r) co_return std::move(r).take_error();
    // A deadline that wins a race with a read that just completed cancels this read after its bytes
    // arrived; leaving them in the buffer hands them to the next read instead of to nobody.
    co_await throw_if_cancelled();
    std::string out(buf_.data() + start_, n);
    consume(n);
    co_return out;
}

Awaitable<Result<std::string_view>> read_frame(PeerReader& reader, std::uint32_t max_length) {
    if (auto r = co_await reader.fill(4); !r) co_return std::move(r).take_error();
    const std::uint32_t length = be_u32(std::string_view(reader.buf_.data() + reader.start_, 4));
    if (auto r = check_message_length(length, max_length); !r) co_return std::move(r).take_error();
    const std::size_t total = 4 + static_cast<std::size_t>(length);
    if (auto r = co_await reader.fill(total); !r) co_return std::move(r).take_error();
    co_await throw_if_cancelled();  // see read_exact
    const std::string_view body(reader.buf_.data() + reader.start_ + 4, length);
    reader.consume_in_place(total);
    co_return body;
}

Awaitable<Result<PeerMessage>> read_message(PeerReader& reader, std::uint32_t max_length) {
    auto frame = co_await read_frame(reader, max_length);
    if (!frame) co_return std::move(frame).take_error();
    co_return decode_message_body(*frame);
}

Awaitable<std::optional<Result<PeerMessage>>> read_message_until(PeerReader& reader, std::uint32_t max_length,
                                                                 Instant deadline) {
    co_return co_await with_deadline(read_message(reader, max_length), deadline);
}

PeerWriter::PeerWriter(std::shared_ptr<TcpSocket> socket, Instant sent)
    : last_sent(sent), socket_(std::move(socket)) {
    boost::system::error_code ignored;
    socket_->non_blocking(true, ignored);
}

Result<std::size_t> PeerWriter::write_now(std::string_view bytes) {
    if (bytes.empty()) return std::size_t{0};
    boost::system::error_code ec;
    const std::size_t done = socket_->write_some(asio::buffer(bytes.data(), bytes.size()), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return std::size_t{0};
    if (ec) return fail(error_code_text(ec));
    return done;
}

Awaitable<Result<std::size_t>> PeerWriter::write_some(std::string_view bytes) {
    auto [ec, written] =
        co_await socket_->async_write_some(asio::buffer(bytes.data(), bytes.size()), asio::as_tuple(asio::use_awaitable));
    throw_if_aborted(ec);
    if (ec) co_return fail(error_code_text(ec));
    co_return written;
}

Awaitable<Result<void>> PeerWriter::write_all(std::string_view bytes) {
    // What the socket takes at once is written without a round through the scheduler.
    auto done = write_now(bytes);
    if (!done) co_return std::move(done).take_error();
    bytes.remove_prefix(*done);
    if (bytes.empty()) co_return Result<void>{};
    auto [ec, written] =
        co_await asio::async_write(*socket_, asio::buffer(bytes.data(), bytes.size()), asio::as_tuple(asio::use_awaitable));
    throw_if_aborted(ec);
    if (ec) co_return fail(error_code_text(ec));
    // async_write stops without an error when the stream accepts nothing.
    if (written < bytes.size()) co_return fail("failed to write whole buffer");
    co_return Result<void>{};
}

std::pair<PeerReader, PeerWriter> split_connection(TcpSocket socket) {
    auto shared = std::make_shared<TcpSocket>(std::move(socket));
    return {PeerReader(shared), PeerWriter(shared, ScaledClock::now())};
}

Awaitable<Result<void>> send_message(PeerWriter& writer, PeerMessage msg) {
    writer.last_sent = ScaledClock::now();
    const std::string bytes = encode_message(msg);
    co_return co_await writer.write_all(bytes);
}

}  // namespace qf

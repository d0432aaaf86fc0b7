#include "engine/peer_io.hpp"

#include <atomic>
#include <string>
#include <vector>

#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "support/engine_support.hpp"

namespace qf {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using asio::ip::tcp;
using M = PeerMessage;
using test::block_on;
using test::loopback_pair;

class PeerIoTest : public testing::Test {
protected:
    void SetUp() override { ScaledClock::set_scale(test::clock_scale(100.0)); }
    void TearDown() override { ScaledClock::set_scale(1.0); }
    Runtime rt{2, 1};
};

bool is(const Result<PeerMessage>& got, const PeerMessage& want) { return got.ok() && *got == want; }

Awaitable<void> send_raw(tcp::socket& s, std::string bytes) {
    co_await asio::async_write(s, asio::buffer(bytes), asio::use_awaitable);
}

// One of every kind, and a Piece whose frame is exactly the 1 MiB limit (the reader's buffer has to
// grow for it and shrink again afterwards).
std::vector<PeerMessage> message_mix() {
    return {M::KeepAlive{},
            M::Choke{},
            M::Unchoke{},
            M::Interested{},
            M::NotInterested{},
            M::Have{7},
            M::Bitfield{"\xf0"s},
            M::Request{1, 16384, 16384},
            M::Piece{3, 0, std::string(16384, 'x')},
            M::Piece{4, 0, std::string(MAX_MESSAGE_LENGTH - 9, 'y')},
            M::Cancel{1, 16384, 16384},
            M::Extended{0, "d1:v3:abce"},
            M::Unknown{9, "zz"},
            M::Have{8}};
}

TEST_F(PeerIoTest, MessagesArriveWholeWhateverTheWriteSizes) {
    const auto msgs = message_mix();
    std::string stream;
    for (const auto& m : msgs) stream += encode_message(m);
    // One write for everything, and writes of cycling sizes that split lengths, ids and payloads.
    const std::vector<std::vector<std::size_t>> patterns = {{stream.size()}, {1, 2, 3, 1, 4093, 9000}};
    for (const auto& pattern : patterns) {
        SCOPED_TRACE(pattern.size());
        block_on(rt, [&]() -> Awaitable<void> {
            auto [a, b] = co_await loopback_pair();
            auto [reader, writer] = split_connection(std::move(b));
            Task sender = spawn([](tcp::socket a, std::string stream, std::vector<std::size_t> pattern) -> Awaitable<void> {
                for (std::size_t i = 0, k = 0; i < stream.size(); i += pattern[k++ % pattern.size()]) {
                    co_await send_raw(a, stream.substr(i, pattern[k % pattern.size()]));
                }
                co_await sleep_for(24h);  // keep the connection open
            }(std::move(a), stream, pattern));
            for (const auto& want : msgs) {
                auto got = co_await read_message(reader, MAX_MESSAGE_LENGTH);
                EXPECT_TRUE(got.ok()) << got.error();
                if (!got.ok()) break;
                EXPECT_EQ(*got, want);
            }
            EXPECT_EQ(reader.buffered(), 0u);
            sender.abort();
        });
    }
}

TEST_F(PeerIoTest, ReadFailuresGiveTheirTexts) {
    const std::string piece_head = "\0\0\0\x0d\7\0\0\0\1\0\0\0\0"s;  // Piece with 4 data bytes announced
    const struct {
        const char* name;
        std::string bytes;  // sent, then the connection is closed
        const char* text;
    } cases[] = {
        {"closed before any byte", "", "early eof"},
        {"closed inside the length", "\0\0"s, "early eof"},
        {"closed inside the payload", piece_head + "ab", "early eof"},
        {"closed right after the length", "\0\0\0\5"s, "early eof"},
        {"one byte over the limit", "\x00\x10\x00\x01"s, "message length 1048577 exceeds limit 1048576"},
        {"length far over the limit", "\xff\xff\xff\xff"s, "message length 4294967295 exceeds limit 1048576"},
        {"choke with a payload", "\0\0\0\2\0\7"s, "Malformed Choke message (1 byte payload)"},
        {"short have", "\0\0\0\4\4\0\0\0"s, "Malformed Have message (3 byte payload)"},
        {"long request", "\0\0\0\x0e\6"s + std::string(13, '\0'), "Malformed Request/Cancel message (13 byte payload)"},
        {"short piece", "\0\0\0\x08\7"s + std::string(7, '\0'), "Malformed Piece message"},
        {"extension without its id", "\0\0\0\1\x14"s, "Empty extension message"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = block_on(rt, [&]() -> Awaitable<Result<PeerMessage>> {
            auto [a, b] = co_await loopback_pair();
            if (!c.bytes.empty()) co_await send_raw(a, c.bytes);
            a.close();
            auto [reader, writer] = split_connection(std::move(b));
            co_return co_await read_message(reader, MAX_MESSAGE_LENGTH);
        });
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error(), c.text);
    }
}

TEST_F(PeerIoTest, ResetConnectionGivesTheSystemText) {
    auto got = block_on(rt, [&]() -> Awaitable<Result<PeerMessage>> {
        auto [a, b] = co_await loopback_pair();
        a.set_option(asio::socket_base::linger(true, 0));  // close with a reset
        a.close();
        auto [reader, writer] = split_connection(std::move(b));
        co_return co_await read_message(reader, MAX_MESSAGE_LENGTH);
    });
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), "Connection reset by peer (os error 104)");
}

// The heart of the reader: a wait given up in the middle of a frame keeps what arrived, and the
// next read finishes that same frame.
TEST_F(PeerIoTest, TimeoutInsideAFrameLosesNothing) {
    const std::string piece = encode_message(M::Piece{5, 16384, std::string(300, 'p')});
    const std::string next = encode_message(M::Have{9});
    // Split points: inside the length, right after it, after the id, inside the payload, one short.
    for (std::size_t split : {std::size_t{2}, std::size_t{4}, std::size_t{5}, std::size_t{100}, piece.size() - 1}) {
        SCOPED_TRACE(split);
        block_on(rt, [&]() -> Awaitable<void> {
            auto [a, b] = co_await loopback_pair();
            auto [reader, writer] = split_connection(std::move(b));
            co_await send_raw(a, piece.substr(0, split));
            auto first = co_await read_message_until(reader, MAX_MESSAGE_LENGTH, ScaledClock::now() + 5s);
            EXPECT_FALSE(first.has_value());
            // A second timeout with nothing new changes nothing either.
            auto second = co_await read_message_until(reader, MAX_MESSAGE_LENGTH, ScaledClock::now() + 1s);
            EXPECT_FALSE(second.has_value());
            co_await send_raw(a, piece.substr(split) + next);
            auto whole = co_await read_message(reader, MAX_MESSAGE_LENGTH);
            EXPECT_TRUE(is(whole, M::Piece{5, 16384, std::string(300, 'p')}));
            auto after = co_await read_message_until(reader, MAX_MESSAGE_LENGTH, ScaledClock::now() + 5s);
            EXPECT_TRUE(after && is(*after, M::Have{9}));
        });
    }
}

Awaitable<void> yields(std::uint32_t n) {
    for (std::uint32_t k = 0; k < n; ++k) co_await yield_now();
}

// The losing side of a race: the other branch completes first while the read has already taken
// a whole frame off the socket. The frame must stay for the next read, not vanish with the loser.
TEST_F(PeerIoTest, ReadThatLosesARaceAfterItsBytesArrivedKeepsThem) {
    using namespace asio::experimental::awaitable_operators;
    block_on(rt, [&]() -> Awaitable<void> {
        auto [a, b] = co_await loopback_pair();
        auto [reader, writer] = split_connection(std::move(b));
        for (std::uint32_t i = 0; i < 64; ++i) {
            // The length is already buffered, so the read's last wait is the one that completes the
            // frame, and nothing else checks for cancellation after it.
            const std::string bytes = encode_message(M::Have{i});
            co_await send_raw(a, bytes.substr(0, 4));
            EXPECT_FALSE(co_await read_message_until(reader, MAX_MESSAGE_LENGTH, ScaledClock::now() + 1s));
            co_await send_raw(a, bytes.substr(4));
            co_await sleep_for(10ms);  // the rest now waits in the socket
            // Completes after a varying number of turns, so some runs land between the read taking
            // the bytes off the socket and the read's coroutine resuming.
            auto first = co_await (yields(i % 8) || read_message(reader, MAX_MESSAGE_LENGTH));
            if (first.index() == 1) {
                EXPECT_TRUE(is(std::get<1>(first), M::Have{i}));
                continue;
            }
            auto again = co_await read_message_until(reader, MAX_MESSAGE_LENGTH, ScaledClock::now() + 5s);
            EXPECT_TRUE(again && is(*again, M::Have{i})) << i;
            if (!again) break;
        }
    });
}

TEST_F(PeerIoTest, AbortedReadKeepsThePartialFrameForTheNextRead) {
    block_on(rt, [&]() -> Awaitable<void> {
        auto [a, b] = co_await loopback_pair();
        auto [reader, writer] = split_connection(std::move(b));
        const std::string frame_bytes = encode_message(M::Request{2, 0, 16384});
        co_await send_raw(a, frame_bytes.substr(0, 6));
        // Another task reads and is aborted while it waits for the rest of the frame.
        std::atomic<bool> finished_normally{false};
        Task t = spawn([](PeerReader& r, std::atomic<bool>& f) -> Awaitable<void> {
            (void)co_await read_message(r, MAX_MESSAGE_LENGTH);
            f = true;
        }(reader, finished_normally));
        co_await sleep_for(1s);
        t.abort();
        while (!t.is_finished()) co_await sleep_for(10ms);
        EXPECT_FALSE(finished_normally.load());
        co_await send_raw(a, frame_bytes.substr(6));
        auto got = co_await read_message(reader, MAX_MESSAGE_LENGTH);
        EXPECT_TRUE(is(got, M::Request{2, 0, 16384}));
    });
}

TEST_F(PeerIoTest, ReadExactTakesBytesAndLeavesTheRestBuffered) {
    block_on(rt, [&]() -> Awaitable<void> {
        auto [a, b] = co_await loopback_pair();
        auto [reader, writer] = split_connection(std::move(b));
        // A handshake-sized block followed at once by a message, in one write.
        co_await send_raw(a, std::string(68, 'h') + encode_message(M::Unchoke{}) + "\0\0"s);
        auto head = co_await reader.read_exact(68);
        EXPECT_TRUE(head.ok() && *head == std::string(68, 'h'));
        auto msg = co_await read_message(reader, MAX_MESSAGE_LENGTH);
        EXPECT_TRUE(is(msg, M::Unchoke{}));
        a.close();
        auto rest = co_await reader.read_exact(3);
        EXPECT_TRUE(!rest.ok() && rest.error() == "early eof");
    });
}

// Polls frame_ready_now until it holds or the bytes the reader has reach `buffered` (given up
// after half a minute).
Awaitable<bool> poll_ready(PeerReader& reader, std::size_t buffered) {
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < give_up) {
        if (reader.frame_ready_now()) co_return true;
        if (reader.buffered() >= buffered) co_return false;
        co_await sleep_for(5ms);
    }
    co_return false;
}

TEST_F(PeerIoTest, FrameReadyNowTakesWhatTheSocketHoldsWithoutWaiting) {
    block_on(rt, [&]() -> Awaitable<void> {
        auto [a, b] = co_await loopback_pair();
        auto [reader, writer] = split_connection(std::move(b));
        const std::string have = encode_message(M::Have{7});
        co_await send_raw(a, have.substr(0, 5));
        // Before the reader may take bytes at once, only a frame already buffered counts.
        co_await sleep_for(50ms);
        EXPECT_FALSE(reader.frame_ready_now());
        EXPECT_EQ(reader.buffered(), 0u);
        reader.take_ready_bytes_at_once();
        // Part of a frame: taken, but not ready.
        EXPECT_FALSE(co_await poll_ready(reader, 5));
        EXPECT_EQ(reader.buffered(), 5u);
        co_await send_raw(a, have.substr(5));
        EXPECT_TRUE(co_await poll_ready(reader, have.size() + 1));
        EXPECT_TRUE(is(co_await read_message(reader, MAX_MESSAGE_LENGTH), M::Have{7}));
        // A frame larger than the buffer is never ready at once; the next read grows the buffer.
        const M big = M::Piece{4, 0, std::string(MAX_MESSAGE_LENGTH - 9, 'y')};
        Task sender = spawn([](tcp::socket& a, std::string frame) -> Awaitable<void> {
            co_await send_raw(a, std::move(frame));
        }(a, encode_message(big)));
        EXPECT_FALSE(co_await poll_ready(reader, READ_BUFFER_SIZE));
        EXPECT_TRUE(is(co_await read_message(reader, MAX_MESSAGE_LENGTH), big));
        // An ended connection is not ready; the next read reports it.
        a.close();
        EXPECT_FALSE(reader.frame_ready_now());
        auto after = co_await read_message(reader, MAX_MESSAGE_LENGTH);
        EXPECT_FALSE(after.ok());
    });
}

TEST_F(PeerIoTest, SendMessageWritesTheFrameAndStampsLastSentEvenOnFailure) {
    block_on(rt, [&]() -> Awaitable<void> {
        auto [a, b] = co_await loopback_pair();
        auto [reader, writer] = split_connection(std::move(b));
        const Instant t0 = writer.last_sent;
        co_await sleep_for(1s);
        auto sent = co_await send_message(writer, M::Cancel{1, 2, 3});
        EXPECT_TRUE(sent.ok());
        EXPECT_GT(writer.last_sent, t0);
        auto [peer_reader, peer_writer] = split_connection(std::move(a));
        auto got = co_await read_message(peer_reader, MAX_MESSAGE_LENGTH);
        EXPECT_TRUE(is(got, M::Cancel{1, 2, 3}));

        auto closed = std::make_shared<tcp::socket>(co_await asio::this_coro::executor, tcp::v4());
        closed->close();
        PeerWriter dead(closed, t0);
        auto failed = co_await send_message(dead, M::Choke{});
        EXPECT_TRUE(!failed.ok() && failed.error() == "Bad file descriptor (os error 9)");
        EXPECT_GT(dead.last_sent, t0);
    });
}

}  // namespace
}  // namespace qf

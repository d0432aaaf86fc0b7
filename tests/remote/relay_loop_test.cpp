// The connection loop against the test relay, on a fast clock: pings, order, the ends of a
// connection, frames it drops, and the two deadlines that drop a relay that stops reading.
#include <gtest/gtest.h>

#include <array>
#include <stdexcept>

#include "tests/remote/relay_support.hpp"

namespace qf::remote::test {
namespace {

using Opt = TestRelay::Options;

// Both ends of one login: the client's RelayConnection and the relay's handle for the same socket.
// The TestRelay is held by reference, so it must outlive this, as each test's local relay does.
struct Connected {
    TestRelay& relay;
    RelayConnection c;
    std::shared_ptr<TestRelay::Conn> peer;  // the relay's end
};

class RelayLoopTest : public RelayTest {
protected:
    // Logs in with the fixture's key, then waits for the relay to record a login under that key's
    // hex. Either failure marks the test failed and throws, which ends the test body, since a
    // Connected needs both ends.
    Connected connect(TestRelay& relay) {
        auto c = login(relay.url(), key);
        if (!c) {
            ADD_FAILURE() << c.error();
            throw std::runtime_error("no relay connection");
        }
        auto peer = relay.wait_login(key.hex());
        if (!peer) {
            ADD_FAILURE() << "the relay saw no login";
            throw std::runtime_error("no relay connection");
        }
        return Connected{relay, std::move(*c), peer};
    }
    // A relay msg frame whose sender text is "f" plus i, so each index gives a distinct frame to
    // check order with. For example, msg(1) has from "f1".
    static std::string msg(int i) { return R"({"t":"msg","from":"f)" + std::to_string(i) + R"(","blob":"AA=="})"; }
};

TEST_F(RelayLoopTest, PingsAtOnceThenEveryPeriodWithEmptyPayload) {
    TestRelay relay;
    auto x = connect(relay);
    // 25 s apart on the scaled clock; real time can only be longer on a busy machine. Two periods
    // pass before the third ping (50 s scaled: 20 s of real time under ThreadSanitizer's slower clock).
    const auto period = ScaledClock::to_real(PING_PERIOD);
    // Two real periods cover the wait from the first ping to the third, and 60 s more leave room
    // for a slow machine.
    const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(period * 2) + std::chrono::seconds(60);
    ASSERT_TRUE(relay.wait_until([&] { return x.peer->pings() >= 3; }, limit));
    const auto times = x.peer->ping_times();
    for (auto size : x.peer->ping_payload_sizes()) EXPECT_EQ(size, 0u);
    // Only the gap from the second to the third ping is held to the period. The 9/10 margin allows
    // for small timer differences.
    EXPECT_GE(times[2] - times[1], period * 9 / 10);
    drop_relay_connection(x.c);
}

TEST_F(RelayLoopTest, KeepsOrderBothWaysAndDropsWhatIsNotAMessage) {
    TestRelay relay;
    auto x = connect(relay);
    // Of the seven frames below, only the two msg frames and the presence frame must reach
    // incoming, in the order sent. The bad text, the binary frame, the hello and the ping are not
    // delivered.
    x.peer->send_text(msg(1));
    x.peer->send_text("garbage");
    x.peer->send_binary(msg(9));
    x.peer->send_text(R"({"t":"hello"})");
    x.peer->send_ping();
    x.peer->send_text(msg(2));
    x.peer->send_text(R"({"t":"presence","keys":[]})");
    for (const std::string& want : {msg(1), msg(2), std::string(R"({"t":"presence","keys":[]})")}) {
        auto got = next_incoming(*x.c.incoming);
        ASSERT_TRUE(got);
        EXPECT_EQ(serialize_wire(*got), want);
    }
    // Every byte is zero except the last, 0xAB, so the hex in the send frames is 62 zeros followed
    // by "ab".
    std::array<std::uint8_t, 32> to{};
    to[31] = 0xAB;
    // Blobs of one, two and three 0xff bytes encode in base64 as "/w==", "//8=" and "////": two
    // pad characters, then one, then none.
    for (std::uint8_t n = 1; n <= 3; ++n) {
        std::string sealed(n, '\xff');
        ASSERT_TRUE(relay_send(*x.c.outgoing, to, sealed));
    }
    // The three sends are texts 1 to 3; text 0 comes before them and is not checked here.
    ASSERT_TRUE(relay.wait_until([&] { return x.peer->texts().size() == 4; }));
    const auto texts = x.peer->texts();
    const std::string to_hex = std::string(62, '0') + "ab";
    EXPECT_EQ(texts[1], R"({"t":"send","to":")" + to_hex + R"(","blob":"/w=="})");
    EXPECT_EQ(texts[2], R"({"t":"send","to":")" + to_hex + R"(","blob":"//8="})");
    EXPECT_EQ(texts[3], R"({"t":"send","to":")" + to_hex + R"(","blob":"////"})");
    drop_relay_connection(x.c);
}

TEST_F(RelayLoopTest, EachEndOfTheConnectionDrainsTheQueueThenEndsIt) {
    enum class End { close_frame, tcp_drop, oversize };
    // Each way of ending uses a fresh relay and connection, so one case cannot affect the next.
    for (End end : {End::close_frame, End::tcp_drop, End::oversize}) {
        TestRelay relay;
        auto x = connect(relay);
        x.peer->send_text(msg(1));
        x.peer->send_text(msg(2));
        ASSERT_TRUE(qf::test::wait_until([&] { return x.c.incoming->bytes() > 0 && !x.c.incoming->empty(); }, std::chrono::seconds(20)));
        // Both messages must be queued before the end comes, so the checks below show that data
        // queued before the end is still delivered.
        ASSERT_TRUE(qf::test::wait_until([&] { return x.c.incoming->bytes() >= 2 * msg(1).size(); }, std::chrono::seconds(20)));
        switch (end) {
            case End::close_frame: x.peer->send_close(); break;
            case End::tcp_drop: x.peer->drop(); break;
            // One byte over MAX_FRAME is enough to end the connection.
            case End::oversize: x.peer->send_text(std::string(MAX_FRAME + 1, ' ')); break;
        }
        ASSERT_TRUE(qf::test::wait_until([&] { return x.c.task.is_finished(); }, std::chrono::seconds(20)));
        if (end == End::close_frame) {
            // The websocket layer answers the relay's Close with one of its own, as RFC 6455 asks.
            EXPECT_TRUE(relay.wait_until([&] { return x.peer->close_answered(); }));
        }
        // After the end, both queued messages still come out, then nothing, and the queue reports
        // it has ended.
        EXPECT_EQ(serialize_wire(*next_incoming(*x.c.incoming)), msg(1));
        EXPECT_EQ(serialize_wire(*next_incoming(*x.c.incoming)), msg(2));
        EXPECT_FALSE(next_incoming(*x.c.incoming));
        EXPECT_TRUE(x.c.incoming->ended());
        std::array<std::uint8_t, 32> to{};
        // Once the connection is gone, any send fails with exactly this error text.
        auto sent = relay_send(*x.c.outgoing, to, std::string(1, '\1'));
        ASSERT_FALSE(sent);
        EXPECT_EQ(sent.error(), "relay connection lost");
        drop_relay_connection(x.c);
    }
}

TEST_F(RelayLoopTest, ARelayThatStopsReadingIsDroppedByTheReadDeadline) {
    TestRelay relay(Opt{.deaf = true});  // no pongs: silence
    auto x = connect(relay);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(qf::test::wait_until([&] { return x.c.task.is_finished(); }, std::chrono::seconds(60)));
    // The drop comes no sooner than the read deadline, READ_SILENCE scaled to real time, less a
    // tenth for timer slack.
    EXPECT_GE(std::chrono::steady_clock::now() - start, ScaledClock::to_real(READ_SILENCE) * 9 / 10);
    EXPECT_TRUE(x.c.incoming->ended());
    drop_relay_connection(x.c);
}

TEST_F(RelayLoopTest, ARelayThatStopsReadingButTalksIsDroppedByTheWriteDeadline) {
    TestRelay relay(Opt{.deaf = true});
    auto x = connect(relay);
    // The relay keeps sending, so the read side never falls silent; our writes fill the window.
    std::atomic<bool> talking{true};
    // A frame every 50 ms keeps the read side busy, so only the write deadline can end the
    // connection.
    std::thread talker([&] {
        while (talking) {
            x.peer->send_text(R"({"t":"online","keys":[]})");
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    std::array<std::uint8_t, 32> to{};
    // Up to 200 blobs of 256 KiB each fill the write window. The loop stops early once the
    // outgoing side closes.
    const std::string sealed(256 * 1024, 7);
    for (int i = 0; i < 200 && !x.c.outgoing->closed(); ++i) (void)relay_send(*x.c.outgoing, to, sealed);
    bool ended = qf::test::wait_until([&] {
        // Incoming is emptied while waiting, so the talker's frames do not pile up in the queue.
        while (x.c.incoming->try_pop()) {
        }
        return x.c.task.is_finished();
    }, std::chrono::seconds(60));
    // The talker captures x by reference, so it is stopped and joined before x goes away.
    talking = false;
    talker.join();
    EXPECT_TRUE(ended);
    drop_relay_connection(x.c);
}

TEST_F(RelayLoopTest, DropDoesNotWaitAndLeavesNoTask) {
    TestRelay relay;
    // The connection's own task should raise this count by exactly one.
    const std::size_t before = rt.live_tasks();
    auto x = connect(relay);
    EXPECT_TRUE(qf::test::wait_until([&] { return rt.live_tasks() == before + 1; }));
    std::array<std::uint8_t, 32> to{};
    ASSERT_TRUE(relay_send(*x.c.outgoing, to, std::string(1, '\1')));
    // This copy of the outgoing handle is kept so a send can still be tried on it after the drop.
    auto outgoing = x.c.outgoing;
    drop_relay_connection(x.c);
    // The queue refuses sends right after the drop returns. The task count and the relay's close
    // are only waited for afterwards.
    EXPECT_FALSE(relay_send(*outgoing, to, std::string(1, '\1')));
    EXPECT_TRUE(qf::test::wait_until([&] { return rt.live_tasks() == before; }, std::chrono::seconds(20)));
    EXPECT_TRUE(relay.wait_until([&] { return x.peer->closed(); }));
}

}  // namespace
}  // namespace qf::remote::test

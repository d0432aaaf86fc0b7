// The remote session end to end: the desktop's session task and a test phone with a relay client of
// its own, both logged in to the test relay over TLS. Pairing, commands, replays, the outbox, the
// lines written for each kind of failure, and the back-off between logins.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "remote/client.hpp"
#include "remote/remote_log.hpp"
#include "tests/remote/recording_handler.hpp"
#include "tests/remote/relay_support.hpp"
#include "tests/support/phone_relay.hpp"
#include "tests/support/temp_tree.hpp"
#include "tests/support/test_phone.hpp"

namespace qf::remote::test {
namespace {

using qf::test::PhoneRelay;
using qf::test::TempTree;
using qf::test::TestPhone;

TEST(Backoff, DoublesToSixtyWithJitterAndResetsOnlyAfterALastingConnection) {
    Backoff b;
    const std::uint32_t want[] = {1, 2, 4, 8, 16, 32, 60, 60};
    for (auto w : want) {
        EXPECT_EQ(b.wait(0.0), std::chrono::seconds(w));
        EXPECT_LE(b.wait(0.999), std::chrono::milliseconds(w * 1250));
        EXPECT_GT(b.wait(0.999), std::chrono::milliseconds(w * 1240));
        b.after_connection(std::chrono::seconds(59));  // short: keeps doubling
        b.after_wait();
    }
    b.after_connection(std::chrono::seconds(60));
    EXPECT_EQ(b.wait(0.0), std::chrono::seconds(1));
}

// The "remote: ..." lines, recorded instead of written while a test runs.
class LogLines {
public:
    LogLines() {
        test_seams::set_log_sink([this](const std::string& line) {
            std::lock_guard lk(m_);
            lines_.push_back(line);
        });
    }
    ~LogLines() { test_seams::set_log_sink(nullptr); }
    // The lines written since the last call.
    std::vector<std::string> take() {
        std::lock_guard lk(m_);
        return std::exchange(lines_, {});
    }
    std::size_t count() {
        std::lock_guard lk(m_);
        return lines_.size();
    }

private:
    std::mutex m_;
    std::vector<std::string> lines_;
};

// The pairing offer's clock, moved by the tests.
std::atomic<std::int64_t> g_boot_offset_s{0};
BootClock::time_point moved_boot_clock() {
    return BootClock::time_point(std::chrono::steady_clock::now().time_since_epoch() +
                                 std::chrono::seconds(g_boot_offset_s.load()));
}

std::string message(std::uint64_t ts, const std::string& body) {
    return R"({"ts":)" + std::to_string(ts) + R"(,"body":)" + body + "}";
}
std::string strip_ts(const std::string& text) {  // {"ts":N,"body":...} -> the body
    const auto p = text.find(",\"body\":");
    return p == std::string::npos ? text : text.substr(p + 8, text.size() - p - 9);
}
std::string lower(std::string s) {
    for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
}

// A desktop with its session task on the test relay, a handler that records its calls, and a
// paired phone logged in with its own relay client.
class SessionTest : public RelayTest {
protected:
    // Slower than the relay tests: a second of back-off passes in 0.1 s, and the desktop's 90 s
    // read deadline leaves a loaded machine 9 s to deliver a pong.
    void SetUp() override {
        ScaledClock::set_scale(qf::test::clock_scale(10));
        g_boot_offset_s = 0;
        test_seams::set_boot_clock(&moved_boot_clock);
        handler->roots = {(t / "dl").string()};
        std::filesystem::create_directories(t / "dl" / "b");
        std::filesystem::create_directories(t / "dl" / "a");
        std::filesystem::create_directories(t / "out");
        handler->torrents = {RemoteTorrent{3, "x", "paused", 50, 100, 0, 0, {}, "/p"}};
    }
    void TearDown() override {
        if (session.valid()) {
            stop_session(*state);
            session.abort();
            EXPECT_TRUE(qf::test::wait_until([&] { return session.is_finished(); }, std::chrono::seconds(60)));
        }
        test_seams::set_boot_clock(nullptr);
        RelayTest::TearDown();
    }

    DeviceKey make_device(std::uint8_t first) {
        std::array<std::uint8_t, 32> seed{};
        for (std::size_t i = 0; i < 32; ++i) seed[i] = static_cast<std::uint8_t>(first + i);
        return DeviceKey::from_seed(seed);
    }

    // Starts the session with `peers` in the file, and waits for its login.
    void start(const std::vector<Peer>& peers = {}) {
        PeerStore store = load_peers(path);
        for (const auto& p : peers) ASSERT_TRUE(upsert_peer(store, p));
        state = std::make_shared<ClientState>("Desk", relay.url(), load_peers(path), rt.executor());
        if (before_start) before_start(*state);
        session = rt.spawn(remote_session_task(state, device.clone(), handler));
        desktop_conn = relay.wait_login(key_hex(desktop), std::chrono::seconds(60));
        ASSERT_TRUE(desktop_conn);
        ASSERT_TRUE(qf::test::wait_until([&] { return state->connected.load(); }));
    }

    // A relay frame straight to the desktop, in order with every other injected one.
    void inject(const std::string& wire_text) { desktop_conn->send_text(wire_text); }
    void inject_msg(const std::string& from_hex, const std::string& envelope) {
        inject(R"({"t":"msg","from":")" + from_hex + R"(","blob":")" + TestPhone::base64(envelope) + "\"}");
    }
    void inject_from(const TestPhone& p, const std::string& message_json) {
        inject_msg(p.key_hex(), p.seal(desktop, message_json));
    }

    // Asks the paired phone's question through the relay after everything injected before, and
    // waits for the answer: by then the session has handled all of it.
    void probe() {
        const std::uint64_t id = ++probe_id;
        inject_from(phone, message(++ts, R"({"t":"request","id":)" + std::to_string(id) + R"(,"cmd":{"cmd":"list"}})"));
        auto answer = link->next(desktop, std::chrono::seconds(60));
        ASSERT_TRUE(answer);
        ASSERT_TRUE(strip_ts(*answer).starts_with(R"({"t":"response","id":)" + std::to_string(id) + ",")) << *answer;
    }

    // Starts the session with the paired phone and sends it a request (stamped `request_ts`) whose
    // command waits; returns once the session is inside that command, with what lets it go on.
    // The returned call lets the command go and returns once the handler has left it: the handler
    // runs on the blocking pool, and an aborted session does not wait for it, so the test must
    // before it replaces `on_call`.
    std::function<void()> start_busy(std::uint64_t request_ts) {
        auto entered = std::make_shared<std::promise<void>>();
        auto release = std::make_shared<std::promise<void>>();
        auto left = std::make_shared<std::atomic<bool>>(false);
        handler->on_call = [entered, released = release->get_future().share(), left] {
            entered->set_value();
            released.wait();
            left->store(true);
        };
        start({Peer{phone.key_hex(), "p", "", 1}});
        inject_from(phone, message(request_ts, R"({"t":"request","id":1,"cmd":{"cmd":"list"}})"));
        entered->get_future().wait();
        return [release, left] {
            release->set_value();
            EXPECT_TRUE(qf::test::wait_until([&] { return left->load(); }, std::chrono::seconds(60)));
        };
    }

    // What the handler saw so far (it records on the session's threads).
    std::vector<std::string> calls() {
        std::lock_guard lk(handler->m);
        return handler->calls;
    }
    int changed() {
        std::lock_guard lk(handler->m);
        return handler->changed;
    }
    std::size_t adds() {
        std::lock_guard lk(handler->m);
        return handler->adds.size();
    }

    std::optional<std::uint32_t> offer_attempts() {
        auto slot = state->pairing.lock();
        if (!*slot) return std::nullopt;
        return (*slot)->attempts;
    }

    TempTree t;
    const std::filesystem::path path = t / "remote-phones.json";
    TestRelay relay;
    DeviceKey device = make_device(0x40);
    const PublicKey desktop = device.public_key();
    std::shared_ptr<RecordingHandler> handler = std::make_shared<RecordingHandler>();
    std::shared_ptr<ClientState> state;
    std::function<void(ClientState&)> before_start;  // runs on the new state before its task starts
    Task session;
    std::shared_ptr<TestRelay::Conn> desktop_conn;
    TestPhone phone{0x20};
    std::unique_ptr<PhoneRelay> link;
    std::uint64_t ts = unix_now_ms();
    std::uint64_t probe_id = 100;
    LogLines log;
};

TEST_F(SessionTest, APhoneLoggedInOnItsOwnPairsAndGetsSealedAnswers) {
    link = std::make_unique<PhoneRelay>(relay.url(), phone);
    state = std::make_shared<ClientState>("Desk", relay.url(), load_peers(path), rt.executor());
    // Queued before the session logs in: goes out right after the login.
    queue_outgoing(*state, phone.public_key(), *seal_unpair(device, phone.public_key()));
    const std::string offer = start_pairing(state->pairing, state->relay, device);
    const std::string code = offer.substr(offer.size() - 8);

    session = rt.spawn(remote_session_task(state, device.clone(), handler));
    auto first = link->next(desktop, std::chrono::seconds(60));
    ASSERT_TRUE(first);
    EXPECT_EQ(strip_ts(*first), R"({"t":"unpair"})");
    EXPECT_TRUE(state->connected);

    // Case and outer white space do not count; names are cut at 64 characters.
    const std::string name = std::string(63, 'n') + "\xc3\xa9\xc3\xa9";
    link->send(desktop, message(ts, R"({"t":"pair","code":" \t)" + lower(code) + R"( ","name":")" + name + "\"}"));
    auto paired = link->next(desktop);
    ASSERT_TRUE(paired);
    EXPECT_EQ(strip_ts(*paired), R"({"t":"paired","name":"Desk"})");
    {
        auto peers = state->peers.lock();
        ASSERT_EQ(peers->peers.size(), 1u);
        EXPECT_EQ(peers->peers[0], (Peer{phone.key_hex(), std::string(63, 'n') + "\xc3\xa9", "", ts}));
    }
    EXPECT_EQ(load_peers(path).peers.size(), 1u);
    EXPECT_EQ(changed(), 1);
    EXPECT_FALSE(offer_attempts());

    const std::string root = (t / "dl").string();
    const struct {
        std::string cmd;
        std::string answer;
    } requests[] = {
        {R"({"cmd":"pause","id":9})", R"({"Err":"no such torrent"})"},
        {R"({"cmd":"pause","id":3})", R"({"Ok":{"reply":"done"}})"},
        {R"({"cmd":"list"})",
         R"({"Ok":{"reply":"list","torrents":[{"id":3,"name":"x","status":"paused","progress":50.0,"size":100,"dl_speed":0.0,"ul_speed":0.0,"eta":null,"save_path":"/p"}]}})"},
        {R"({"cmd":"add_torrent","magnet":"magnet:?xt=urn:btih:00","folder":")" + (t / "out").string() + R"(","skip":[]})",
         R"({"Err":"that folder is outside the allowed download folders"})"},
        {R"({"cmd":"add_torrent","magnet":"MAGNET:?xt=urn:btih:00","folder":")" + root + R"(","skip":[]})",
         R"({"Err":"send one magnet link or one .torrent file"})"},
        {R"({"cmd":"browse_folders","path":null})", R"({"Ok":{"reply":"folders","path":null,"dirs":[")" + root + R"("]}})"},
        {R"({"cmd":"browse_folders","path":")" + root + R"("})",
         R"({"Ok":{"reply":"folders","path":")" + root + R"(","dirs":[")" + root + R"(/a",")" + root + R"(/b"]}})"},
    };
    std::uint64_t id = 0;
    for (const auto& r : requests) {
        SCOPED_TRACE(r.cmd);
        ++id;
        link->send(desktop, message(++ts, R"({"t":"request","id":)" + std::to_string(id) + R"(,"cmd":)" + r.cmd + "}"));
        auto answer = link->next(desktop);
        ASSERT_TRUE(answer);
        EXPECT_EQ(strip_ts(*answer), R"({"t":"response","id":)" + std::to_string(id) + R"(,"result":)" + r.answer + "}");
    }
    EXPECT_EQ(calls(), (std::vector<std::string>{"pause 9", "pause 3"}));
    EXPECT_EQ(adds(), 0u);
    EXPECT_EQ(load_peers(path).peers[0].last_ts, ts);

    // The relay delivers the last request again: dropped with its line, and the next request is
    // the next answer.
    relay.wait_login(key_hex(desktop))->replay_last_msg();
    link->send(desktop, message(++ts, R"({"t":"request","id":50,"cmd":{"cmd":"list"}})"));
    auto answer = link->next(desktop);
    ASSERT_TRUE(answer);
    EXPECT_TRUE(strip_ts(*answer).starts_with(R"({"t":"response","id":50,)"));
    EXPECT_EQ(log.take(), std::vector<std::string>{"remote: dropped message: replayed or out-of-order message"});

    // Paired already: pair again is answered and leaves a new offer alone.
    start_pairing(state->pairing, state->relay, device);
    link->send(desktop, message(++ts, R"({"t":"pair","code":"WRONG","name":"again"})"));
    paired = link->next(desktop);
    ASSERT_TRUE(paired);
    EXPECT_EQ(strip_ts(*paired), R"({"t":"paired","name":"Desk"})");
    EXPECT_EQ(offer_attempts(), 0u);
    EXPECT_EQ(state->peers.lock()->peers[0].name, std::string(63, 'n') + "\xc3\xa9");

    // Unpair: gone from the list and the file, the page told, no answer.
    link->send(desktop, message(++ts, R"({"t":"unpair"})"));
    EXPECT_TRUE(qf::test::wait_until([&] { return load_peers(path).peers.empty() && changed() == 2; }));
    EXPECT_TRUE(state->peers.lock()->peers.empty());
    EXPECT_TRUE(log.take().empty());
}

// Each kind of message that the session drops, with the exact line it writes (or none).
TEST_F(SessionTest, DroppedMessagesWriteTheirLineOrNone) {
    link = std::make_unique<PhoneRelay>(relay.url(), phone);
    start({Peer{phone.key_hex(), "p", "", ts}});
    const std::string offer = start_pairing(state->pairing, state->relay, device);
    const std::string code = offer.substr(offer.size() - 8);
    const TestPhone stranger{0x60}, other{0x80};

    const struct {
        const char* what;
        std::function<void()> send;
        std::vector<std::string> lines;
    } rows[] = {
        {"relay message other than msg", [&] { inject(R"({"t":"presence","keys":[]})"); }, {}},
        {"relay frame that is no Wire", [&] { inject(R"({"t":"nonsense"})"); }, {}},
        {"from is not a key text",
         [&] { inject_msg(phone.key_hex().substr(2), phone.seal(desktop, message(ts + 1000, R"({"t":"unpair"})"))); },
         {}},
        {"blob is not base64",
         [&] { inject(R"({"t":"msg","from":")" + phone.key_hex() + R"(","blob":"AAA*"})"); }, {}},
        {"envelope of 103 bytes", [&] { inject_msg(phone.key_hex(), std::string(103, 'x')); },
         {"remote: dropped message: bad message size"}},
        {"envelope for another desktop",
         [&] { inject_msg(phone.key_hex(), phone.seal_for_other_recipient(other.public_key(), message(ts + 1000, "{}"))); },
         {"remote: dropped message: bad signature"}},
        {"validly signed, wrong tag",
         [&] { inject_msg(phone.key_hex(), phone.seal_with_wrong_tag(desktop, other.public_key(), message(ts + 1000, "{}"))); },
         {"remote: dropped message: decryption failed"}},
        {"plaintext that is no message",
         [&] { inject_from(phone, R"({"ts":1})"); },
         {"remote: dropped message: bad message: missing field `body` at line 1 column 8"}},
        {"paired phone, ts equal to last_ts",
         [&] { inject_from(phone, message(ts, R"({"t":"unpair"})")); },
         {"remote: dropped message: replayed or out-of-order message"}},
        {"paired phone, ts far ahead",
         [&] { inject_from(phone, message(unix_now_ms() + 3'600'000, R"({"t":"unpair"})")); },
         {"remote: dropped message: message from the future (check the device clock)"}},
        {"unpaired phone, request",
         [&] { inject_from(stranger, message(ts + 1, R"({"t":"request","id":1,"cmd":{"cmd":"list"}})")); }, {}},
        {"unpaired phone, unpair", [&] { inject_from(stranger, message(ts + 1, R"({"t":"unpair"})")); }, {}},
        {"unpaired phone, pair with ts 0",
         [&] { inject_from(stranger, message(0, R"({"t":"pair","code":")" + code + R"(","name":"s"})")); }, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const auto before = load_peers(path).peers;
        row.send();
        probe();
        EXPECT_EQ(log.take(), row.lines);
        // Nothing stored but the probe's stamp; the offer not counted.
        auto after = load_peers(path).peers;
        ASSERT_EQ(after.size(), 1u);
        EXPECT_EQ(after[0].last_ts, ts);
        after[0].last_ts = before[0].last_ts;
        EXPECT_EQ(after, before);
        EXPECT_EQ(offer_attempts(), 0u);
    }
    EXPECT_TRUE(calls().empty());
    EXPECT_EQ(changed(), 0);
}

// Pair requests from a new phone through the session: what counts as the code, the five tries and
// the ten minutes of an offer.
TEST_F(SessionTest, PairRequestsCountAgainstTheOffer) {
    link = std::make_unique<PhoneRelay>(relay.url(), phone);
    start({Peer{phone.key_hex(), "p", "", ts}});
    enum Code { right, right_lower_spaced, inner_space, wrong };
    const struct {
        const char* what;
        std::int64_t clock_s;  // the offer's clock when the requests come
        std::vector<Code> codes;
        bool paired;
        std::optional<std::uint32_t> attempts_left;  // the offer afterwards
    } rows[] = {
        {"case and outer white space ignored", 0, {right_lower_spaced}, true, std::nullopt},
        {"inner space refused", 0, {inner_space}, false, 1},
        {"four refusals keep the offer", 0, {wrong, wrong, wrong, wrong}, false, 4},
        {"the fifth refusal ends it, a right sixth finds none", 0, {wrong, wrong, wrong, wrong, wrong, right}, false,
         std::nullopt},
        {"a right fifth pairs", 0, {wrong, wrong, wrong, wrong, right}, true, std::nullopt},
        {"right code just before 600 s", 599, {right}, true, std::nullopt},
        {"right code at 600 s: expired and removed", 600, {right}, false, std::nullopt},
    };
    std::uint8_t seed = 0x60;  // the paired phone counts from 0x20, the desktop from 0x40
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        g_boot_offset_s = 0;
        const std::string offer = start_pairing(state->pairing, state->relay, device);
        const std::string code = offer.substr(offer.size() - 8);
        g_boot_offset_s = row.clock_s;
        const TestPhone newcomer{seed};
        seed = static_cast<std::uint8_t>(seed + 0x10);
        for (Code c : row.codes) {
            std::string sent = code;
            if (c == right_lower_spaced) sent = "\xe2\x80\x83 " + lower(code) + "\\t\\n";  // JSON escapes
            if (c == inner_space) sent = code.substr(0, 4) + " " + code.substr(4);
            if (c == wrong) sent[0] = code[0] == 'A' ? 'B' : 'A';
            inject_from(newcomer, message(++ts, R"({"t":"pair","code":")" + sent + R"(","name":"new"})"));
        }
        const std::uint64_t pair_ts = ts;
        probe();
        EXPECT_EQ(offer_attempts(), row.attempts_left);
        const auto peers = load_peers(path).peers;
        EXPECT_EQ(peers.back().key == newcomer.key_hex(), row.paired);
        if (row.paired) {
            EXPECT_EQ(peers.back(), (Peer{newcomer.key_hex(), "new", "", pair_ts}));
        }
        EXPECT_TRUE(log.take().empty());
    }
}

TEST_F(SessionTest, FailedLoginsAreWrittenAndRetriedAndADroppedConnectionComesBack) {
    {
        TestRelay::Options refuse;
        refuse.login = TestRelay::Login::error_verdict;
        refuse.error_text = R"(go away\nremote: forged)";  // JSON text: a line break in the reason
        TestRelay refusing(refuse);
        state = std::make_shared<ClientState>("Desk", refusing.url(), load_peers(path), rt.executor());
        session = rt.spawn(remote_session_task(state, device.clone(), handler));
        // 1 + 2 + 4 s of back-off between the first four attempts.
        ASSERT_TRUE(qf::test::wait_until([&] { return log.count() >= 4; }));
        EXPECT_FALSE(state->connected);
        stop_session(*state);
        session.abort();
        ASSERT_TRUE(qf::test::wait_until([&] { return session.is_finished(); }));
        session = Task();
        const auto lines = log.take();
        ASSERT_GE(lines.size(), 4u);
        for (const auto& line : lines) EXPECT_EQ(line, "remote: go away?remote: forged");
    }

    start();
    ASSERT_EQ(relay.logins(), 1u);
    desktop_conn->drop();
    // The next login follows after a second of back-off, without a line.
    ASSERT_TRUE(qf::test::wait_until([&] { return relay.logins() == 2 && state->connected.load(); }));
    EXPECT_TRUE(log.take().empty());
}

// A message may wait for the disk (its stamp in the phone list, a command's save of the torrent
// list): it is handled on the pool for blocking work, never on the runtime's own threads, which
// serve the relay connection and, in the program, every peer.
TEST_F(SessionTest, MessagesAreHandledOffTheRuntimesThreads) {
    std::atomic<int> handled{0};
    std::atomic<int> on_runtime{0};
    handler->on_call = [&] {
        ++handled;
        if (rt.io().get_executor().running_in_this_thread()) ++on_runtime;
    };
    link = std::make_unique<PhoneRelay>(relay.url(), phone);
    start({Peer{phone.key_hex(), "p", "", ts}});
    inject_from(phone, message(++ts, R"({"t":"request","id":1,"cmd":{"cmd":"pause","id":3}})"));
    const auto answer = link->next(desktop, std::chrono::seconds(60));
    ASSERT_TRUE(answer);
    EXPECT_EQ(strip_ts(*answer), R"({"t":"response","id":1,"result":{"Ok":{"reply":"done"}}})");
    EXPECT_EQ(calls(), std::vector<std::string>{"pause 3"});
    EXPECT_EQ(handled.load(), 1);
    EXPECT_EQ(on_runtime.load(), 0);
    EXPECT_EQ(load_peers(path).peers.at(0).last_ts, ts);
}

TEST_F(SessionTest, AStoppedSessionFinishesItsMessageWithoutSaving) {
    const auto release = start_busy(ts);  // the handler blocks the old session mid-command
    stop_session(*state);
    session.abort();
    // The successor reads the file and changes it.
    PeerStore successor = load_peers(path);
    ASSERT_EQ(successor.peers.size(), 1u);
    EXPECT_EQ(successor.peers[0].last_ts, ts);
    successor.peers[0].name = "renamed";
    ASSERT_TRUE(save_peers(successor));
    // A message that reaches the old session now is dropped unsaved.
    inject_from(phone, message(ts + 1, R"({"t":"unpair"})"));
    release();
    EXPECT_TRUE(qf::test::wait_until([&] { return session.is_finished(); }, std::chrono::seconds(60)));
    const PeerStore after = load_peers(path);
    ASSERT_EQ(after.peers.size(), 1u);
    EXPECT_EQ(after.peers[0].name, "renamed");
    EXPECT_EQ(after.peers[0].last_ts, ts);
}

// A session stopped, or only aborted, while thousands of messages wait in its queue takes none of
// them once the message it is handling is done, and closes its relay connection.
TEST_F(SessionTest, AStoppedSessionTakesNothingMoreFromItsQueue) {
    constexpr int QUEUED = 3000;
    for (const bool stopped_first : {true, false}) {
        SCOPED_TRACE(stopped_first ? "stopped, then aborted" : "aborted only");
        const auto release = start_busy(++ts);

        // Envelopes that each write a line when the session opens them, and a ping behind them:
        // its pong tells that the connection has read them all into the session's queue.
        for (int i = 0; i < QUEUED; ++i) inject_msg(phone.key_hex(), std::string(103, 'x'));
        desktop_conn->send_ping();
        ASSERT_TRUE(relay.wait_until([&] { return desktop_conn->pongs() > 0; }, std::chrono::seconds(120)));

        if (stopped_first) stop_session(*state);
        session.abort();
        release();
        ASSERT_TRUE(qf::test::wait_until([&] { return session.is_finished(); }, std::chrono::seconds(60)));
        EXPECT_TRUE(relay.wait_until([&] { return desktop_conn->closed(); }, std::chrono::seconds(60)));
        EXPECT_EQ(log.count(), 0u);
        handler->on_call = nullptr;
        session = Task();
    }
}

// A pairing whose save fails pairs the phone for this run all the same: the phone is answered, the
// page told, and the failure written and kept as the session's problem until a save succeeds.
TEST_F(SessionTest, APairingWhoseSaveFailsIsAnsweredAndReported) {
    link = std::make_unique<PhoneRelay>(relay.url(), phone);
    start();
    // The save's temporary file cannot be made where a folder has its name.
    const auto blocker = t / "remote-phones.tmp";
    std::filesystem::create_directory(blocker);
    const std::string offer = start_pairing(state->pairing, state->relay, device);
    link->send(desktop, message(ts, R"({"t":"pair","code":")" + offer.substr(offer.size() - 8) + R"(","name":"P"})"));
    auto paired = link->next(desktop, std::chrono::seconds(60));
    ASSERT_TRUE(paired);
    EXPECT_EQ(strip_ts(*paired), R"({"t":"paired","name":"Desk"})");
    EXPECT_EQ(changed(), 1);
    EXPECT_EQ(state->peers.lock()->peers, (std::vector<Peer>{{phone.key_hex(), "P", "", ts}}));
    EXPECT_FALSE(std::filesystem::exists(path));
    const auto problem = latest_problem(*state);
    ASSERT_TRUE(problem);
    EXPECT_TRUE(problem->starts_with("cannot save " + path.string() + ": ")) << *problem;
    EXPECT_EQ(log.take(), std::vector<std::string>{"remote: " + *problem});

    // Once the file can be written, the phone's next message saves the list and ends the problem.
    std::filesystem::remove(blocker);
    link->send(desktop, message(++ts, R"({"t":"request","id":1,"cmd":{"cmd":"list"}})"));
    auto answer = link->next(desktop, std::chrono::seconds(60));
    ASSERT_TRUE(answer);
    EXPECT_TRUE(strip_ts(*answer).starts_with(R"({"t":"response","id":1,)")) << *answer;
    EXPECT_EQ(load_peers(path).peers, (std::vector<Peer>{{phone.key_hex(), "P", "", ts}}));
    EXPECT_FALSE(latest_problem(*state));
}

// The latest problem is the one shown; each kind ends with its own success, and an older one of
// the other kind shows again.
TEST_F(SessionTest, ProblemsStandUntilTheirOwnKindSucceeds) {
    before_start = [](ClientState& st) {
        report_problem(st, Problem::save, "cannot save x: disk full");
        report_problem(st, Problem::relay, "relay timeout");
        EXPECT_EQ(latest_problem(st), "relay timeout");
        report_problem(st, Problem::save, std::string("line\nbreak") + std::string(2000, 'x'));
        const auto latest = latest_problem(st);
        ASSERT_TRUE(latest);
        // Text from outside is shown as a log line would be: one line, cut.
        EXPECT_TRUE(latest->starts_with("line?break")) << *latest;
        EXPECT_LE(latest->size(), MAX_LOG_LINE);
        report_problem(st, Problem::save, "cannot save x: disk full");
    };
    link = std::make_unique<PhoneRelay>(relay.url(), phone);
    start({Peer{phone.key_hex(), "p", "", ts}});
    // The login ended the relay problem; the save problem stands until a save.
    EXPECT_EQ(latest_problem(*state), "cannot save x: disk full");
    probe();
    EXPECT_FALSE(latest_problem(*state));
}

}  // namespace
}  // namespace qf::remote::test

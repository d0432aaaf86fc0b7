#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "core/commands.hpp"
#include "core/driver.hpp"
#include "core/platform.hpp"
#include "core/session.hpp"
#include "core/torrent_list.hpp"
#include "engine/rate_limiter.hpp"
#include "tests/core/app_support.hpp"
#include "tests/core/commands_support.hpp"
#include "tests/support/engine_support.hpp"

namespace qf {
namespace {

using test::CoreTest;
using test::magnet_for;
using test::test_settings;

constexpr std::uint64_t DRIVER_MIB = 1024 * 1024;

TEST(RateText, OneDecimalAndBinaryUnits) {
    const std::vector<std::pair<double, std::string>> cases = {
        {0, "0.0 B"},
        {0.04, "0.0 B"},
        {1023.94, "1023.9 B"},
        {1023.96, "1024.0 B"},  // compared with 1024 before rounding
        {1024, "1.0 KiB"},
        {1536, "1.5 KiB"},
        {1048576, "1.0 MiB"},
        {1073741824.0 * 1.25, "1.2 GiB"},
        {1073741824.0 * 3072, "3072.0 GiB"},  // no unit above GiB
    };
    for (const auto& [rate, text] : cases) EXPECT_EQ(rate_text(rate), text) << rate;
    EXPECT_EQ(tray_tooltip_text(1536, 0), "Quillfern\nDown 1.5 KiB/s  Up 0.0 B/s");
}

// The driver runs on a fast clock (one second in a millisecond). The recording desktop holds each
// pass at its tooltip, so the test looks at and changes the state between two passes: what it
// changes while pass n is held, pass n + 1 sees.
class DriverTest : public CoreTest {
protected:
    DriverTest() {
        ScaledClock::set_scale(1000.0);
        desktop.step_mode(true);
    }
    ~DriverTest() override {
        desktop.close();
        task.abort();
        EXPECT_TRUE(test::wait_until([&] { return task.is_finished(); }));
        ScaledClock::set_scale(1.0);
    }

    void start_driver(PeerListener& l) {
        app.emplace(App{state(), desktop, remote, l});
        task = runtime_.spawn(driver_loop(*app));
        ASSERT_TRUE(desktop.wait_for_pass(1));
    }
    void start_driver() { start_driver(listener); }
    void next_pass() { ASSERT_TRUE(desktop.next_pass()); }
    void set(const std::function<void(Settings&)>& change) {
        Settings s = settings_snapshot(state());
        change(s);
        state().settings.set(s);
    }
    std::vector<test::RecordingDesktop::Call> events() {
        return desktop.locked([&] { return desktop.events; });
    }
    std::vector<test::RecordingDesktop::Call> notifications() {
        return desktop.locked([&] { return desktop.notifications; });
    }
    // Starts the driver on a session file of paused magnet torrents, one per (name, further keys of
    // its record), and sets each restored torrent seeding.
    void start_seeding_from_session(const std::vector<std::pair<std::string, std::string>>& records) {
        std::string text = "[";
        for (const auto& [name, keys] : records) {
            if (text.size() > 1) text += ",";
            text += R"({"info_hash":"","magnet":")" + magnet_for(name) + R"(","save_path":")" + downloads().string() +
                    R"(","paused":true,"category":"","added_on":1,"file_wanted":[])" + keys + "}";
        }
        test::write_text(config() / "session.json", text + "]");
        start_driver();
        ASSERT_EQ(ids().size(), records.size());
        for (const std::uint64_t id : ids()) with_torrent(id, [](Torrent& t) { t.status = TorrentStatus::Seeding; });
    }
    std::string last_tooltip() {
        return desktop.locked([&] { return desktop.tooltips.back(); });
    }

    test::RecordingDesktop desktop;
    test::CountingRemote remote;
    test::ScriptedListener listener;
    std::optional<App> app;
    Task task;
};

TEST_F(DriverTest, StartBindsRestoresThenAppliesRemote) {
    const std::vector<Saved> records = {
        {"", magnet_for("restored-1"), downloads().string(), true, "", 1, {}, false},
        {"", magnet_for("restored-2"), downloads().string(), true, "", 2, {}, false},
    };
    test::write_text(config() / "session.json", session_file_text(records));
    testing::internal::CaptureStderr();
    start_driver();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(listener.asked, std::vector<std::uint16_t>{6881});
    EXPECT_EQ(state().listen_port.get(), std::optional<std::uint16_t>(6881));
    EXPECT_EQ(remote.calls, 1);
    EXPECT_EQ(remote.torrents_at_first_call, 2u);  // applied after the restore
    EXPECT_EQ(ids(), (std::vector<std::uint64_t>{1, 2}));
    EXPECT_EQ(last_tooltip(), "Quillfern\nDown 0.0 B/s  Up 0.0 B/s");
}

// The page's first list is the restored one: a get_state that comes before the restore waits for
// it, while other calls are answered meanwhile.
TEST_F(DriverTest, FirstGetStateWaitsForTheRestore) {
    const std::vector<Saved> records = {
        {"", magnet_for("held-1"), downloads().string(), true, "", 1, {}, false},
        {"", magnet_for("held-2"), downloads().string(), false, "", 2, {}, false},
    };
    test::write_text(config() / "session.json", session_file_text(records));
    begin_restore(state());
    App early{state(), desktop, remote, listener};
    std::mutex m;
    std::vector<std::string> states;
    const auto record = [&](Reply r) {
        std::lock_guard lk(m);
        states.push_back(r.json);
    };
    ASSERT_TRUE(invoke_handler(early, "get_state", "{}", record));
    ASSERT_TRUE(invoke_handler(early, "get_state", "{}", record));
    std::optional<Reply> settings;
    ASSERT_TRUE(invoke_handler(early, "get_settings", "{}", [&](Reply r) { settings = std::move(r); }));
    ASSERT_TRUE(settings);  // not held behind the waiting get_state
    EXPECT_TRUE(settings->ok);
    {
        std::lock_guard lk(m);
        EXPECT_TRUE(states.empty());
    }

    start_driver();
    std::lock_guard lk(m);
    ASSERT_EQ(states.size(), 2u);
    for (const std::string& text : states) {
        const json::Value v = json::parse(text).value();
        EXPECT_EQ(v.find("torrents")->get_if<json::Array>()->size(), 2u) << text;
        EXPECT_EQ(*v.find("listen_port"), json::Value(6881)) << text;
    }
}

TEST_F(DriverTest, PortFallbackIsReported) {
    listener.refused = {7000};
    set([](Settings& s) { s.listen_port = 7000; });
    testing::internal::CaptureStderr();
    start_driver();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "port 7000 unavailable (Address already in use (os error 98)), using a random port\n");
    EXPECT_EQ(listener.asked, (std::vector<std::uint16_t>{7000, 0}));
    EXPECT_EQ(state().listen_port.get(), std::optional<std::uint16_t>(50000));
    EXPECT_EQ(remote.calls, 1);
}

TEST_F(DriverTest, NoPortWhenBothBindsFail) {
    listener.refused = {6881, 0};
    testing::internal::CaptureStderr();
    start_driver();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "port 6881 unavailable (Address already in use (os error 98)), using a random port\n");
    EXPECT_EQ(state().listen_port.get(), std::nullopt);
    EXPECT_EQ(remote.calls, 1);  // the application goes on without a listener
}

TEST_F(DriverTest, RealListenerFallsBackFromATakenPort) {
    using boost::asio::ip::tcp;
    boost::asio::io_context io;
    tcp::acceptor taken(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    const std::uint16_t port = taken.local_endpoint().port();
    set([&](Settings& s) { s.listen_port = port; });
    EnginePeerListener real(engine_, "127.0.0.1");
    testing::internal::CaptureStderr();
    start_driver(real);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "port " + std::to_string(port) +
                  " unavailable (Address already in use (os error 98)), using a random port\n");
    const auto bound = state().listen_port.get();
    ASSERT_TRUE(bound);
    EXPECT_NE(*bound, port);
    EXPECT_NE(*bound, 0);
    EXPECT_EQ(engine_.listen_port(), *bound);
    // The port stays taken by us.
    tcp::acceptor probe(io);
    probe.open(tcp::v4());
    boost::system::error_code ec;
    probe.bind(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), *bound), ec);
    EXPECT_EQ(ec, boost::asio::error::address_in_use);
}

TEST_F(DriverTest, TooltipSumsEveryTorrentsRates) {
    start_driver();
    EXPECT_EQ(last_tooltip(), "Quillfern\nDown 0.0 B/s  Up 0.0 B/s");
    const auto a = paused_magnet("rates-a");
    const auto b = paused_magnet("rates-b");
    with_torrent(a, [](Torrent& t) {
        t.dl_rate = 1024;
        t.ul_rate = 1048576;
    });
    with_torrent(b, [](Torrent& t) {
        t.dl_rate = 512;
        t.status = TorrentStatus::failed("x");  // counted whatever the status
    });
    next_pass();
    EXPECT_EQ(last_tooltip(), "Quillfern\nDown 1.5 KiB/s  Up 1.0 MiB/s");

    // A pause ends the torrent's rates, with no tick of its task to follow: the next pass sees it.
    pause_by_ids(state(), {a});
    next_pass();
    EXPECT_EQ(last_tooltip(), "Quillfern\nDown 512.0 B/s  Up 0.0 B/s");
}

// At rest the page's once-a-second get_state must read the very same text, pass after pass, for a
// torrent that seeds with its task running; a change it shows gives a new text.
TEST_F(DriverTest, AnIdleSeedingTorrentAnswersTheSameTextPassAfterPass) {
    const test::TorrentBuilder b = test::TorrentBuilder().name("at-rest").piece_length(16).length(100);
    test::write_text(downloads() / "at-rest", b.payload());
    const auto id =
        insert_torrent(state(), add_torrent_from_metainfo(engine_, test::metainfo_of(b), downloads()), std::nullopt,
                       "", 7, true)
            .value();
    start_driver();
    const auto state_text = [&] {
        std::string text;
        EXPECT_TRUE(invoke_handler(*app, "get_state", "{}", [&](Reply r) { text = std::move(r.json); }));
        return text;
    };
    ASSERT_TRUE(test::wait_until([&] { return status(id) == TorrentStatus::Seeding; }));
    next_pass();
    const std::string first = state_text();
    EXPECT_NE(first.find(R"("status":"seeding")"), std::string::npos) << first;
    for (int pass = 0; pass < 4; ++pass) {
        next_pass();
        EXPECT_EQ(state_text(), first) << "pass " << pass;
    }
    with_entry(id, [](TorrentEntry& e) { pause_torrent(e.handle); });
    const std::string paused = state_text();
    EXPECT_NE(paused, first);
    EXPECT_NE(paused.find(R"("status":"paused")"), std::string::npos) << paused;
}

// The held get_state calls look at the state after each pass, never between two: one whose state
// has changed is answered when the pass under way ends, an unchanged one with null after its last.
TEST_F(DriverTest, HeldStateCallsLookAfterEachPass) {
    paused_magnet("held");
    start_driver();  // pass 1 is held at its tooltip
    const auto state_text = [&] {
        std::string text;
        EXPECT_TRUE(invoke_handler(*app, "get_state", "{}", [&](Reply r) { text = std::move(r.json); }));
        return text;
    };
    const auto held = [&](const std::string& text) {
        const auto revision = *json::parse(text)->find("revision")->get_if<std::uint64_t>();
        auto answers = std::make_shared<test::Answers>();
        const std::string args = R"({"since":)" + std::to_string(revision) + R"(,"wait":true})";
        EXPECT_TRUE(invoke_handler(*app, "get_state", args, answers->channel(answers)));
        return answers;
    };
    auto changed = held(state_text());
    ASSERT_TRUE(invoke_handler(*app, "set_category", R"({"ids":[1],"category":"films"})", [](Reply r) {
        EXPECT_TRUE(r.ok) << r.json;
    }));
    const std::string now = state_text();
    auto unchanged = held(now);
    ASSERT_TRUE(test::wait_until([&] { return state().passes.waiting() == 2; }));
    EXPECT_EQ(changed->count(), 0u);

    next_pass();
    ASSERT_TRUE(changed->wait());
    EXPECT_EQ(changed->replies.at(0).json, now);
    for (int look = 1; look < STATE_WAIT_CHECKS; ++look) {
        EXPECT_EQ(unchanged->count(), 0u) << look;
        next_pass();
    }
    ASSERT_TRUE(unchanged->wait());
    EXPECT_EQ(unchanged->replies.at(0).json, "null");
    EXPECT_EQ(changed->count(), 1u);
}

TEST_F(DriverTest, SavesTheSessionEveryFifteenthPass) {
    start_driver();
    const auto session = config() / "session.json";
    for (int pass = 1; pass < 15; ++pass) {
        EXPECT_FALSE(std::filesystem::exists(session)) << pass;
        next_pass();
    }
    // Held at pass 15: its save comes right after the tooltip, on the pool.
    EXPECT_FALSE(std::filesystem::exists(session));
    next_pass();
    ASSERT_TRUE(test::wait_until([&] { return std::filesystem::exists(session); }));
    EXPECT_EQ(test::read_text(session), "[]");
    std::filesystem::remove(session);
    for (int pass = 16; pass < 30; ++pass) next_pass();
    EXPECT_FALSE(std::filesystem::exists(session));
    next_pass();
    EXPECT_TRUE(test::wait_until([&] { return std::filesystem::exists(session); }));
}

// A save that waits for the disk holds neither the passes nor the held state requests: each pass
// still comes and answers them. The saves that come due meanwhile become one, which writes the
// list as it is once the disk answers.
TEST_F(DriverTest, ASaveWaitingForTheDiskHoldsNoPass) {
    start_driver();
    for (int pass = 1; pass < 15; ++pass) next_pass();
    test::SlowFile disk(config() / "session.json.tmp");
    testing::internal::CaptureStderr();
    next_pass();  // pass 15 hands its save over
    ASSERT_TRUE(disk.wait_for_writer());

    paused_magnet("while-the-disk-waits");
    auto answers = std::make_shared<test::Answers>();
    ASSERT_TRUE(invoke_handler(*app, "get_state", R"({"since":0,"wait":true})", answers->channel(answers)));
    ASSERT_TRUE(test::wait_until([&] { return state().passes.waiting() == 1; }));
    next_pass();
    ASSERT_TRUE(answers->wait());
    EXPECT_NE(answers->replies.at(0).json.find("while-the-disk-waits"), std::string::npos);
    // Pass 30 comes due while the first save still waits.
    for (int pass = 17; pass <= 31; ++pass) next_pass();

    disk.release();
    const auto session = config() / "session.json";
    ASSERT_TRUE(test::wait_until([&] { return std::filesystem::exists(session); }));
    const auto saved = parse_session(test::read_text(session)).value();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].magnet, magnet_for("while-the-disk-waits"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "could not save session: Invalid argument (os error 22)\n");
}

TEST_F(DriverTest, CompletionIsAnnouncedOncePerTorrent) {
    start_driver();
    const auto finished = paused_magnet("finished");
    const auto restored = paused_magnet("restored-complete");
    const auto downloading = paused_magnet("still-downloading");
    auto seeding = [](std::string name, std::uint64_t downloaded) {
        return [=](Torrent& t) {
            t.name = name;
            t.status = TorrentStatus::Seeding;
            t.downloaded = downloaded;
        };
    };
    with_torrent(finished, seeding("Finished \"One\"", 100));
    with_torrent(restored, seeding("Was complete", 0));
    with_torrent(downloading, [](Torrent& t) {
        t.status = TorrentStatus::Downloading;
        t.downloaded = 50;
    });
    const std::uint64_t before = unix_now();
    next_pass();
    const std::uint64_t after = unix_now();
    ASSERT_EQ(events().size(), 1u);
    EXPECT_EQ(events()[0].a, "torrent-completed");
    EXPECT_EQ(events()[0].b, "\"Finished \\\"One\\\"\"");
    ASSERT_EQ(notifications().size(), 1u);
    EXPECT_EQ(notifications()[0].a, "Download complete");
    EXPECT_EQ(notifications()[0].b, "Finished \"One\"");
    for (auto id : {finished, restored}) {
        with_entry(id, [&](TorrentEntry& e) {
            EXPECT_TRUE(e.completion_seen);
            ASSERT_TRUE(e.completed_on);
            EXPECT_GE(*e.completed_on, before);
            EXPECT_LE(*e.completed_on, after);
        });
    }
    with_entry(downloading, [](TorrentEntry& e) { EXPECT_FALSE(e.completion_seen || e.completed_on); });

    // Seeding on, leaving seeding and coming back: never announced again.
    next_pass();
    with_torrent(finished, [](Torrent& t) { t.status = TorrentStatus::Downloading; });
    next_pass();
    with_torrent(finished, [](Torrent& t) { t.status = TorrentStatus::Seeding; });
    next_pass();
    EXPECT_EQ(events().size(), 1u);
    EXPECT_EQ(notifications().size(), 1u);
}

// The completion time is the torrent's, not the restart's: a restored torrent that its check finds
// complete keeps the saved time, or shows none when the file did not keep one; one that completes
// by downloading in this run gets this run's time. The next save writes what the details show.
TEST_F(DriverTest, CompletionTimeSurvivesARestart) {
    struct Case {
        std::string name;
        std::string saved_time;  // the record's "completed_on" text; empty: a file without the key
        std::uint64_t downloaded;
        bool now;  // expects this run's time
        std::optional<std::uint64_t> expected;
    };
    const std::vector<Case> cases = {
        {"kept", R"(,"completed_on":1700000500)", 0, false, 1700000500},
        {"old-file", "", 0, false, std::nullopt},
        {"saved-incomplete", R"(,"completed_on":null)", 0, false, std::nullopt},
        {"finished-now", "", 100, true, std::nullopt},
        {"kept-then-downloaded", R"(,"completed_on":1700000500)", 100, false, 1700000500},
    };
    std::vector<std::pair<std::string, std::string>> records;
    for (const Case& c : cases) records.emplace_back(c.name, c.saved_time);
    start_seeding_from_session(records);
    ASSERT_EQ(ids().size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        with_torrent(ids()[i], [&](Torrent& t) {
            t.downloaded = cases[i].downloaded;
        });
    }
    const std::uint64_t before = unix_now();
    next_pass();
    const std::uint64_t after = unix_now();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const auto shown = commands::get_details(state(), ids()[i]).value().completed_on;
        if (c.now) {
            ASSERT_TRUE(shown) << c.name;
            EXPECT_GE(*shown, before) << c.name;
            EXPECT_LE(*shown, after) << c.name;
        } else {
            EXPECT_EQ(shown, c.expected) << c.name;
        }
        with_entry(ids()[i], [&](TorrentEntry& e) { EXPECT_TRUE(e.completion_seen) << c.name; });
    }

    save_session(state());
    const auto saved = parse_session(test::read_text(config() / "session.json")).value();
    ASSERT_EQ(saved.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(saved[i].completed_on, commands::get_details(state(), ids()[i]).value().completed_on)
            << cases[i].name;
    }
}

TEST_F(DriverTest, AnnouncementFailuresAreReportedAndTheSettingIsObeyed) {
    start_driver();
    desktop.locked([&] {
        desktop.emit_error = "no window";
        desktop.notify_error = "no notification service";
    });
    const auto a = paused_magnet("fail-a");
    with_torrent(a, [](Torrent& t) {
        t.name = "A";
        t.status = TorrentStatus::Seeding;
        t.downloaded = 1;
    });
    testing::internal::CaptureStderr();
    next_pass();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "emit: no window\nnotification failed: no notification service\n");
    EXPECT_EQ(notifications().size(), 1u);  // tried even though the event failed
    desktop.locked([&] {
        desktop.emit_error.reset();
        desktop.notify_error.reset();
    });

    set([](Settings& s) { s.notify_on_complete = false; });
    const auto b = paused_magnet("quiet-b");
    with_torrent(b, [](Torrent& t) {
        t.name = "B";
        t.status = TorrentStatus::Seeding;
        t.downloaded = 1;
    });
    next_pass();
    EXPECT_EQ(events().size(), 2u);
    EXPECT_EQ(events()[1].b, "\"B\"");
    EXPECT_EQ(notifications().size(), 1u);
}

TEST_F(DriverTest, RatioLimitPausesSeedingTorrents) {
    set([](Settings& s) { s.ratio_limit = 2; });
    start_driver();
    auto seeding = [](std::uint64_t verified, std::uint64_t uploaded) {
        return [=](Torrent& t) {
            t.status = TorrentStatus::Seeding;
            t.verified = verified;
            t.uploaded = uploaded;
        };
    };
    const auto at_limit = paused_magnet("ratio-at");
    const auto below = paused_magnet("ratio-below");
    const auto nothing_verified = paused_magnet("ratio-none");
    const auto downloading = paused_magnet("ratio-downloading");
    with_torrent(at_limit, seeding(100 * DRIVER_MIB, 200 * DRIVER_MIB));
    with_torrent(below, seeding(100 * DRIVER_MIB, 200 * DRIVER_MIB - 1));
    with_torrent(nothing_verified, seeding(0, 1000 * DRIVER_MIB));
    with_torrent(downloading, [](Torrent& t) {
        t.status = TorrentStatus::Downloading;
        t.verified = 1;
        t.uploaded = 100;
    });
    next_pass();
    EXPECT_EQ(status(at_limit), TorrentStatus::Paused);
    EXPECT_EQ(status(below), TorrentStatus::Seeding);
    EXPECT_EQ(status(nothing_verified), TorrentStatus::Seeding);
    EXPECT_EQ(status(downloading), TorrentStatus::Downloading);
    with_entry(at_limit, [](TorrentEntry& e) { EXPECT_TRUE(e.completion_seen); });

    // Resumed by the user while the ratio still holds: paused again on the next pass.
    with_torrent(at_limit, [](Torrent& t) { t.status = TorrentStatus::Seeding; });
    next_pass();
    EXPECT_EQ(status(at_limit), TorrentStatus::Paused);

    // A limit of 0 never pauses.
    set([](Settings& s) { s.ratio_limit = 0; });
    with_torrent(at_limit, [](Torrent& t) { t.status = TorrentStatus::Seeding; });
    next_pass();
    EXPECT_EQ(status(at_limit), TorrentStatus::Seeding);

    // A lower limit, with no torrent changed since the last pass, applies at the next one.
    next_pass();
    set([](Settings& s) { s.ratio_limit = 1; });
    next_pass();
    EXPECT_EQ(status(below), TorrentStatus::Paused);
}

// The limit counts the upload of earlier runs, as the session file kept it, with this run's.
TEST_F(DriverTest, RatioLimitCountsTheUploadOfEarlierRuns) {
    set([](Settings& s) { s.ratio_limit = 2; });
    struct Case {
        std::string name;
        std::string saved_upload;  // the record's "uploaded" text; empty: a file without the key
        std::uint64_t this_run;
        TorrentStatus::Kind expected;
    };
    const std::vector<Case> cases = {
        {"saved-at-limit", R"(,"uploaded":200)", 0, TorrentStatus::Paused},
        {"saved-and-this-run", R"(,"uploaded":150)", 50, TorrentStatus::Paused},
        {"saved-below", R"(,"uploaded":150)", 49, TorrentStatus::Seeding},
        {"old-file", "", 199, TorrentStatus::Seeding},
    };
    std::vector<std::pair<std::string, std::string>> records;
    for (const Case& c : cases) records.emplace_back(c.name, c.saved_upload);
    start_seeding_from_session(records);
    ASSERT_EQ(ids().size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        with_torrent(ids()[i], [&](Torrent& t) {
            t.verified = 100;
            t.uploaded = cases[i].this_run;
        });
    }
    next_pass();
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(status(ids()[i]), cases[i].expected) << cases[i].name;
}

TEST_F(DriverTest, FreeSlotsGoToQueuedTorrentsInListOrder) {
    set([](Settings& s) { s.max_active_downloads = 2; });
    start_driver();
    const auto a = paused_magnet("slot-a");
    const auto b = paused_magnet("slot-b");
    for (auto id : {a, b}) with_torrent(id, [](Torrent& t) { t.status = TorrentStatus::Downloading; });
    std::vector<std::uint64_t> waiting;
    for (const char* name : {"slot-c", "slot-d", "slot-e"}) {
        waiting.push_back(
            insert_torrent(state(), test::magnet_handle(engine_, magnet_for(name), downloads()), magnet_for(name), "", 0, true)
                .value());
    }
    const auto c = waiting[0], d = waiting[1], e = waiting[2];
    for (auto id : waiting) EXPECT_TRUE(queued(id));

    next_pass();  // two active of two: nobody starts
    for (auto id : waiting) EXPECT_TRUE(queued(id));

    with_torrent(a, [](Torrent& t) { t.status = TorrentStatus::Seeding; });
    next_pass();
    EXPECT_FALSE(queued(c));
    EXPECT_EQ(status(c), TorrentStatus::FetchingMetadata);  // started, and fetching holds a slot
    EXPECT_TRUE(queued(d));
    EXPECT_TRUE(queued(e));

    with_torrent(b, [](Torrent& t) { t.status = TorrentStatus::failed("disk write failed: x"); });
    next_pass();
    EXPECT_FALSE(queued(d));
    EXPECT_TRUE(queued(e));

    // A queued torrent that is paused leaves the queue for good.
    pause_by_ids(state(), {e});
    set([](Settings& s) { s.max_active_downloads = 0; });
    next_pass();
    EXPECT_FALSE(queued(e));
    EXPECT_EQ(status(e), TorrentStatus::Paused);

    const auto f = paused_magnet("slot-f");
    with_entry(f, [](TorrentEntry& entry) { entry.queued = true; });
    next_pass();  // no limit: every queued entry starts
    EXPECT_FALSE(queued(f));
    EXPECT_EQ(status(f), TorrentStatus::FetchingMetadata);
}

// A torrent whose data turns out whole never waits for a download slot: queued while the one
// slot is taken, it is checked meanwhile and seeds. True downloads wait, and the slot that comes
// free goes to the first of them.
TEST_F(DriverTest, QueuedTorrentsAreCheckedAndOnlyDownloadsWaitForASlot) {
    set([](Settings& s) { s.max_active_downloads = 1; });
    start_driver();
    const auto holder = paused_magnet("slot-holder");
    with_torrent(holder, [](Torrent& t) { t.status = TorrentStatus::Downloading; });
    struct Case {
        std::string name;
        std::optional<std::size_t> on_disk;  // payload bytes written; none: a magnet link
        bool seeds;
    };
    const std::vector<Case> cases = {
        {"whole-on-disk", 100, true},
        {"partly-on-disk", 40, false},
        {"nothing-on-disk", 0, false},
        {"magnet-waiting", std::nullopt, false},
    };
    std::vector<std::uint64_t> added;
    for (const Case& c : cases) {
        TorrentHandle h;
        std::optional<std::string> magnet;
        if (c.on_disk) {
            const test::TorrentBuilder b = test::TorrentBuilder().name(c.name).piece_length(16).length(100);
            if (*c.on_disk > 0) test::write_text(downloads() / c.name, b.payload().substr(0, *c.on_disk));
            h = add_torrent_from_metainfo(engine_, test::metainfo_of(b), downloads());
        } else {
            magnet = magnet_for(c.name);
            h = test::magnet_handle(engine_, *magnet, downloads());
        }
        added.push_back(insert_torrent(state(), std::move(h), magnet, "", 0, true).value());
        EXPECT_TRUE(queued(added.back())) << c.name;
    }
    const auto checks_done = [&] {
        bool done = true;
        for (std::size_t i = 0; i < cases.size(); ++i) {
            if (!cases[i].on_disk) continue;
            with_torrent(added[i], [&](Torrent& t) { done = done && t.checked && !t.check_only; });
        }
        return done;
    };
    ASSERT_TRUE(test::wait_until(checks_done));
    next_pass();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(queued(added[i]), !cases[i].seeds) << cases[i].name;
        if (cases[i].seeds) {
            EXPECT_TRUE(test::wait_until([&] { return status(added[i]) == TorrentStatus::Seeding; })) << cases[i].name;
        } else {
            EXPECT_EQ(status(added[i]), TorrentStatus::Paused) << cases[i].name;
        }
    }

    with_torrent(holder, [](Torrent& t) { t.status = TorrentStatus::Seeding; });
    next_pass();
    EXPECT_FALSE(queued(added[1]));
    EXPECT_EQ(status(added[1]), TorrentStatus::Downloading);  // checked already: straight to downloading
    EXPECT_TRUE(queued(added[2]));
    EXPECT_TRUE(queued(added[3]));
}

// With the one download slot taken at start, a torrent that held data waits in the queue and is
// checked there; its check finds its save folder gone, and it leaves the queue showing that error
// rather than a free slot starting it afresh into a new folder.
TEST_F(DriverTest, AQueuedTorrentWhoseSaveFolderIsGoneLeavesTheQueueWithItsError) {
    set([](Settings& s) { s.max_active_downloads = 1; });
    // An empty file: a start makes the folder for it.
    const test::TorrentBuilder b =
        test::TorrentBuilder().name("unplugged").piece_length(16).file({"empty"}, 0).file({"data"}, 40);
    const std::string hex = info_hash_hex(test::metainfo_of(b).info_hash);
    test::write_text(config() / "torrents" / (hex + ".torrent"), b.torrent_bytes());
    const auto folder = downloads() / "unplugged-drive";
    const std::vector<Saved> records = {
        {"", magnet_for("slot-holder"), downloads().string(), false, "", 1, {}, false},
        {hex, std::nullopt, folder.string(), true, "", 1, {}, true, 1700000000},
    };
    test::write_text(config() / "session.json", session_file_text(records));
    start_driver();
    ASSERT_EQ(ids(), (std::vector<std::uint64_t>{1, 2}));
    ASSERT_TRUE(test::wait_until([&] { return status(2) == TorrentStatus::Error; }));
    with_torrent(1, [](Torrent& t) { t.status = TorrentStatus::Seeding; });  // the slot is free
    next_pass();
    next_pass();
    EXPECT_FALSE(queued(2));
    const TorrentSummary row = commands::get_state(state()).torrents.at(1);
    EXPECT_EQ(row.status, "error");
    EXPECT_EQ(row.error, "The save folder " + folder.string() +
                             " is missing: reconnect its drive, or Resume to download the torrent again");
    EXPECT_FALSE(std::filesystem::exists(folder));
}

// A restart with one download slot: every finished torrent seeds after its check, whatever its
// place in the list; of the two unfinished ones, one takes the slot and the other waits.
TEST_F(DriverTest, ARestartWithOneSlotSeedsEveryFinishedTorrent) {
    restore_session(state());
    set([](Settings& s) { s.max_active_downloads = 0; });
    const std::vector<std::pair<std::string, bool>> torrents = {
        {"restart-finished-1", true},
        {"restart-unfinished-1", false},
        {"restart-finished-2", true},
        {"restart-unfinished-2", false},
    };
    for (const auto& [name, finished] : torrents) {
        const test::TorrentBuilder b = test::TorrentBuilder().name(name).piece_length(16).length(100);
        if (finished) test::write_text(downloads() / name, b.payload());
        ASSERT_TRUE(add_to_state(state(), add_torrent_from_metainfo(engine_, test::metainfo_of(b), downloads()),
                                 std::nullopt, {}, "", true));
    }
    Settings s = test_settings();
    s.max_active_downloads = 1;
    start_core(s);
    start_driver();
    ASSERT_EQ(ids(), (std::vector<std::uint64_t>{1, 2, 3, 4}));
    const auto settled = [&] {
        return status(1) == TorrentStatus::Seeding && status(3) == TorrentStatus::Seeding &&
               (status(2) == TorrentStatus::Downloading || status(4) == TorrentStatus::Downloading);
    };
    ASSERT_TRUE(test::wait_until([&] { return desktop.next_pass() && settled(); }));
    next_pass();
    EXPECT_FALSE(queued(1) || queued(3));
    const std::uint64_t downloading = status(2) == TorrentStatus::Downloading ? 2 : 4;
    const std::uint64_t waiting = downloading == 2 ? 4 : 2;
    EXPECT_FALSE(queued(downloading));
    EXPECT_TRUE(queued(waiting));
    EXPECT_EQ(status(waiting), TorrentStatus::Paused);
}

}  // namespace
}  // namespace qf

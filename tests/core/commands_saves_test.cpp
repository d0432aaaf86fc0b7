// The saves that commands ask for: none holds the commands behind it while the disk waits, the
// list ends on disk as it was last, a quit's save waits for all of them, and a torrent found
// complete is saved with its completion time whatever comes next.
#include <atomic>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "core/platform.hpp"
#include "core/session.hpp"
#include "tests/core/commands_support.hpp"

namespace qf {
namespace {

using test::Answers;
using test::CommandsTest;
using test::json_text;
using test::metainfo_of;
using test::TorrentBuilder;
using test::write_text;

class SavesTest : public CommandsTest {
  protected:
    std::uint64_t add(const TorrentBuilder& b, bool paused) {
        const auto file = folder_.path() / "sources" / (metainfo_of(b).name + ".torrent");
        write_text(file, b.torrent_bytes());
        return std::stoull(ok("add_torrent", R"({"req":{"source":)" + json_text(file.string()) +
                                                 R"(,"save_path":)" + json_text(downloads().string()) +
                                                 R"(,"skip_files":[],"paused":)" +
                                                 (paused ? "true" : "false") + R"(,"category":""}})"));
    }
    std::vector<Saved> saved() {
        EXPECT_TRUE(test::saves_settled(state()));
        return parse_session(test::read_text(config() / "session.json")).value();
    }
};

// A thread that runs jobs one after another, as the shell's command thread runs the page's calls.
// Whatever the test found, the disk is let go before the thread is joined.
class CommandLine {
  public:
    CommandLine(test::SlowFile& disk, std::vector<std::function<void()>> calls)
        : disk_(disk), thread_([calls = std::move(calls)] {
              for (const auto& c : calls) c();
          }) {}
    ~CommandLine() {
        disk_.release();
        thread_.join();
    }

  private:
    test::SlowFile& disk_;
    std::thread thread_;
};

TEST_F(SavesTest, ASaveThatWaitsForTheDiskHoldsNoCommandAndTheQuitWaitsForTheLatest) {
    const auto first = add(TorrentBuilder().name("first").length(64), true);
    const auto second = add(TorrentBuilder().name("second").length(64), true);
    const auto third = add(TorrentBuilder().name("third").length(64), true);
    ok("resume", R"({"ids":[1]})");
    ASSERT_TRUE(test::saves_settled(state()));

    test::SlowFile disk(config() / "session.json.tmp");
    testing::internal::CaptureStderr();
    auto paused = std::make_shared<Answers>();
    auto listed = std::make_shared<Answers>();
    auto categorised = std::make_shared<Answers>();
    auto removed = std::make_shared<Answers>();
    auto call = [&](std::string_view name, std::string args, const std::shared_ptr<Answers>& to) {
        return [this, name, args, to] { invoke_handler(app, name, args, to->channel(to)); };
    };
    std::atomic<bool> quit_saved{false};
    std::optional<std::thread> quit;
    {
        const CommandLine commands(disk,
                                   {call("pause", R"({"ids":[1]})", paused), call("get_state", "{}", listed),
                                    call("set_category", R"({"ids":[2],"category":"later"})", categorised),
                                    call("remove", R"({"ids":[3],"deleteFiles":false})", removed)});
        ASSERT_TRUE(disk.wait_for_writer());  // the pause's save waits in its write
        for (const auto& answers : {paused, listed, categorised, removed}) {
            ASSERT_TRUE(answers->wait());
            EXPECT_TRUE(answers->replies.front().ok) << answers->replies.front().json;
        }
        const json::Value answer = json::parse(listed->replies.front().json).value();
        EXPECT_EQ(*answer.find("torrents")->get_if<json::Array>()->at(0).find("status"),
                  json::Value("paused"));
        EXPECT_EQ(ids(), (std::vector<std::uint64_t>{first, second}));
        // The saves asked for meanwhile are not done, and a wait with a deadline says so.
        EXPECT_FALSE(
            wait_for_session_saves(state(), SaveQueue::Clock::now() + std::chrono::milliseconds(200)));

        // A quit saves as the tray's "Quit" does: it waits for the one under way, then for its own.
        const SaveQueue::Ticket asked_before = state().session_saves.requested();
        quit.emplace([&] {
            save_session(state());
            quit_saved = true;
        });
        // Once it has asked for its save, it waits while the disk holds the one under way.
        EXPECT_TRUE(test::wait_until([&] { return state().session_saves.requested() > asked_before; }));
        EXPECT_FALSE(
            wait_for_session_saves(state(), SaveQueue::Clock::now() + std::chrono::milliseconds(200)));
        EXPECT_FALSE(quit_saved) << "the quit returned before its save was on disk";
    }  // the disk answers: the stalled write goes through, and its fsync fails
    quit->join();
    ASSERT_TRUE(quit_saved);
    const auto list = parse_session(test::read_text(config() / "session.json")).value();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_TRUE(list[0].paused);
    EXPECT_EQ(list[1].category, "later");
    EXPECT_EQ(state().session_file.lock()->failure, std::nullopt);  // the last save wrote it all
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "could not save session: Invalid argument (os error 22)\n");
    (void)third;
}

// A torrent found complete keeps the time it was found, though nothing has looked at it since
// (no driver runs here): a pause at once saves it with its completion time.
TEST_F(SavesTest, ATorrentFoundCompleteIsSavedWithItsCompletionTime) {
    struct Case {
        const char* name;
        bool missing_second_file;  // complete only once that file is switched off
    };
    for (const Case c : {Case{"checked-complete", false}, Case{"rest-switched-off", true}}) {
        SCOPED_TRACE(c.name);
        ok("remove", R"({"ids":[1,2,3,4,5,6],"deleteFiles":false})");
        const TorrentBuilder b =
            TorrentBuilder().name(c.name).piece_length(16).file({"a"}, 32).file({"b"}, 32);
        const std::string payload = b.payload();
        write_text(downloads() / c.name / "a", payload.substr(0, 32));
        if (!c.missing_second_file) write_text(downloads() / c.name / "b", payload.substr(32));
        const std::uint64_t before = unix_now();
        const auto id = add(b, false);
        const auto found = c.missing_second_file ? TorrentStatus::Downloading : TorrentStatus::Seeding;
        ASSERT_TRUE(test::wait_until([&] { return status(id) == found; }));
        if (c.missing_second_file)
            ok("set_file_wanted", R"({"id":)" + std::to_string(id) + R"(,"indexes":[1],"wanted":false})");
        ok("pause", R"({"ids":[)" + std::to_string(id) + "]}");
        const std::uint64_t after = unix_now();

        const auto list = saved();
        ASSERT_EQ(list.size(), 1u);
        ASSERT_TRUE(list[0].completed_on.has_value());
        EXPECT_GE(*list[0].completed_on, before);
        EXPECT_LE(*list[0].completed_on, after);
        const json::Value d = ok_value("get_details", R"({"id":)" + std::to_string(id) + "}");
        EXPECT_EQ(*d.find("completed_on"), json::Value(*list[0].completed_on));
    }
}

}  // namespace
}  // namespace qf

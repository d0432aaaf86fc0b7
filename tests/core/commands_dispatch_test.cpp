// The dispatcher: exact names, argument decoding before anything runs, one answer per call.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "tests/core/commands_support.hpp"
#include "tests/support/engine_support.hpp"

namespace qf {
namespace {

using test::CommandsTest;
using test::magnet_for;
using test::read_text;

// Adds no members of its own; the app, state, folders and call helpers all come from CommandsTest.
class DispatchTest : public CommandsTest {};

// Near-miss spellings must make invoke_handler return false without ever running the reply,
// pausing anything or saving; then each name of the table must be accepted.
TEST_F(DispatchTest, NamesMatchExactlyAndOthersAreDeclinedUntouched) {
    // A started torrent with id 1 is needed so that a wrongly accepted pause would show up as a
    // change of status.
    const auto id = paused_magnet("names");
    start(id);
    // With the file gone, any save that a declined call set off would bring it back, which the
    // last check would catch.
    std::filesystem::remove(config() / "session.json");
    // The list covers case, a leading or trailing space, a truncated name, a trailing newline and
    // the empty name. The last entry is built with an explicit length of 6, so it is "pause"
    // followed by one NUL byte; a comparison that stops at the NUL would wrongly take it as
    // "pause".
    for (std::string_view name :
         {std::string_view("Pause"), std::string_view("pause "), std::string_view(" pause"),
          std::string_view("PAUSE"), std::string_view("paus"), std::string_view("pause\n"),
          std::string_view(""), std::string_view("pause\0", 6)}) {
        bool answered = false;
        // The arguments name id 1, the started torrent, so a name taken as "pause" by mistake
        // would pause it.
        EXPECT_FALSE(invoke_handler(app, name, R"({"ids":[1]})", [&](Reply) { answered = true; })) << name;
        // A declined name gets no reply at all, not even an error.
        EXPECT_FALSE(answered) << name;
    }
    // Compared with not-equal because the started torrent may be in any status other than Paused.
    EXPECT_NE(status(id), TorrentStatus::Paused);
    // Pending saves are let settle first, so a save still in flight cannot be missed by the file
    // check that follows.
    ASSERT_TRUE(test::saves_settled(state()));
    EXPECT_FALSE(std::filesystem::exists(config() / "session.json"));

    // Every name of the table is taken.
    for (std::string_view name :
         {"get_state", "get_details", "inspect_source", "add_torrent", "pause", "resume", "remove",
          "set_file_wanted", "set_category", "open_location", "get_settings", "save_settings",
          "set_alt_speed", "take_pending_sources", "remote_status", "remote_pair_start", "remote_pair_stop",
          "remote_unpair"}) {
        // Each name gets "{}", so commands that need keys answer with an argument error; that
        // error still shows the name reached its handler.
        call(name, "{}");
    }
}

// Each command's arguments: the first key that is missing or cannot be decoded ends the call with
// a text naming the command and the key.
TEST_F(DispatchTest, ArgumentDecodingErrors) {
    // One decoding case: the command, the raw argument text, and the exact error text expected
    // back.
    struct Case {
        std::string_view name;
        std::string_view args;
        std::string_view error;
    };
    // Worked cases: 18446744073709551616 is 2^64, one past the u64 maximum, so it is read as a
    // floating point number and reported as `1.8446744073709552e+19`. Keys are case-sensitive, so
    // both `delete_files` and `deletefiles` leave `deleteFiles` missing. 70000 is above the u16
    // maximum of 65535 for `listen_port`. An array of four values for `req` is read positionally
    // and falls one short of the five fields. A repeated field inside `settings` is an error,
    // unlike a repeated top-level key.
    const std::vector<Case> cases = {
        {"get_details", R"({})", "invalid arguments for command `get_details`: missing key `id`"},
        {"get_details", R"({"id":-1})",
         "invalid arguments for command `get_details`: key `id`: invalid value: integer `-1`, expected u64"},
        {"get_details", R"({"id":1.5})",
         "invalid arguments for command `get_details`: key `id`: invalid type: floating point `1.5`, "
         "expected u64"},
        {"get_details", R"({"id":"1"})",
         "invalid arguments for command `get_details`: key `id`: invalid type: string \"1\", expected u64"},
        {"get_details", R"({"id":18446744073709551616})",
         "invalid arguments for command `get_details`: key `id`: invalid type: floating point "
         "`1.8446744073709552e+19`, expected u64"},
        {"inspect_source", R"({"src":"x"})",
         "invalid arguments for command `inspect_source`: missing key `source`"},
        {"inspect_source", R"({"source":null})",
         "invalid arguments for command `inspect_source`: key `source`: invalid type: null, expected a "
         "string"},
        {"add_torrent", R"({})", "invalid arguments for command `add_torrent`: missing key `req`"},
        {"add_torrent", R"({"req":{"source":"a","save_path":"/tmp","skip_files":[],"paused":false}})",
         "invalid arguments for command `add_torrent`: key `req`: missing field `category`"},
        {"add_torrent",
         R"({"req":{"source":"a","save_path":"/tmp","skip_files":[-1],"paused":false,"category":""}})",
         "invalid arguments for command `add_torrent`: key `req`: invalid value: integer `-1`, expected u64"},
        {"add_torrent", R"({"req":["a","/tmp",[],false]})",
         "invalid arguments for command `add_torrent`: key `req`: invalid length 4, expected struct "
         "AddRequest with 5 "
         "elements"},
        {"add_torrent", R"({"req":"magnet:?xt=urn:btih:0"})",
         "invalid arguments for command `add_torrent`: key `req`: invalid type: string "
         "\"magnet:?xt=urn:btih:0\", "
         "expected struct AddRequest"},
        {"pause", R"({})", "invalid arguments for command `pause`: missing key `ids`"},
        {"pause", R"({"ids":[1,-1]})",
         "invalid arguments for command `pause`: key `ids`: invalid value: integer `-1`, expected u64"},
        {"pause", R"({"ids":[1.5]})",
         "invalid arguments for command `pause`: key `ids`: invalid type: floating point `1.5`, expected "
         "u64"},
        {"pause", R"({"ids":1})",
         "invalid arguments for command `pause`: key `ids`: invalid type: integer `1`, expected a sequence"},
        {"resume", R"({"id":[1]})", "invalid arguments for command `resume`: missing key `ids`"},
        {"resume", R"({"ids":[-1]})",
         "invalid arguments for command `resume`: key `ids`: invalid value: integer `-1`, expected u64"},
        {"remove", R"({"ids":[1],"delete_files":true})",
         "invalid arguments for command `remove`: missing key `deleteFiles`"},
        {"remove", R"({"ids":[1],"deletefiles":true})",
         "invalid arguments for command `remove`: missing key `deleteFiles`"},
        {"remove", R"({"deleteFiles":true})", "invalid arguments for command `remove`: missing key `ids`"},
        {"remove", R"({"ids":[1],"deleteFiles":1})",
         "invalid arguments for command `remove`: key `deleteFiles`: invalid type: integer `1`, expected a "
         "boolean"},
        {"set_file_wanted", R"({"indexes":[0],"wanted":true})",
         "invalid arguments for command `set_file_wanted`: missing key `id`"},
        {"set_file_wanted", R"({"id":1,"wanted":true})",
         "invalid arguments for command `set_file_wanted`: missing key `indexes`"},
        {"set_file_wanted", R"({"id":1,"indexes":[0]})",
         "invalid arguments for command `set_file_wanted`: missing key `wanted`"},
        {"set_file_wanted", R"({"id":1,"indexes":[0.5],"wanted":true})",
         "invalid arguments for command `set_file_wanted`: key `indexes`: invalid type: floating point "
         "`0.5`, expected "
         "u64"},
        {"set_category", R"({"ids":[1]})",
         "invalid arguments for command `set_category`: missing key `category`"},
        {"set_category", R"({"ids":[1],"category":["a"]})",
         "invalid arguments for command `set_category`: key `category`: invalid type: sequence, expected a "
         "string"},
        {"open_location", R"({"id":-5})",
         "invalid arguments for command `open_location`: key `id`: invalid value: integer `-5`, expected "
         "u64"},
        {"save_settings", R"({})", "invalid arguments for command `save_settings`: missing key `settings`"},
        {"save_settings", R"({"settings":{"download_dir":"/d","dl_limit":1.5}})",
         "invalid arguments for command `save_settings`: key `settings`: invalid type: floating point `1.5`, "
         "expected "
         "u64"},
        {"save_settings", R"({"settings":{"download_dir":"/d","ul_limit":-2}})",
         "invalid arguments for command `save_settings`: key `settings`: invalid value: integer `-2`, "
         "expected u64"},
        {"save_settings", R"({"settings":{"download_dir":"/d","listen_port":70000}})",
         "invalid arguments for command `save_settings`: key `settings`: invalid value: integer `70000`, "
         "expected "
         "u16"},
        {"save_settings", R"({"settings":{"alt_enabled":true,"alt_enabled":false}})",
         "invalid arguments for command `save_settings`: key `settings`: duplicate field `alt_enabled`"},
        {"save_settings", R"({"settings":"x"})",
         "invalid arguments for command `save_settings`: key `settings`: invalid type: string \"x\", "
         "expected "
         "struct Settings"},
        {"set_alt_speed", R"({})", "invalid arguments for command `set_alt_speed`: missing key `enabled`"},
        {"set_alt_speed", R"({"enabled":"true"})",
         "invalid arguments for command `set_alt_speed`: key `enabled`: invalid type: string \"true\", "
         "expected a "
         "boolean"},
        {"remote_unpair", R"({})", "invalid arguments for command `remote_unpair`: missing key `key`"},
        {"get_state", R"([1])",
         "invalid arguments for command `get_state`: the arguments are not a JSON object"},
        {"pause", R"({"ids":[1]} x)",
         "invalid arguments for command `pause`: trailing characters at line 1 column 13"},
    };
    // The torrent is started so that a pause or removal that ran despite a bad argument would be
    // visible.
    const auto id = paused_magnet("decoding");
    start(id);
    // A snapshot to compare against once every case has run, since several cases target
    // save_settings and set_alt_speed.
    const Settings before = settings_snapshot(state());
    // Removed so that any save triggered by a failing case would bring the file back.
    std::filesystem::remove(config() / "session.json");
    // Each error text must match exactly; on failure the name and arguments are printed to show
    // which case broke.
    for (const auto& c : cases) EXPECT_EQ(error(c.name, c.args), c.error) << c.name << " " << c.args;
    // Nothing ran: not the pause, the removal, the settings or a save.
    EXPECT_EQ(ids(), std::vector<std::uint64_t>{id});
    EXPECT_NE(status(id), TorrentStatus::Paused);
    // Neither save_settings nor set_alt_speed changed the settings in force.
    EXPECT_EQ(settings_snapshot(state()), before);
    // Saves are let settle before the two file checks, so a save still in flight cannot be missed.
    ASSERT_TRUE(test::saves_settled(state()));
    EXPECT_FALSE(std::filesystem::exists(config() / "session.json"));
    // No settings file was written either, so no refused save_settings reached the disk.
    EXPECT_FALSE(std::filesystem::exists(config() / "settings.json"));
}

// Unused keys, even ones of the wrong type or deeply nested, must not cause an error or change the
// result.
TEST_F(DispatchTest, KeysACommandDoesNotUseAreIgnored) {
    const auto id = paused_magnet("extra");
    // The first 13 characters are exactly `{"torrents":[`, so the reply is the state despite the
    // stray `id` and the string-typed `ids`.
    EXPECT_EQ(ok("get_state", R"({"id":5,"ids":"x"})").substr(0, 13), R"({"torrents":[)");
    // Empty argument text is treated the same as an empty object.
    EXPECT_EQ(ok("get_state", ""), ok("get_state", "{}"));
    // `id` holds a string here, but set_category does not read `id`, so it passes; the category is
    // trimmed from " films " to "films".
    EXPECT_EQ(ok("set_category", R"({"category":" films ","ids":[1],"id":"x","extra":{"deep":[[]]}})"),
              "null");
    with_entry(id, [](TorrentEntry& e) { EXPECT_EQ(e.category, "films"); });
    // A repeated key counts with its last value, as the page's own JSON reading would have it.
    EXPECT_EQ(ok("set_category", R"({"ids":[1],"category":"a","category":"b"})"), "null");
    // With `category` given twice, the second value, "b", is the one applied.
    with_entry(id, [](TorrentEntry& e) { EXPECT_EQ(e.category, "b"); });
}

// Replies must carry no spaces or line breaks between tokens, and fields must appear in a fixed
// order.
TEST_F(DispatchTest, AnswersAreCompactJson) {
    paused_magnet("compact one");
    const std::string state_json = ok("get_state");
    // rfind with a start position of 0 acts as a starts-with check on the state reply.
    EXPECT_EQ(state_json.rfind(R"({"torrents":[{"id":1,"name":"compact one",)", 0), 0u) << state_json;
    // The scan stops where the torrent's name begins, because the name "compact one" itself
    // contains a space.
    for (char c : std::string_view(state_json).substr(0, state_json.find("compact one"))) EXPECT_NE(c, ' ');
    EXPECT_EQ(state_json.find('\n'), std::string::npos);
    // The whole default record is compared as text, so field order and number form are checked
    // too; ratio_limit is written as 0.0, not 0.
    EXPECT_EQ(
        ok("get_settings"),
        R"({"download_dir":"/home/user/Downloads","dl_limit":0,"ul_limit":0,"alt_dl_limit":512,)"
        R"("alt_ul_limit":64,"alt_enabled":false,"listen_port":6881,"max_connections":40,"ratio_limit":0.0,)"
        R"("max_active_downloads":0,"notify_on_complete":true,"close_to_tray":true,"start_paused":false,)"
        R"("remote_enabled":false,"remote_ask":false,"remote_roots":[],)"
        R"("remote_relay":"wss://relay.invalid/quillfern-relay"})");
    // An unknown id gives the error as a JSON-quoted string in the reply's json field.
    EXPECT_EQ(call("get_details", R"({"id":99})").json, R"("torrent not found")");
}

// Inline commands answer before the dispatcher returns, on the calling thread.
TEST_F(DispatchTest, InlineCommandsAnswerOnTheCallingThread) {
    // Records which thread ran the reply and how often, to be checked once invoke_handler has
    // returned.
    std::thread::id replied_on;
    int replies = 0;
    EXPECT_TRUE(invoke_handler(app, "get_state", "{}", [&](Reply) {
        replied_on = std::this_thread::get_id();
        ++replies;
    }));
    // Exactly one reply had already arrived by the time invoke_handler returned.
    EXPECT_EQ(replies, 1);
    EXPECT_EQ(replied_on, std::this_thread::get_id());
}

// Task commands run apart from the caller, each call its own task; every call is answered once.
TEST_F(DispatchTest, TaskCommandsRunConcurrentlyAndAnswerOnce) {
    // The two paused magnets get ids 1 and 2, which the resume arguments below name.
    const auto a = paused_magnet("task-a");
    const auto b = paused_magnet("task-b");
    std::vector<std::shared_ptr<test::Answers>> calls;
    // Eight resumes: odd values of i name both ids and even ones name only id 2, so the same
    // torrent is resumed by several calls at once.
    for (int i = 0; i < 8; ++i) {
        auto answers = std::make_shared<test::Answers>();
        const std::string args = i % 2 ? R"({"ids":[1,2]})" : R"({"ids":[2]})";
        // invoke_handler returns true as soon as the call is accepted; each Answers is kept so it
        // can be waited on after all eight calls have gone out.
        ASSERT_TRUE(invoke_handler(app, "resume", args, answers->channel(answers)));
        calls.push_back(answers);
    }
    // Meanwhile an inline command is answered at once.
    EXPECT_TRUE(call("get_state").ok);
    for (auto& c : calls) {
        // Each resume gets exactly one reply and answers null, however many other calls named the
        // same id.
        ASSERT_TRUE(c->wait());
        EXPECT_EQ(c->count(), 1u);
        EXPECT_TRUE(c->replies[0].ok);
        EXPECT_EQ(c->replies[0].json, "null");
    }
    // Resumed magnets have no metadata yet, so they move to FetchingMetadata rather than
    // Downloading.
    EXPECT_EQ(status(a), TorrentStatus::FetchingMetadata);
    EXPECT_EQ(status(b), TorrentStatus::FetchingMetadata);
    // Argument errors of task commands come from the task as well.
    EXPECT_EQ(error("resume", R"({"ids":[1.5]})"),
              "invalid arguments for command `resume`: key `ids`: invalid type: floating point `1.5`, "
              "expected u64");
}

// A task command whose task is dropped before it ends (the runtime shuts down) is answered all
// the same, once.
TEST_F(DispatchTest, TaskCommandsAnswerWhenTheRuntimeStops) {
    // The replies of all twenty adds, kept so each can be checked after the runtime is gone.
    std::vector<std::shared_ptr<test::Answers>> calls;
    // An application of its own on a runtime that goes first.
    std::optional<Runtime> short_lived(std::in_place, 1);
    Engine engine(*short_lived);
    // A separate config folder, "short", keeps this app's saves apart from the fixture's own
    // state.
    AppState short_state(engine, folder_.path() / "short", test::test_settings());
    // The desktop, remote and listener are the fixture's, shared with this second app.
    App short_app{short_state, desktop, remote, listener};
    {
        // Twenty adds of distinct magnets, all paused and with an empty category, so the runtime
        // has a backlog of tasks when it stops.
        for (int i = 0; i < 20; ++i) {
            auto answers = std::make_shared<test::Answers>();
            // json_text turns the magnet and the download path into quoted JSON strings.
            const std::string args = R"({"req":{"source":)" +
                                     test::json_text(magnet_for("stop-" + std::to_string(i))) +
                                     R"(,"save_path":)" + test::json_text(downloads().string()) +
                                     R"(,"skip_files":[],"paused":true,"category":""}})";
            ASSERT_TRUE(invoke_handler(short_app, "add_torrent", args, answers->channel(answers)));
            calls.push_back(answers);
        }
        // Destroys the runtime while some of the add tasks may still be queued or running.
        short_lived.reset();
    }
    // Every add still gets exactly one reply, whether its task finished or was dropped.
    for (auto& c : calls) {
        ASSERT_TRUE(c->wait());
        EXPECT_EQ(c->count(), 1u);
    }
}

}  // namespace
}  // namespace qf

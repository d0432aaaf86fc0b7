// A core with an application handle around it, and calls of the page's commands through the
// dispatcher, with every answer recorded.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "common/json_read.hpp"
#include "common/json_write.hpp"
#include "core/commands.hpp"
#include "core/session.hpp"
#include "engine/torrent_task.hpp"
#include "tests/core/app_support.hpp"

namespace qf::test {

// Collects the answers of one call; shared with the reply channel, so an answer that comes late
// still has somewhere to go.
struct Answers {
    std::mutex m;
    std::condition_variable cv;
    std::vector<Reply> replies;

    ReplyChannel channel(const std::shared_ptr<Answers>& self) {
        return [self](Reply r) {
            std::lock_guard lk(self->m);
            self->replies.push_back(std::move(r));
            self->cv.notify_all();
        };
    }
    // Waits (real time, bounded) for the first answer.
    bool wait() {
        std::unique_lock lk(m);
        return cv.wait_for(lk, std::chrono::seconds(20), [&] { return !replies.empty(); });
    }
    std::size_t count() {
        std::lock_guard lk(m);
        return replies.size();
    }
};

class CommandsTest : public CoreTest {
  protected:
    CommandsTest() { restore_session(state()); }

    // Calls a command and waits for its answer; fails the test unless the call is taken and
    // answered exactly once.
    Reply call(std::string_view name, std::string_view args = "{}") {
        auto answers = std::make_shared<Answers>();
        EXPECT_TRUE(invoke_handler(app, name, args, answers->channel(answers))) << name;
        if (!answers->wait()) {
            ADD_FAILURE() << name << " was not answered";
            return {false, "\"no answer\""};
        }
        EXPECT_EQ(answers->count(), 1u) << name;
        return answers->replies.front();
    }
    // The result of a call that must succeed.
    std::string ok(std::string_view name, std::string_view args = "{}") {
        Reply r = call(name, args);
        EXPECT_TRUE(r.ok) << name << " " << args << " -> " << r.json;
        return r.json;
    }
    // The error text of a call that must fail.
    std::string error(std::string_view name, std::string_view args = "{}") {
        Reply r = call(name, args);
        EXPECT_FALSE(r.ok) << name << " " << args << " -> " << r.json;
        auto text = json::from_json<std::string>(r.json);
        EXPECT_TRUE(text) << r.json;
        return text ? *text : r.json;
    }
    json::Value ok_value(std::string_view name, std::string_view args = "{}") {
        return json::parse(ok(name, args)).value();
    }

    // Starts a torrent's task, as resume does.
    void start(std::uint64_t id) {
        with_entry(id, [](TorrentEntry& e) { resume_torrent(e.handle); });
    }

    RecordingDesktop desktop;
    NoRemote remote;
    ScriptedListener listener;
    App app{state(), desktop, remote, listener};
};

// A JSON string literal for a text (paths in argument objects).
inline std::string json_text(std::string_view text) {
    return json::to_json(std::string(text));
}

}  // namespace qf::test

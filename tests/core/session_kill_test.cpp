// A process that saves the session over and over is killed at random moments; whatever moment it
// dies at, session.json holds one whole list: the one before or the one after.
#include <chrono>
#include <random>
#include <thread>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/session.hpp"
#include "tests/core/app_support.hpp"

namespace qf {
namespace {

constexpr int TORRENTS = 150;

std::string category(bool fresh) { return (fresh ? "new-" : "old-") + std::string(1000, fresh ? 'n' : 'o'); }

std::vector<Saved> expected_list(const std::filesystem::path& save, bool fresh) {
    std::vector<Saved> list;
    for (int i = 0; i < TORRENTS; ++i) {
        const std::string link = test::magnet_for("kill-" + std::to_string(i));
        list.push_back({info_hash_hex(parse_magnet(link)->info_hash), link, save.string(), true, category(fresh),
                        static_cast<std::uint64_t>(i), {}, false});
        list.back().name = "kill-" + std::to_string(i);  // the link's display name
        list.back().held_data = false;
    }
    return list;
}

// The child: builds its list, saves it once, says so through `ready`, then flips every category
// and saves again, until it is killed.
[[noreturn]] void save_forever(const std::filesystem::path& config, const std::filesystem::path& save, int ready) {
    // Paused torrents: no task runs, but the engine needs its runtime.
    Runtime runtime(1, 1);
    Engine engine(runtime);
    AppState state(engine, config, test::test_settings());
    state.session_file.lock()->restored = true;
    for (int i = 0; i < TORRENTS; ++i) {
        const std::string link = test::magnet_for("kill-" + std::to_string(i));
        (void)insert_torrent(state, test::magnet_handle(engine, link, save), link, category(false),
                             static_cast<std::uint64_t>(i), false);
    }
    save_session(state);
    const char byte = 1;
    if (::write(ready, &byte, 1) != 1) ::_exit(2);
    for (bool fresh = true;; fresh = !fresh) {
        for (auto& e : *state.torrents.lock()) e.category = category(fresh);
        save_session(state);
    }
}

TEST(SessionKill, FileAlwaysHoldsAWholeList) {
    test::TempFolder folder;
    const auto config = folder.path() / "config";
    const auto save = folder.path() / "downloads";
    const auto old_list = expected_list(save, false);
    const auto new_list = expected_list(save, true);
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    int saw_old = 0, saw_new = 0;
    for (int round = 0; round < 20; ++round) {
        int pipe_fds[2];
        ASSERT_EQ(::pipe(pipe_fds), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(pipe_fds[0]);
            save_forever(config, save, pipe_fds[1]);
        }
        ::close(pipe_fds[1]);
        char byte = 0;
        ASSERT_EQ(::read(pipe_fds[0], &byte, 1), 1);
        ::close(pipe_fds[0]);
        std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 15000)(rng)));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the saver ended on its own: " << status;

        auto parsed = parse_session(test::read_text(config / "session.json"));
        ASSERT_TRUE(parsed) << "round " << round << ": " << parsed.error();
        const bool is_old = *parsed == old_list;
        const bool is_new = *parsed == new_list;
        ASSERT_TRUE(is_old || is_new) << "round " << round << ": a list of " << parsed->size() << " records";
        (is_old ? saw_old : saw_new)++;
    }
    RecordProperty("old", saw_old);
    RecordProperty("new", saw_new);
}

}  // namespace
}  // namespace qf

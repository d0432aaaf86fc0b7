// The program as a process: temporary HOME and XDG folders, Qt's offscreen platform, a session bus
// of the tests' own, a page that adds every source it receives, so that session.json tells what
// reached the running window.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/json_read.hpp"
#include "desktop/shell/quit_signals.hpp"
#include "engine/metainfo.hpp"
#include "tests/core/app_support.hpp"
#include "tests/support/torrent_builder.hpp"

namespace qf::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Program {
public:
    Program(const std::vector<std::string>& args, const fs::path& cwd, const std::map<std::string, std::string>& env,
            const fs::path& log)
        : log_(log) {
        std::vector<std::string> full = {QF_QUILLFERN_BIN};
        full.insert(full.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : full) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env_text;
        for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
        std::vector<char*> envp;
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Program() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // The exit code, or -1 while it runs past `limit` (or was killed by a signal).
    int wait(std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (running()) {
            if (std::chrono::steady_clock::now() > end) return -1;
            std::this_thread::sleep_for(20ms);
        }
        return exit_code_;
    }
    bool running() {
        if (pid_ <= 0) return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            return false;
        }
        return true;
    }
    void terminate() { signal(SIGTERM); }
    void signal(int sig) {
        if (pid_ > 0) ::kill(pid_, sig);
    }
    // Whether one of the program's threads has this name.
    bool has_thread(const std::string& name) const {
        std::error_code ec;
        if (pid_ <= 0) return false;
        for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid_) + "/task", ec)) {
            if (read_text(task.path() / "comm") == name + "\n") return true;
        }
        return false;
    }
    // Whether the program has `path` open (0 once it has ended).
    bool has_open(const fs::path& path) const {
        std::error_code ec;
        if (pid_ <= 0) return false;
        for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec)) {
            std::error_code link_ec;
            if (fs::read_symlink(fd.path(), link_ec) == path) return true;
        }
        return false;
    }
    std::string errors() const { return read_text(log_); }

private:
    pid_t pid_ = -1;
    int exit_code_ = -1;
    fs::path log_;
};

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = 120s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

class ProcessTest : public testing::Test {
protected:
    ProcessTest() {
        // Children the program leaves behind come to us, so that we can see them.
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        for (const char* d : {"home", "config", "run", "cwd1", "cwd2/sub", "downloads"}) fs::create_directories(root() / d);
        fs::permissions(root() / "run", fs::perms::owner_all, fs::perm_options::replace);
        Settings s;
        s.download_dir = (root() / "downloads").string();
        s.listen_port = 0;
        write_text(root() / "config" / "com.marrowfen.tidewick" / "settings.json", settings_file_text(s));
    }
    ~ProcessTest() override { reap_children(10s); }

    fs::path root() const { return folder_.path(); }
    fs::path instance_dir() const { return root() / "run" / "com.marrowfen.tidewick"; }

    std::map<std::string, std::string> env() const {
        std::map<std::string, std::string> e = {
            {"HOME", (root() / "home").string()},
            {"XDG_CONFIG_HOME", (root() / "config").string()},
            {"XDG_RUNTIME_DIR", (root() / "run").string()},
            {"QT_QPA_PLATFORM", "offscreen"},
            {"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"},
        };
        for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "DBUS_SESSION_BUS_ADDRESS", "TMPDIR"}) {
            if (const char* v = std::getenv(keep)) e[keep] = v;
        }
        return e;
    }

    std::unique_ptr<Program> start(const std::vector<std::string>& args, const fs::path& cwd, const std::string& log,
                                   std::map<std::string, std::string> environment = {}) {
        if (environment.empty()) environment = env();
        return std::make_unique<Program>(args, cwd, environment, root() / log);
    }

    // Starts the first instance and waits until it takes hand-overs.
    std::unique_ptr<Program> start_first(const std::vector<std::string>& args) {
        auto first = start(args, root() / "cwd1", "first.log");
        EXPECT_TRUE(wait_for([&] { return fs::exists(instance_dir() / "instance.sock") || !first->running(); }));
        EXPECT_TRUE(first->running()) << first->errors();
        return first;
    }

    // The info hashes in session.json.
    std::vector<std::string> session_hashes() {
        std::vector<std::string> out;
        const auto value = json::parse(read_text(root() / "config" / "com.marrowfen.tidewick" / "session.json"));
        if (!value) return out;
        if (const auto* list = value->get_if<json::Array>()) {
            for (const auto& item : *list) {
                if (const auto* h = item.find("info_hash"); h && h->get_if<std::string>()) out.push_back(*h->get_if<std::string>());
            }
        }
        return out;
    }

    std::string torrent_file(const fs::path& where, const std::string& name) {
        const TorrentBuilder b = TorrentBuilder().name(name).length(1000);
        write_text(where, b.torrent_bytes());
        return info_hash_hex(metainfo_of(b).info_hash);
    }

    // Waits until no child of ours is left; false when some outlive `limit`.
    static bool reap_children(std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const pid_t p = ::waitpid(-1, nullptr, WNOHANG);
            if (p < 0 && errno == ECHILD) return true;
            if (p > 0) continue;
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(50ms);
        }
    }

    TempFolder folder_;
};

TEST_F(ProcessTest, LaterLaunchHandsItsSourcesOverAndEndsSilently) {
    const std::string launch_hash = torrent_file(root() / "cwd1" / "first.torrent", "first");
    auto first = start_first({"first.torrent"});
    ASSERT_TRUE(wait_for([&] { return session_hashes().size() == 1; })) << first->errors();
    EXPECT_EQ(session_hashes()[0], launch_hash) << "the first launch's relative path is read in its own folder";

    const std::string relative_hash = torrent_file(root() / "cwd2" / "sub" / "rel.torrent", "relative");
    const std::string uri_hash = torrent_file(root() / "cwd2" / "a b#c.torrent", "uri");
    const std::string uri = "file://" + (root() / "cwd2").string() + "/a%20b%23c.torrent";
    auto later = start({"sub/rel.torrent", uri}, root() / "cwd2", "later.log");
    EXPECT_EQ(later->wait(60s), 0) << later->errors();
    EXPECT_EQ(later->errors(), "") << "a hand-over prints nothing";
    ASSERT_TRUE(wait_for([&] { return session_hashes().size() == 3; })) << first->errors();
    EXPECT_EQ(session_hashes(), (std::vector<std::string>{launch_hash, relative_hash, uri_hash}));
    EXPECT_TRUE(first->running());

    // SIGTERM acts as "Quit": the session is written, the exit code is 0.
    const fs::path session = root() / "config" / "com.marrowfen.tidewick" / "session.json";
    fs::remove(session);
    first->terminate();
    EXPECT_EQ(first->wait(60s), 0) << first->errors();
    EXPECT_TRUE(fs::exists(session));
    EXPECT_TRUE(reap_children(30s)) << "a web engine process outlived the program";
}

// A signal at any moment of the start-up is a quit with the save. As soon as the launch holds the
// instance, long before its restore, the list on disk must come through unharmed. Once its driver
// runs, after the restore, this run holds a list that is not on disk yet: the file names the
// torrent twice, and the restore kept one. The save must write that.
TEST_F(ProcessTest, ASignalWhileStartingIsAQuitWithTheSave) {
    const fs::path session = root() / "config" / "com.marrowfen.tidewick" / "session.json";
    const std::string hash = torrent_file(root() / "cwd1" / "kept.torrent", "kept");
    {
        auto first = start_first({"kept.torrent"});
        ASSERT_TRUE(wait_for([&] { return session_hashes().size() == 1; })) << first->errors();
        first->terminate();
        ASSERT_EQ(first->wait(60s), 0) << first->errors();
    }
    const std::string once = read_text(session);
    const std::string record = once.substr(once.find('{'), once.rfind('}') - once.find('{') + 1);
    const struct {
        const char* what;
        std::string file;
        std::function<bool(Program&)> moment;
    } cases[] = {
        {"as soon as it holds the instance", once,
         [&](Program&) { return fs::exists(instance_dir() / "instance.sock"); }},
        {"once its driver runs, after the restore", "[" + record + "," + record + "]",
         [](Program& p) { return p.has_thread("qf-driver"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_text(session, c.file);
        fs::remove(instance_dir() / "instance.sock");  // left behind; the next instance makes its own
        auto again = start({}, root() / "cwd1", "again.log");
        ASSERT_TRUE(wait_for([&] { return c.moment(*again) || !again->running(); }));
        again->terminate();
        EXPECT_EQ(again->wait(120s), 0) << "ended by the signal, without its save\n" << again->errors();
        EXPECT_EQ(session_hashes(), std::vector<std::string>{hash}) << read_text(session);
        EXPECT_TRUE(reap_children(30s)) << "a web engine process outlived the program";
    }
}

// The quit's save waits for a disk that does not answer (a FIFO that nobody reads, at the name
// the save writes first): a second signal, or the deadline, ends the program all the same. Each
// case sends just its own signals: a twin of the first (another signal at once, as a closing
// terminal sends) is the same quit and leaves the end to the deadline.
TEST_F(ProcessTest, AQuitWhoseSaveHangsEndsAtASecondSignalOrTheDeadline) {
    const fs::path config = root() / "config" / "com.marrowfen.tidewick";
    torrent_file(root() / "cwd1" / "one.torrent", "one");
    const std::string again_line = "asked to quit again before the session was saved: ending without saving it";
    const std::string deadline_line = "the session was not saved within 10 s: ending without saving it";
    const struct {
        const char* what;
        int twin;     // sent right behind the first signal (0: none)
        int second;   // sent once the first is more than QUIT_SIGNAL_REPEAT old (0: none)
        bool by_deadline;
    } cases[] = {
        {"a second signal", 0, SIGINT, false},
        {"the deadline", 0, 0, true},
        {"a twin, then the deadline", SIGHUP, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(config / "session.json");
        std::optional<SlowFile> stuck;  // let go after the program has ended
        auto first = start_first({"one.torrent"});
        ASSERT_TRUE(wait_for([&] { return session_hashes().size() == 1; })) << first->errors();
        stuck.emplace(config / "session.json.tmp");
        fs::remove(config / "session.json");  // so that the quit has something to write
        const auto asked = std::chrono::steady_clock::now();
        first->terminate();
        if (c.twin != 0) first->signal(c.twin);
        ASSERT_TRUE(wait_for([&] { return first->has_open(config / "session.json.tmp") || !first->running(); }))
            << first->errors();
        ASSERT_TRUE(first->running()) << "the save went through, or a twin ended it: " << first->errors();
        if (c.second != 0) {
            // The first was taken before its save began, which has now begun.
            std::this_thread::sleep_for(shell::QUIT_SIGNAL_REPEAT + 100ms);
            first->signal(c.second);
        }
        const int code = first->wait(120s);
        const auto took = std::chrono::steady_clock::now() - asked;
        EXPECT_EQ(code, 1) << first->errors();
        const std::string said = first->errors();
        EXPECT_NE(said.find(c.by_deadline ? deadline_line : again_line), std::string::npos) << said;
        EXPECT_EQ(said.find(c.by_deadline ? again_line : deadline_line), std::string::npos) << said;
        if (c.by_deadline) {
            EXPECT_GE(took, shell::QUIT_DEADLINE);
        } else {
            EXPECT_LT(took, shell::QUIT_DEADLINE);
        }
        EXPECT_FALSE(fs::exists(config / "session.json"));
        EXPECT_TRUE(reap_children(30s)) << "a web engine process outlived the program";
        first.reset();
        stuck.reset();
        fs::remove(instance_dir() / "instance.sock");
    }
}

TEST_F(ProcessTest, TwoLaunchesAtOnceMakeOneInstance) {
    const std::string a = torrent_file(root() / "cwd1" / "a.torrent", "a");
    const std::string b = torrent_file(root() / "cwd1" / "b.torrent", "b");
    auto one = start({"a.torrent"}, root() / "cwd1", "one.log");
    auto two = start({"b.torrent"}, root() / "cwd1", "two.log");
    // One of them hands over and ends with 0; the other runs on and gets both sources.
    ASSERT_TRUE(wait_for([&] { return !one->running() || !two->running(); })) << one->errors() << two->errors();
    Program& ended = one->running() ? *two : *one;
    Program& running = one->running() ? *one : *two;
    EXPECT_EQ(ended.wait(1s), 0) << ended.errors();
    ASSERT_TRUE(wait_for([&] { return session_hashes().size() == 2; })) << running.errors();
    auto hashes = session_hashes();
    std::sort(hashes.begin(), hashes.end());
    std::vector<std::string> expected = {a, b};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(hashes, expected);
    EXPECT_TRUE(running.running());
}

TEST_F(ProcessTest, AnInstanceThatDoesNotAnswerEndsTheLaterLaunchWithAnError) {
    // Holds the lock and listens, but never accepts: as a hung instance would.
    fs::create_directories(instance_dir());
    fs::permissions(instance_dir(), fs::perms::owner_all, fs::perm_options::replace);
    const int lock = ::open((instance_dir() / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, (instance_dir() / "instance.sock").c_str());
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(sock, 8), 0);
    auto later = start({"magnet:?xt=urn:btih:x"}, root() / "cwd2", "later.log");
    EXPECT_EQ(later->wait(60s), 1);
    EXPECT_TRUE(later->errors().starts_with("Quillfern is already running but does not answer: ")) << later->errors();
    ::close(sock);
    ::close(lock);
}

TEST_F(ProcessTest, NoDisplayIsAStartFailure) {
    auto e = env();
    e.erase("QT_QPA_PLATFORM");
    e.erase("DISPLAY");
    e.erase("WAYLAND_DISPLAY");
    auto p = start({}, root() / "cwd1", "nodisplay.log", e);
    EXPECT_EQ(p->wait(60s), 1);
    EXPECT_TRUE(p->errors().starts_with("Quillfern failed to start: ")) << p->errors();

    // A display that cannot be reached fails the same way, through Qt's own fatal message.
    e["DISPLAY"] = ":9999";
    auto q = start({}, root() / "cwd1", "baddisplay.log", e);
    EXPECT_EQ(q->wait(60s), 1);
    EXPECT_NE(q->errors().find("Quillfern failed to start: "), std::string::npos) << q->errors();
    EXPECT_TRUE(reap_children(30s));
}

TEST_F(ProcessTest, ChromiumOptionsOnTheCommandLineAreNotPassedOn) {
    // A free loopback port for the debugging server that must not open.
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len);
    const int port = ntohs(addr.sin_port);
    ::close(probe);

    const std::string marker = (root() / "ran").string();
    auto first = start_first({"magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567", "--webEngineArgs",
                              "--remote-debugging-port=" + std::to_string(port),
                              "--renderer-cmd-prefix=/usr/bin/touch " + marker});
    // Until the page is up (it adds the magnet link), then a little longer.
    ASSERT_TRUE(wait_for([&] { return session_hashes().size() == 1; })) << first->errors();
    std::this_thread::sleep_for(1s);
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    EXPECT_NE(::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << "a debugging port opened";
    ::close(s);
    EXPECT_FALSE(fs::exists(marker));
}

}  // namespace
}  // namespace qf::test

// The tests run on a private session bus, started for this run by dbus-run-session and ended with
// it: nothing the program does on the bus reaches the desktop of whoever runs the tests.
int main(int argc, char** argv) {
    constexpr const char* marker = "QF_PROCESS_TESTS_PRIVATE_BUS";
    bool listing = false;
    for (int i = 1; i < argc; ++i) listing = listing || std::strcmp(argv[i], "--gtest_list_tests") == 0;
    if (!listing && !std::getenv(marker)) {
        ::setenv(marker, "1", 1);
        std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        std::vector<char*> args = {const_cast<char*>("dbus-run-session"), const_cast<char*>("--"), self.data()};
        for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        std::fprintf(stderr, "cannot start dbus-run-session: %s\n", std::strerror(errno));
        return 1;
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

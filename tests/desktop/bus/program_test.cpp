// The program itself under Xvfb on the private bus, with the page that adds every source it gets
// (so that session.json tells what reached the page): what it writes to standard error, and its
// page coming back after its renderers kept dying.
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <fcntl.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "core/settings.hpp"
#include "engine/metainfo.hpp"
#include "tests/desktop/bus/bus_support.hpp"

namespace qf::desktop::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Temporary HOME and XDG folders with settings of their own; runs the program there.
class ProgramRig {
public:
    ProgramRig() {
        // What the program leaves behind comes to us, so that it is reaped.
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        for (const char* d : {"home", "config", "run", "downloads"}) fs::create_directories(root() / d);
        fs::permissions(root() / "run", fs::perms::owner_all, fs::perm_options::replace);
        Settings s;
        s.download_dir = (root() / "downloads").string();
        s.listen_port = 0;
        qf::test::write_text(config() / "settings.json", settings_file_text(s));
    }
    ~ProgramRig() {
        for (pid_t pid : pids_) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        wait_until(
            [] {
                while (::waitpid(-1, nullptr, WNOHANG) > 0) {
                }
                return ::waitpid(-1, nullptr, WNOHANG) < 0;
            },
            30s);
    }

    fs::path root() const { return folder_.path(); }
    fs::path config() const { return root() / "config" / "com.marrowfen.tidewick"; }
    fs::path log(const std::string& name) const { return root() / (name + ".log"); }

    // Starts the program with `args`; its standard error goes to log(name). The environment is
    // the test's display and bus and the rig's folders, plus `extra`: no logging rules or engine
    // flags unless given there.
    pid_t start(const std::string& name, std::vector<std::string> args, const std::map<std::string, std::string>& extra = {}) {
        std::map<std::string, std::string> env = {{"HOME", (root() / "home").string()},
                                                  {"XDG_CONFIG_HOME", (root() / "config").string()},
                                                  {"XDG_RUNTIME_DIR", (root() / "run").string()},
                                                  {"QT_QPA_PLATFORM", "xcb"}};
        for (const char* keep : {"PATH", "DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "TMPDIR", "ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
            if (const char* v = std::getenv(keep)) env[keep] = v;
        }
        for (const auto& [k, v] : extra) env[k] = v;
        std::vector<std::string> env_text;
        for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
        std::vector<char*> envp;
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        args.insert(args.begin(), QF_QUILLFERN_BIN);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, log(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_t pid = -1;
        if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        if (pid > 0) pids_.insert(pid);
        return pid;
    }

    // Waits for `pid` to end; its exit code, or -1 (still running, or ended by a signal).
    int wait_exit(pid_t pid, std::chrono::seconds limit = 60s) {
        int status = 0;
        if (!wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit)) return -1;
        pids_.erase(pid);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Ends it as a session end would, and waits.
    int terminate(pid_t pid) {
        ::kill(pid, SIGTERM);
        return wait_exit(pid);
    }

    std::set<std::string> session_hashes() const {
        std::set<std::string> out;
        const auto value = json::parse(qf::test::read_text(config() / "session.json"));
        if (!value || !value->get_if<json::Array>()) return out;
        for (const auto& item : *value->get_if<json::Array>()) {
            if (const auto* h = item.find("info_hash"); h && h->get_if<std::string>()) out.insert(*h->get_if<std::string>());
        }
        return out;
    }

private:
    TempFolder folder_;
    std::set<pid_t> pids_;
};

// The web engine's renderer processes among the descendants of `root`.
std::set<pid_t> renderers_of(pid_t root) {
    std::multimap<pid_t, pid_t> children;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = qf::test::read_text(entry.path() / "stat");
        const auto close = stat.rfind(')');
        int ppid = 0;
        char state = 0;
        if (close == std::string::npos || std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
        if (state != 'Z') children.emplace(ppid, std::stoi(name));
    }
    std::set<pid_t> out;
    std::vector<pid_t> todo = {root};
    while (!todo.empty()) {
        const pid_t p = todo.back();
        todo.pop_back();
        for (auto [it, end] = children.equal_range(p); it != end; ++it) {
            todo.push_back(it->second);
            std::string cmdline = qf::test::read_text(fs::path("/proc") / std::to_string(it->second) / "cmdline");
            std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
            if (cmdline.find("--type=renderer") != std::string::npos) out.insert(it->second);
        }
    }
    return out;
}

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

constexpr const char* MAGNET_HASH = "0123456789abcdef0123456789abcdef01234567";
const std::string MAGNET = std::string("magnet:?xt=urn:btih:") + MAGNET_HASH;

// Lines of the web engine rather than of the program: Chromium's log lines, Qt's lines of a
// logging category, and Qt WebEngine's notice of a sandbox that is off.
bool engine_line(const std::string& line) {
    static const std::regex chromium(R"(^\[\d+:\d+:\d{4}/\d{6}\.\d+:[A-Z0-9_]+:)");
    static const std::regex category(R"(^(qt\.[\w.-]+|js|default): )");
    return std::regex_search(line, chromium) || std::regex_search(line, category) ||
           line == "Sandboxing disabled by user.";
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

TEST(TheProgram, StandardErrorCarriesItsOwnLinesUnlessTheUserAsksForTheEngines) {
    struct Case {
        const char* what;
        std::map<std::string, std::string> env;
        bool engine_lines;
    };
    const Case cases[] = {
        {"by default", {}, false},
        {"the user's rules and flags", {{"QT_LOGGING_RULES", "qt.webenginecontext.info=true"},
                                        {"QTWEBENGINE_CHROMIUM_FLAGS", "--enable-logging --v=1"}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ProgramRig rig;
        const pid_t pid = rig.start("program", {MAGNET}, c.env);
        ASSERT_GT(pid, 0);
        // The page is up once it has added the launch's magnet link.
        ASSERT_TRUE(wait_until([&] { return rig.session_hashes().contains(MAGNET_HASH); }, 120s))
            << qf::test::read_text(rig.log("program"));
        EXPECT_EQ(rig.terminate(pid), 0);
        const std::string errors = qf::test::read_text(rig.log("program"));
        std::vector<std::string> engine;
        for (const auto& line : lines_of(errors)) {
            if (engine_line(line)) engine.push_back(line);
        }
        if (c.engine_lines) {
            EXPECT_TRUE(std::any_of(engine.begin(), engine.end(), [](const std::string& l) { return l[0] == '['; }))
                << errors;
            EXPECT_NE(errors.find("qt.webenginecontext: "), std::string::npos) << errors;
        } else {
            EXPECT_TRUE(engine.empty()) << errors;
            EXPECT_EQ(errors.find("Init Parameters:"), std::string::npos) << errors;
        }
    }
}

TEST(TheProgram, APageWhoseRenderersKeepDyingComesBackWithWhatWasHandedOverMeanwhile) {
    ProgramRig rig;
    const pid_t pid = rig.start("program", {});
    ASSERT_GT(pid, 0);
    const auto errors = [&] { return qf::test::read_text(rig.log("program")); };
    // Every renderer of the program, four times: three reloads, then the message.
    for (std::size_t death = 1; death <= 4; ++death) {
        SCOPED_TRACE(death);
        std::set<pid_t> renderers;
        ASSERT_TRUE(wait_until([&] { return !(renderers = renderers_of(pid)).empty(); }, 120s)) << errors();
        for (pid_t r : renderers) ::kill(r, SIGKILL);
        ASSERT_TRUE(wait_until([&] { return count_of(errors(), "the page's renderer was killed") >= death; }, 120s))
            << errors();
    }
    EXPECT_NE(errors().find("for the fourth time within a minute"), std::string::npos) << errors();

    // A later launch meanwhile: it hands its source over and ends; the page gets it once it is back,
    // which it is by itself after the minute.
    const pid_t later = rig.start("later", {MAGNET});
    EXPECT_EQ(rig.wait_exit(later), 0) << qf::test::read_text(rig.log("later"));
    ASSERT_TRUE(wait_until([&] { return rig.session_hashes().contains(MAGNET_HASH); }, 240s)) << errors();
    EXPECT_NE(errors().find("loading the page again"), std::string::npos) << errors();
    EXPECT_EQ(rig.terminate(pid), 0) << errors();
}

}  // namespace
}  // namespace qf::desktop::test

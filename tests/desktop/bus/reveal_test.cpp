// Showing a torrent's item in the file manager: the file manager's ShowItems over the private
// bus, else xdg-open on the containing folder (a fake one on PATH), else an error that reaches the
// page as open_location's answer.
#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include <QProcess>
#include <QUrl>

#include "desktop/qt/reveal.hpp"
#include "desktop/qt/theme.hpp"
#include "desktop/shell/own_environment.hpp"
#include "tests/desktop/bus/bus_support.hpp"

namespace qf::desktop::test {
namespace {

namespace fs = std::filesystem;

// PATH holds only a folder of the test's own for the time of a test.
class OwnPath {
  public:
    explicit OwnPath(fs::path bin) : bin_(std::move(bin)), saved_(std::getenv("PATH") ? std::getenv("PATH") : "") {
        fs::create_directories(bin_);
        ::setenv("PATH", bin_.c_str(), 1);
    }
    ~OwnPath() { ::setenv("PATH", saved_.c_str(), 1); }
    OwnPath(const OwnPath&) = delete;
    OwnPath& operator=(const OwnPath&) = delete;

    // A shell script `name` in that folder.
    void script(const std::string& name, const std::string& body) const {
        const fs::path file = bin_ / name;
        fs::remove(file);
        qf::test::write_text(file, "#!/bin/sh\n" + body);
        fs::permissions(file, fs::perms::owner_all);
    }

  private:
    fs::path bin_;
    std::string saved_;
};

class RevealTest : public testing::Test {
  protected:

    fs::path opened() const { return folder_.path() / "opened"; }

    // An xdg-open that writes its arguments, one a line.
    void fake_xdg_open() {
        path_.script("xdg-open", "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" + opened().string() +
                                     ".tmp\"\n/bin/mv \"" + opened().string() + ".tmp\" \"" + opened().string() +
                                     "\"\n");
    }

    // As the command thread calls it, with the opener run from this (the GUI) thread.
    Result<void> reveal(const fs::path& target) {
        std::mutex m;
        std::optional<Result<void>> r;
        std::thread t([&] {
            reveal_in_file_manager(target, QDBusConnection::sessionBus(), qApp, [&](Result<void> answer) {
                std::lock_guard lk(m);
                r = std::move(answer);
            });
        });
        const bool answered = wait_until([&] {
            std::lock_guard lk(m);
            return r.has_value();
        });
        t.join();
        if (!answered) return fail("no answer");
        return *r;
    }

    TempFolder folder_;
    FakeDesktop fake_;
    OwnPath path_{folder_.path() / "bin"};
};

TEST_F(RevealTest, ShowItemsGetsEncodedFileUris) {
    FakeFileManager* fm = fake_.file_manager();
    const char* names[] = {"plain.iso",     "with blank",         "hash#name",
                           "per%cent 100%", "nön-ascii 名前.mkv", "q?x=1&y"};
    for (const char* name : names) {
        const fs::path target = folder_.path() / "downloads" / name;
        ASSERT_TRUE(reveal(target).ok()) << name;
        ASSERT_FALSE(fm->shown().empty());
        const QStringList uris = fm->shown().back();
        ASSERT_EQ(uris.size(), 1);
        EXPECT_TRUE(uris[0].startsWith("file:///")) << uris[0].toStdString();
        const QUrl back(uris[0], QUrl::StrictMode);
        EXPECT_TRUE(back.isValid()) << uris[0].toStdString();
        EXPECT_TRUE(back.fragment().isEmpty() && back.query().isEmpty()) << uris[0].toStdString();
        EXPECT_EQ(back.toLocalFile().toStdString(), target.string());
    }
    EXPECT_FALSE(fs::exists(opened())) << "xdg-open is only the fallback";
}

TEST_F(RevealTest, WithoutAFileManagerXdgOpenGetsTheFolderNeverTheItem) {
    fake_xdg_open();
    const fs::path dir = folder_.path() / "down loads#1";
    fs::create_directories(dir);
    for (const fs::path& target : {dir / "run-me.desktop", dir / "sub folder"}) {
        fs::remove(opened());
        if (target.filename() == "sub folder") fs::create_directories(target);
        ASSERT_TRUE(reveal(target).ok());
        ASSERT_TRUE(wait_until([&] { return fs::exists(opened()); }));
        const QString arg = QString::fromStdString(qf::test::read_text(opened())).trimmed();
        EXPECT_FALSE(arg.contains('\n')) << "one argument only: " << arg.toStdString();
        EXPECT_EQ(QUrl(arg).toLocalFile().toStdString(), dir.string()) << arg.toStdString();
    }
}

TEST_F(RevealTest, XdgOpenGetsTheEnvironmentTheUserGave) {
    // The user's: a variable the program sets too, one that is no text in any encoding, and
    // perhaps web engine flags of their own.
    ::setenv("QF_TEST_USERS", "theirs", 1);
    ::setenv("QF_TEST_BYTES", "a\xff", 1);
    ::unsetenv("QF_TEST_OURS");
    const char* flags = std::getenv("QTWEBENGINE_CHROMIUM_FLAGS");
    const std::string user_flags = flags ? "QTWEBENGINE_CHROMIUM_FLAGS=" + std::string(flags) : "";
    shell::own_environment().set("QF_TEST_USERS", "ours");
    shell::own_environment().set("QF_TEST_OURS", "ours");
    set_start_color_scheme(true);
    ASSERT_NE(std::getenv("QTWEBENGINE_CHROMIUM_FLAGS"), nullptr);

    path_.script("xdg-open", "/usr/bin/env > \"" + opened().string() + ".tmp\"\n/bin/mv \"" + opened().string() +
                                 ".tmp\" \"" + opened().string() + "\"\n");
    ASSERT_TRUE(reveal(folder_.path() / "x").ok());
    ASSERT_TRUE(wait_until([&] { return fs::exists(opened()); }));
    std::vector<std::string> lines;
    std::istringstream in(qf::test::read_text(opened()));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    auto has = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
    auto starts = [&](const std::string& prefix) {
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); });
    };
    EXPECT_TRUE(has("QF_TEST_USERS=theirs"));
    EXPECT_TRUE(has("QF_TEST_BYTES=a\xff"));
    EXPECT_FALSE(starts("QF_TEST_OURS="));
    if (user_flags.empty()) {
        EXPECT_FALSE(starts("QTWEBENGINE_CHROMIUM_FLAGS="));
    } else {
        EXPECT_TRUE(has(user_flags));
    }
    EXPECT_TRUE(starts("PATH="));
    // This process keeps its own settings.
    EXPECT_STREQ(std::getenv("QF_TEST_USERS"), "ours");
}

TEST_F(RevealTest, AFileManagerThatFailsIsTheAnswer) {
    // A file manager that is there and fails: its answer, and no second opener.
    fake_xdg_open();
    FakeFileManager* fm = fake_.file_manager();
    fm->refuse = "cannot show that";
    auto refused = reveal(folder_.path() / "x");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "cannot show that");
    EXPECT_FALSE(fs::exists(opened()));
}

TEST_F(RevealTest, AnOpenerStillRunningAfterTheGraceTimeIsDoneAndSaysNothing) {
    // A file manager that xdg-open runs in the foreground until its window closes: it outlasts the
    // test's wait for an answer, which the grace time alone can give.
    path_.script("xdg-open", "echo 'Warning: unknown mime-type' >&2\nexec /bin/sleep 120\n");
    const auto r = reveal(folder_.path() / "x");
    EXPECT_TRUE(r.ok()) << r.error();
    // The opener still runs, as this process's child: stopped here, not left to the test's end.
    std::vector<QProcess*> running;
    for (QProcess* p : qApp->findChildren<QProcess*>()) {
        if (p->state() != QProcess::NotRunning) running.push_back(p);
    }
    ASSERT_EQ(running.size(), 1u);
    running.front()->kill();
    EXPECT_TRUE(running.front()->waitForFinished(60000));
}

// open_location from the page with nothing on the bus: xdg-open's outcome is the command's answer.
using OpenLocationFromThePage = WindowTest;

TEST_F(OpenLocationFromThePage, AFailedOpenerFailsTheCommandWithTheFolderAndTheReason) {
    OwnPath path(folder_.path() / "bin");
    const fs::path save = folder_.path() / "save dir";
    json::Writer w;
    w.begin_object().key("req").begin_object().field("source", "magnet:?xt=urn:btih:" + std::string(40, 'a'));
    w.field("save_path", save.string()).key("skip_files").begin_array().end_array();
    w.field("paused", true).field("category", "").end_object().end_object();
    const auto added = call("add_torrent", w.take());
    ASSERT_TRUE(added.ok) << added.json;
    const std::string open_args = "{\"id\":" + added.json + "}";
    // The magnet link's item does not exist: the save folder is shown, in its parent.
    const std::string folder = folder_.path().string();

    struct Case {
        const char* what;
        const char* script;  // nullptr: no xdg-open at all
        bool ok;
        std::vector<std::string> said;  // parts of the error text
    };
    const Case cases[] = {
        // As xdg-open without a file manager: the tools it tries complain before it says why.
        {"no method",
         "echo 'Warning: unknown mime-type for \"x\" -- using \"application/octet-stream\"' >&2\n"
         "echo '/usr/bin/xdg-open: 882: www-browser: not found' >&2\n"
         "echo \"xdg-open: no method available for opening '$1'\" >&2\nexit 3\n",
         false,
         {"could not open the folder " + folder + ": xdg-open: no method available for opening 'file://",
          "(xdg-open ended with exit status 3)"}},
        {"silent failure", "exit 4\n", false,
         {"could not open the folder " + folder + ": xdg-open ended with exit status 4"}},
        {"not installed", nullptr, false, {"could not open the folder " + folder + ": xdg-open is not installed"}},
        {"opened", "exit 0\n", true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(folder_.path() / "bin" / "xdg-open");
        if (c.script) path.script("xdg-open", c.script);
        for (const Via via : {Via::channel, Via::endpoint}) {
            const auto r = call("open_location", open_args, via);
            EXPECT_EQ(r.ok, c.ok) << r.json;
            if (c.ok) {
                EXPECT_EQ(r.json, "null");
            }
            const auto text = json::parse(r.json);
            for (const auto& part : c.said) {
                ASSERT_TRUE(text && text->get_if<std::string>()) << r.json;
                EXPECT_NE(text->get_if<std::string>()->find(part), std::string::npos) << r.json;
            }
            for (const char* noise : {"Warning", "www-browser"}) {
                EXPECT_EQ(r.json.find(noise), std::string::npos) << "only the line that says why: " << r.json;
            }
        }
    }
}

}  // namespace
}  // namespace qf::desktop::test

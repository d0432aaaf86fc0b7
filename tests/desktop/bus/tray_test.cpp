// The tray icon over the session bus as a tray host sees it: registration with the host, the
// tooltip, Activate, the menu's layout and its clicks; the close rule with and without a host;
// and "Quit" from the menu of the real program.
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMetaType>

#include <boost/asio/post.hpp>

#include "core/session.hpp"
#include "core/settings.hpp"
#include "desktop/qt/tray.hpp"
#include "tests/desktop/bus/bus_support.hpp"
#include "tests/support/torrent_builder.hpp"
#include "tests/desktop/qt/window_support.hpp"

namespace qf::desktop::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct MenuEntry {
    int id = 0;
    QVariantMap props;
};

// What a tray host reads of a StatusNotifierItem and its menu.
class ItemClient {
  public:
    ItemClient(QDBusConnection& bus, QString service) : bus_(bus), service_(std::move(service)) {}

    QDBusMessage call(const QString& path, const QString& interface, const QString& method,
                      const QVariantList& args) {
        QDBusMessage m = QDBusMessage::createMethodCall(service_, path, interface, method);
        m.setArguments(args);
        return call_serving(bus_, m);
    }

    // The title and the description of the ToolTip property.
    std::pair<QString, QString> tooltip() {
        const QDBusMessage r = call("/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                                    {QString("org.kde.StatusNotifierItem"), QString("ToolTip")});
        if (r.type() != QDBusMessage::ReplyMessage) return {"error: " + r.errorMessage(), {}};
        const QDBusArgument arg =
            qvariant_cast<QDBusArgument>(qvariant_cast<QDBusVariant>(r.arguments().at(0)).variant());
        QString icon, title, text;
        arg.beginStructure();
        arg >> icon;
        arg.beginArray();
        while (!arg.atEnd()) {
            int w = 0, h = 0;
            QByteArray data;
            arg.beginStructure();
            arg >> w >> h >> data;
            arg.endStructure();
        }
        arg.endArray();
        arg >> title >> text;
        arg.endStructure();
        return {title, text};
    }

    bool activate() {
        return call("/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate", {0, 0}).type() ==
               QDBusMessage::ReplyMessage;
    }

    std::vector<MenuEntry> menu() {
        const QDBusMessage r =
            call("/MenuBar", "com.canonical.dbusmenu", "GetLayout", {0, -1, QStringList()});
        std::vector<MenuEntry> out;
        if (r.type() != QDBusMessage::ReplyMessage || r.arguments().size() < 2) return out;
        const QDBusArgument layout = qvariant_cast<QDBusArgument>(r.arguments().at(1));
        int id = 0;
        QVariantMap props;
        layout.beginStructure();
        layout >> id >> props;
        layout.beginArray();
        while (!layout.atEnd()) {
            QDBusVariant child;
            layout >> child;
            const QDBusArgument c = qvariant_cast<QDBusArgument>(child.variant());
            MenuEntry e;
            c.beginStructure();
            c >> e.id >> e.props;
            c.endStructure();
            out.push_back(e);
        }
        layout.endArray();
        layout.endStructure();
        return out;
    }

    // A click on the menu item with that label, as the host sends it; true once the item has
    // answered.
    bool click(const QString& label) {
        const std::optional<QDBusMessage> m = click_message(label);
        return m && call_serving(bus_, *m).type() == QDBusMessage::ReplyMessage;
    }

    // The same click without waiting for the answer: for a click whose effect the test waits for
    // instead (a program that quits may end before its answer has left).
    bool send_click(const QString& label) {
        const std::optional<QDBusMessage> m = click_message(label);
        return m && bus_.send(*m);
    }

  private:
    std::optional<QDBusMessage> click_message(const QString& label) {
        for (const MenuEntry& e : menu()) {
            if (e.props.value("label").toString() != label) continue;
            QDBusMessage m = QDBusMessage::createMethodCall(service_, "/MenuBar", "com.canonical.dbusmenu", "Event");
            m.setArguments({e.id, QString("clicked"), QVariant::fromValue(QDBusVariant(QVariant(0))), 0u});
            return m;
        }
        ADD_FAILURE() << "no menu item " << label.toStdString();
        return std::nullopt;
    }

    QDBusConnection& bus_;
    QString service_;
};

// The shell's window on the test page with the tray beside it, as the program builds them; the
// tray host (when the test has one) is on the bus before the tray icon is made.
class TrayTest : public WindowTest {
  protected:
    explicit TrayTest(bool host = true) {
        if (host) watcher_ = fake_.watcher();
        tray_ = std::make_unique<Tray>(*app_, runtime_, QImage(), [this] { shell_->show_main_window(); });
    }
    ~TrayTest() override {
        desktop_->set_tray(nullptr);
        tray_.reset();
    }

    // The item's service name once the host has it.
    ItemClient item() {
        EXPECT_TRUE(wait_until([&] { return !watcher_->items().isEmpty(); }))
            << "the tray icon did not register";
        return ItemClient(fake_.bus(), watcher_->items().value(0));
    }

    fs::path session_file() const { return state_->config_dir / "session.json"; }

    // Adds a started torrent of 64 bytes (none of them on disk) as the page does; true once added.
    bool add_started(const std::string& name) {
        Settings s = settings_for_tests();
        s.download_dir = (folder_.path() / "downloads").string();
        state_->settings.set(s);
        const auto file = folder_.path() / (name + ".torrent");
        qf::test::write_text(file, qf::test::TorrentBuilder().name(name).length(64).torrent_bytes());
        return call("add_torrent", R"({"req":{"source":)" + json::to_json(file.string()) + R"(,"save_path":)" +
                                       json::to_json(s.download_dir) +
                                       R"(,"skip_files":[],"paused":false,"category":""}})")
            .ok;
    }

    FakeDesktop fake_;
    FakeWatcher* watcher_ = nullptr;
    std::unique_ptr<Tray> tray_;
};

TEST_F(TrayTest, RegistersWithItsTooltipMenuAndActivation) {
    ItemClient client = item();
    EXPECT_TRUE(Tray::available());
    // Before the driver reaches it, the tooltip is the product name.
    EXPECT_EQ(client.tooltip().first, "Quillfern");

    // From then on the driver's rates.
    desktop_->set_tray(tray_.get());
    const QString rates = "Quillfern\nDown 0.0 B/s  Up 0.0 B/s";
    EXPECT_TRUE(wait_until([&] { return client.tooltip().first == rates; }))
        << client.tooltip().first.toStdString();

    // Four items, in order, enabled, none a separator.
    std::vector<std::string> labels;
    for (const MenuEntry& e : client.menu()) {
        labels.push_back(e.props.value("label").toString().toStdString());
        EXPECT_NE(e.props.value("type").toString(), "separator");
        EXPECT_TRUE(!e.props.contains("enabled") || e.props.value("enabled").toBool());
    }
    EXPECT_EQ(labels, (std::vector<std::string>{"Show Quillfern", "Pause all", "Resume all", "Quit"}));

    // Activate (a left click in the host) brings a hidden window back, and a minimised one.
    MainWindow& w = shell_->window();
    w.hide();
    ASSERT_TRUE(client.activate());
    EXPECT_TRUE(wait_until([&] { return w.isVisible(); }));
    w.showMinimized();
    ASSERT_TRUE(client.activate());
    EXPECT_TRUE(wait_until([&] { return w.isVisible() && !w.isMinimized(); }));

    // With a host, closing hides the window into the tray (and asks for a save); "Show
    // Quillfern" brings it back.
    fs::remove(session_file());
    w.close();
    EXPECT_FALSE(w.isVisible());
    EXPECT_FALSE(w.isMinimized());
    ASSERT_TRUE(qf::test::saves_settled(*state_));
    EXPECT_TRUE(fs::exists(session_file()));
    ASSERT_TRUE(client.click("Show Quillfern"));
    EXPECT_TRUE(wait_until([&] { return w.isVisible(); }));
}

TEST_F(TrayTest, TooltipGoesOutOnlyWhenItChanges) {
    ItemClient client = item();
    SignalCounter changes;
    ASSERT_TRUE(fake_.bus().connect(watcher_->items().value(0), "/StatusNotifierItem",
                                    "org.kde.StatusNotifierItem", "NewToolTip", &changes, SLOT(seen())));
    // The match rule goes to the bus without waiting for its answer; a call on the same connection
    // returns only after the bus has taken it, so no signal can pass before the rule is in place.
    ASSERT_TRUE(fake_.bus().interface()->isServiceRegistered(watcher_->items().value(0)).value());
    // The signal of the icon's first tooltip, sent when it was shown, may still be on its way: the
    // bus takes our match rule and the icon's messages over different connections, in no fixed
    // order between them. The icon's own messages keep their order, and a property read is
    // answered after the signals sent before it; so once a change reads back, every earlier signal
    // has come, and the count starts there.
    const auto reads_back = [&](const QString& text) {
        const bool read = wait_until([&] { return client.tooltip().first == text; });
        QCoreApplication::processEvents();  // signals that came before the answer
        return read;
    };
    tray_->set_tooltip("Quillfern\nDown 1.0 KiB/s  Up 0.0 B/s");
    ASSERT_TRUE(reads_back("Quillfern\nDown 1.0 KiB/s  Up 0.0 B/s"));
    const int before = changes.count();
    EXPECT_GE(before, 1);
    for (int i = 0; i < 3; ++i) tray_->set_tooltip("Quillfern\nDown 1.0 KiB/s  Up 0.0 B/s");
    tray_->set_tooltip("Quillfern\nDown 2.0 KiB/s  Up 0.0 B/s");
    ASSERT_TRUE(reads_back("Quillfern\nDown 2.0 KiB/s  Up 0.0 B/s"));
    EXPECT_EQ(changes.count() - before, 1);
}

TEST_F(TrayTest, PauseAllAndResumeAllFromTheMenu) {
    ItemClient client = item();
    // An empty list is saved too.
    fs::remove(session_file());
    ASSERT_TRUE(client.click("Pause all"));
    EXPECT_TRUE(wait_until([&] { return fs::exists(session_file()); }));

    Settings s = settings_for_tests();
    s.download_dir = (folder_.path() / "downloads").string();
    s.max_active_downloads = 1;
    state_->settings.set(s);
    for (const char* name : {"tray-1", "tray-2", "tray-3"}) {
        const auto file = folder_.path() / (std::string(name) + ".torrent");
        qf::test::write_text(file, qf::test::TorrentBuilder().name(name).length(64).torrent_bytes());
        const auto r = call("add_torrent", R"({"req":{"source":)" + json::to_json(file.string()) +
                                               R"(,"save_path":)" + json::to_json(s.download_dir) +
                                               R"(,"skip_files":[],"paused":false,"category":""}})");
        ASSERT_TRUE(r.ok) << r.json;
    }
    const auto statuses = [&] {
        std::vector<std::pair<TorrentStatus::Kind, bool>> out;
        auto list = state_->torrents.lock();
        for (TorrentEntry& e : *list) out.emplace_back(lock_torrent(e.handle)->status.kind, e.queued);
        return out;
    };
    ASSERT_EQ(statuses().size(), 3u);
    ASSERT_TRUE(statuses()[1].second && statuses()[2].second) << "two wait for the one slot";

    // "Resume all" starts every one, the queued ones too.
    ASSERT_TRUE(client.click("Resume all"));
    EXPECT_TRUE(wait_until([&] {
        for (const auto& [kind, queued] : statuses()) {
            if (queued || kind != TorrentStatus::Downloading) return false;
        }
        return true;
    }));

    // Both run on the pool: the file shows the pause once the pause's own save has come (the
    // resume's save may still come before it).
    ASSERT_TRUE(client.click("Pause all"));
    const auto saved_paused = [&] {
        const auto saved = parse_session(qf::test::read_text(session_file()));
        if (!saved.ok() || saved.value().size() != 3) return false;
        for (const auto& entry : saved.value()) {
            if (!entry.paused || entry.queued) return false;
        }
        return true;
    };
    EXPECT_TRUE(wait_until(saved_paused));
    for (const auto& [kind, queued] : statuses()) {
        EXPECT_EQ(kind, TorrentStatus::Paused);
        EXPECT_FALSE(queued);
    }
}

TEST_F(TrayTest, PauseAllLeavesItsSaveToThePoolWhenTheDiskStalls) {
    ItemClient client = item();
    ASSERT_TRUE(add_started("stalled"));
    const auto paused = [&] {
        auto list = state_->torrents.lock();
        return !list->empty() && lock_torrent(list->front().handle)->status.kind == TorrentStatus::Paused;
    };
    ASSERT_TRUE(wait_until([&] { return fs::exists(session_file()) && !paused(); }));

    qf::test::SlowFile stalled(state_->config_dir / "session.json.tmp");
    fs::remove(session_file());  // so that the save writes
    // A save on the GUI thread (this one) would hold the click's answer, and the test, until the
    // disk answers: this lets the file go after a while, so that such a test fails and ends.
    std::mutex m;
    std::condition_variable cv;
    bool answered = false, let_go = false;
    std::thread guard([&] {
        std::unique_lock lk(m);
        if (cv.wait_for(lk, 120s, [&] { return answered; })) return;
        let_go = true;
        stalled.release();
    });
    const bool clicked = client.click("Pause all");
    {
        std::lock_guard lk(m);
        answered = true;
    }
    cv.notify_one();
    guard.join();
    ASSERT_FALSE(let_go) << "the click was answered only once the disk let the save go";
    ASSERT_TRUE(clicked);
    // The save waits in the pool while the torrent is paused and the window answers.
    ASSERT_TRUE(stalled.wait_for_writer());
    EXPECT_TRUE(wait_until(paused));
    EXPECT_TRUE(client.tooltip().first.startsWith("Quillfern"));
    EXPECT_FALSE(fs::exists(session_file()));
}

// Whole-list actions wait in the pool behind other work, run in the order they were clicked, and a
// quit's save comes after those already clicked: with every pool thread busy, "Pause all",
// "Pause all", "Resume all", then the quit's waits, which return with the last click's state saved.
// Every other order of these clicks ends paused.
TEST_F(TrayTest, WholeListActionsRunInClickOrderBeforeAQuitsSave) {
    ItemClient client = item();
    ASSERT_TRUE(add_started("ordered"));

    std::promise<void> go;
    std::shared_future<void> gate = go.get_future().share();
    std::atomic<std::size_t> busy{0};
    const std::size_t threads = runtime_.blocking_threads();
    for (std::size_t i = 0; i < threads; ++i) {
        asio::post(runtime_.blocking_pool(), [gate, &busy] {
            ++busy;
            gate.wait();
        });
    }
    ASSERT_TRUE(wait_until([&] { return busy.load() == threads; }));
    for (const char* label : {"Pause all", "Pause all", "Resume all"}) ASSERT_TRUE(client.click(label));
    std::thread opener([&] {
        std::this_thread::sleep_for(200ms);
        go.set_value();
    });
    // The quit's order (save_for_quit): the clicked actions, then its own save, which the
    // actions' saves come before.
    tray_->finish_list_actions();
    save_session(*state_);
    opener.join();
    {
        auto list = state_->torrents.lock();
        ASSERT_EQ(list->size(), 1u);
        EXPECT_NE(lock_torrent(list->front().handle)->status.kind, TorrentStatus::Paused);
    }
    const auto saved = parse_session(qf::test::read_text(session_file()));
    ASSERT_TRUE(saved.ok());
    ASSERT_EQ(saved.value().size(), 1u);
    EXPECT_FALSE(saved.value()[0].paused);
}

class TrayWithoutHost : public TrayTest {
  protected:
    TrayWithoutHost() : TrayTest(false) {}
};

TEST_F(TrayWithoutHost, StartsAndCloseMinimises) {
    EXPECT_FALSE(Tray::available());
    MainWindow& w = shell_->window();
    fs::remove(session_file());
    w.close();
    EXPECT_TRUE(w.isVisible()) << "a hidden window could not be brought back without a tray";
    EXPECT_TRUE(w.isMinimized());
    ASSERT_TRUE(qf::test::saves_settled(*state_));
    EXPECT_TRUE(fs::exists(session_file()));
}

// The processes whose parent is this one, besides `known`.
std::set<pid_t> children_besides(const std::set<pid_t>& known) {
    std::set<pid_t> out;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = qf::test::read_text(entry.path() / "stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        int ppid = 0;
        char state = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
        const pid_t pid = std::stoi(name);
        if (ppid == ::getpid() && state != 'Z' && !known.contains(pid)) out.insert(pid);
    }
    return out;
}

TEST(TrayProgram, QuitFromTheMenuSavesAndEndsWithZero) {
    // Whatever the program leaves behind comes to us, so that we can see it.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    const std::set<pid_t> before = children_besides({});
    FakeDesktop fake;
    FakeWatcher* watcher = fake.watcher();
    TempFolder folder;
    const fs::path root = folder.path();
    for (const char* d : {"home", "config", "run", "downloads"}) fs::create_directories(root / d);
    fs::permissions(root / "run", fs::perms::owner_all, fs::perm_options::replace);
    Settings s;
    s.download_dir = (root / "downloads").string();
    s.listen_port = 0;
    const fs::path config = root / "config" / "com.marrowfen.tidewick";
    qf::test::write_text(config / "settings.json", settings_file_text(s));

    std::vector<std::string> env = {"HOME=" + (root / "home").string(),
                                    "XDG_CONFIG_HOME=" + (root / "config").string(),
                                    "XDG_RUNTIME_DIR=" + (root / "run").string(), "QT_QPA_PLATFORM=xcb"};
    for (const char* keep : {"PATH", "DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "TMPDIR", "ASAN_OPTIONS",
                             "UBSAN_OPTIONS", "QTWEBENGINE_DISABLE_SANDBOX"}) {
        if (const char* v = std::getenv(keep)) env.push_back(std::string(keep) + "=" + v);
    }
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string bin = QF_QUILLFERN_BIN;
    char* argv[] = {bin.data(), nullptr};
    const fs::path log = root / "program.log";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, argv[0], &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    int status = -1;
    const auto exited = [&] { return ::waitpid(pid, &status, WNOHANG) == pid; };

    ASSERT_TRUE(wait_until([&] { return !watcher->items().isEmpty() || exited(); }, 120s))
        << qf::test::read_text(log);
    ItemClient client(fake.bus(), watcher->items().value(0));
    // The driver's first pass has run once the tooltip carries the rates.
    ASSERT_TRUE(wait_until([&] { return client.tooltip().first.startsWith("Quillfern\nDown "); }, 120s))
        << client.tooltip().first.toStdString();
    fs::remove(config / "session.json");
    // What counts is the effect, the session saved and the exit status, not the menu's answer.
    ASSERT_TRUE(client.send_click("Quit"));
    ASSERT_TRUE(wait_until(exited, 60s)) << qf::test::read_text(log);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << qf::test::read_text(log);
    EXPECT_TRUE(fs::exists(config / "session.json"));
    // The web engine's processes go with it.
    EXPECT_TRUE(wait_until(
        [&] {
            while (::waitpid(-1, nullptr, WNOHANG) > 0) {
            }
            return children_besides(before).empty();
        },
        30s));
}

}  // namespace
}  // namespace qf::desktop::test

/*
 * Drives the shell's main window through the WindowTest rig: each test runs script in the page
 * with js(), sends commands with call() over either the channel or the HTTP endpoint, and polls
 * with wait_until until the page or the core shows the outcome. The cases cover the page's script
 * policy, command answers and errors, event order and holding before ready(), keeping the page on
 * its own origin, file drags, the open dialog, clipboard access, window geometry, closing with and
 * without the tray, and freezing while hidden. CountingServer gives the page an outside target
 * whose request count shows whether the engine ever reached it.
 */
#include <atomic>
#include <functional>
#include <thread>

#include <QClipboard>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMimeData>
#include <QScreen>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>
#include <QWebEngineView>

#include "core/commands.hpp"
#include "tests/support/torrent_builder.hpp"
#include "tests/desktop/qt/window_support.hpp"

namespace qf::desktop::test {
namespace {

// A loopback HTTP server that counts requests and answers each with a script.
class CountingServer {
public:
    // Listens on port 0 so the system picks a free port; url() reads the chosen port back.
    CountingServer() {
        server_.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server_, &QTcpServer::newConnection, [this] {
            while (QTcpSocket* s = server_.nextPendingConnection()) {
                // Counted per accepted connection, before any request is read, so an expected
                // count of 0 means the engine never opened a socket here.
                ++requests;
                // The reply is written without reading the request; its script sets
                // window.foreignRan, so a script that was loaded and run would show up in the
                // page.
                s->write("HTTP/1.0 200 OK\r\nContent-Type: text/javascript\r\n\r\nwindow.foreignRan = true;\n");
                s->disconnectFromHost();
            }
        });
    }
    QString url(const QString& path) const { return QString("http://127.0.0.1:%1%2").arg(server_.serverPort()).arg(path); }
    int requests = 0;

private:
    QTcpServer server_;
};

using WindowPage = WindowTest;

// Adds one inline script and one script from the loopback server; the policy must refuse both (at
// least two violation events) while a data: SVG image still loads at its declared width of 7.
TEST_F(WindowPage, PolicyBlocksInlineAndForeignScriptsButShowsDataImages) {
    CountingServer server;
    js("window.violations = 0; document.addEventListener('securitypolicyviolation', () => window.violations++); "
       "const s = document.createElement('script'); s.textContent = 'window.inlineRan = true'; "
       "document.head.append(s); true");
    js(QString("const f = document.createElement('script'); f.src = '%1'; "
               "f.onerror = () => { window.foreignDone = true; }; f.onload = () => { window.foreignDone = true; }; "
               "document.head.append(f); "
               "const i = new Image(); i.onload = () => { window.imageWidth = i.naturalWidth; }; "
               "i.onerror = () => { window.imageWidth = -1; }; "
               "i.src = 'data:image/svg+xml;utf8,<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"7\" height=\"3\"/>'; "
               "true")
           .arg(server.url("/x.js")));
    // Waits for both the script's onload/onerror and the image's handlers, so the checks below see
    // settled values; a failed image would leave -1.
    ASSERT_TRUE(wait_until([&] { return js("window.foreignDone === true && window.imageWidth !== undefined").toBool(); }));
    EXPECT_FALSE(js("window.inlineRan === true").toBool());
    EXPECT_FALSE(js("window.foreignRan === true").toBool());
    // Zero requests shows the foreign script was refused before any fetch, not fetched and then
    // kept from running.
    EXPECT_EQ(server.requests, 0);
    EXPECT_GE(js("window.violations").toInt(), 2);
    EXPECT_EQ(js("window.imageWidth").toInt(), 7);
}

TEST_F(WindowPage, CommandsAnswerThroughTheBridge) {
    std::string direct;
    // The command layer's own text for get_state, compared below with what reaches the page
    // through each path.
    invoke_handler(*app_, "get_state", "", [&](Reply r) { direct = r.json; });

    struct Case {
        const char* name;
        const char* args;
        bool ok;
        const char* json;
    };
    // A null json means only the ok flag is checked for that case; the others must match the error
    // text exactly.
    const Case cases[] = {
        {"get_details", "{}", false, "\"invalid arguments for command `get_details`: missing key `id`\""},
        {"get_details", "{\"id\":\"x\"}", false, nullptr},
        {"get_details", "{\"id\":99}", false, "\"torrent not found\""},
        {"pause", "[1]", false, nullptr},
        {"Pause", "{\"ids\":[]}", false, "\"command Pause not found\""},
        {"plugin:dialog|save", "{}", false, "\"command plugin:dialog|save not found\""},
        {"take_pending_sources", "", true, "[]"},
        // Names and arguments that the request's escaping must carry unchanged.
        {"a/b?c#d%e", "{}", false, "\"command a/b?c#d%e not found\""},
        {"get_details", "{\"id\":\"&=+ %2F \xC3\xA9\xC3\xA8 \\ud83d\\ude00\"}", false, nullptr},
    };
    // Each case runs once per path, so the channel and the endpoint must give the same answers.
    for (const Via via : {Via::channel, Via::endpoint}) {
        SCOPED_TRACE(via == Via::channel ? "channel" : "endpoint");
        // get_state through the page is the command layer's own text.
        const auto state = call("get_state", "{}", via);
        EXPECT_TRUE(state.ok);
        EXPECT_EQ(state.json, direct);
        for (const auto& c : cases) {
            const auto r = call(c.name, c.args, via);
            EXPECT_EQ(r.ok, c.ok) << c.name << " " << c.args;
            if (c.json) {
                EXPECT_EQ(r.json, c.json) << c.name << " " << c.args;
            }
        }
    }
    // The page's bridge object must have no save or message members.
    EXPECT_TRUE(js("typeof bridge.save === 'undefined' && typeof bridge.message === 'undefined'").toBool());
}

TEST_F(WindowPage, CommandEndpointTakesOnlyThePagesPosts) {
    // The answer's type tells success from failure.
    EXPECT_EQ(call("get_settings", "{}", Via::endpoint).type.substr(0, 16), "application/json");
    // Prefix compares allow parameters after the type; 16 and 36 are the lengths of
    // "application/json" and "application/vnd.quillfern.error+json".
    EXPECT_EQ(call("Pause", "{}", Via::endpoint).type.substr(0, 36), "application/vnd.quillfern.error+json");

    // A GET (what a link, an image or a navigation would send) runs nothing: no torrent is added.
    const std::string link = "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567";
    json::Writer w;
    w.begin_object().key("req").begin_object().field("source", link).field("save_path", "/tmp");
    w.key("skip_files").begin_array().end_array().field("paused", true).field("category", "").end_object().end_object();
    const QString args = QString::fromStdString(json::to_json(w.take()));
    // The same add_torrent request sent with method GET must fail; its reply lands under the key
    // 'get'.
    js(QString("postCall('get', 'add_torrent', %1, 'GET'); true").arg(args));
    ASSERT_TRUE(wait_until([&] { return js("window.replies.get !== undefined").toBool(); }));
    EXPECT_TRUE(js("window.replies.get.failed === true").toBool());
    // An image fetch to the endpoint with the command and arguments in the query; no answer is
    // read, and the torrent count at the end shows it added nothing.
    js(QString("const img = document.createElement('img'); img.src = bridge.callUrl + 'add_torrent?' + "
               "encodeURIComponent(%1); document.body.append(img); true")
           .arg(args));
    // An empty name is no command; the endpoint is not the page either.
    js("postCall('empty', '', '{}'); true");
    ASSERT_TRUE(wait_until([&] { return js("window.replies.empty !== undefined").toBool(); }));
    EXPECT_TRUE(js("window.replies.empty.failed === true").toBool());
    // A later command, in call order behind anything the refused requests could have started.
    EXPECT_NE(call("get_state", "{}", Via::endpoint).json.find("\"torrents\":[]"), std::string::npos);
    EXPECT_EQ(commands::get_state(app_->state).torrents.size(), 0u);
}

TEST_F(WindowPage, AddTorrentIsAnsweredFromTheRuntime) {
    // The space and '#' in the file name check that the path reaches the command unchanged.
    const auto file = folder_.path() / "a b#c.torrent";
    qf::test::write_text(file, qf::test::TorrentBuilder().name("shared").length(1000).torrent_bytes());
    const auto other = folder_.path() / "other.torrent";
    qf::test::write_text(other, qf::test::TorrentBuilder().name("other").length(2000).torrent_bytes());
    const auto args = [&](const std::filesystem::path& source) {
        json::Writer w;
        w.begin_object().key("req").begin_object().field("source", source.string());
        w.field("save_path", (folder_.path() / "save").string()).key("skip_files").begin_array().end_array();
        w.field("paused", true).field("category", "").end_object().end_object();
        return w.take();
    };
    const auto r = call("add_torrent", args(file));
    EXPECT_TRUE(r.ok) << r.json;
    // Ids follow the order of adding across both paths: 1 through the channel, then 2 through the
    // endpoint.
    EXPECT_EQ(r.json, "1");
    const auto r2 = call("add_torrent", args(other), Via::endpoint);
    EXPECT_TRUE(r2.ok) << r2.json;
    EXPECT_EQ(r2.json, "2");
}

TEST_F(WindowPage, EventsFromRuntimeThreadsAndHeldUntilReady) {
    // Before ready(): held, in order.
    shell_->on_second_instance({{"quillfern", "magnet:?xt=1", "rel/a.torrent", "file:///x%20y.torrent"}, "/home/u", "", ""});
    // Emitted from a coroutine on the runtime's threads, not from the Qt thread.
    runtime_.spawn([](App& app) -> Awaitable<void> {
        (void)app.desktop.emit("remote-changed", "null");
        co_return;
    }(*app_));
    // Time for events to arrive had they not been held; the page must still have none.
    QTest::qWait(300);
    EXPECT_TRUE(events().empty());
    js("bridge.ready(); true");
    ASSERT_TRUE(wait_until([&] { return events().size() == 2; }));
    EXPECT_EQ(events()[0], "open-sources [\"magnet:?xt=1\",\"/home/u/rel/a.torrent\",\"/x y.torrent\"]");
    EXPECT_EQ(events()[1], "remote-changed null");

    // Once ready, events go out at once; a later launch without sources sends none.
    shell_->on_second_instance({{"quillfern"}, "/", "", ""});
    (void)app_->desktop.emit("torrent-completed", "\"name\"");
    ASSERT_TRUE(wait_until([&] { return events().size() == 3; }));
    EXPECT_EQ(events()[2], "torrent-completed \"name\"");

    // A reload listens anew: events wait for its ready() again, and answers to the old page are dropped.
    // The old document is marked, so that the wait below cannot be answered by it while the new
    // one is still loading.
    js("window.beforeReload = true; true");
    page().triggerAction(QWebEnginePage::Reload);
    // Waiting for the bridge to drop its ready state first ties the next wait to the reloaded
    // document.
    ASSERT_TRUE(wait_until([&] { return !bridge().page_ready(); }));
    ASSERT_TRUE(wait_until([&] {
        return js("window.beforeReload === undefined && window.bridgeReady === true").toBool();
    }));
    (void)app_->desktop.emit("torrent-completed", "\"later\"");
    // An event sent after the reload but before the new ready() must stay held for that long.
    QTest::qWait(200);
    EXPECT_TRUE(events().empty());
    js("bridge.ready(); true");
    ASSERT_TRUE(wait_until([&] { return events().size() == 1; }));
    EXPECT_EQ(events()[0], "torrent-completed \"later\"");
}

TEST_F(WindowPage, StaysOnItsOwnPage) {
    // A popup, a navigation away and an iframe aimed at the server must all be refused, leaving
    // zero requests and the original page.
    CountingServer server;
    EXPECT_TRUE(js(QString("window.open('%1') === null").arg(server.url("/popup"))).toBool());
    js(QString("location.href = '%1'; true").arg(server.url("/away")));
    QTest::qWait(500);
    js("const fr = document.createElement('iframe'); fr.src = '" + server.url("/frame") + "'; document.body.append(fr); true");
    QTest::qWait(500);
    // Still on the app's own scheme, so the navigation did not happen.
    EXPECT_EQ(page().url().scheme(), "quillfern");
    EXPECT_EQ(server.requests, 0);
    EXPECT_TRUE(js("window.bridgeReady === true").toBool()) << "the page was not replaced";
}

// Drives drag events straight at the view's focus proxy and checks the page events they become,
// with positions written as floats such as 40.0.
TEST_F(WindowPage, FileDragsBecomePageEvents) {
    js("bridge.ready(); true");
    const std::vector<std::string> names = {"/tmp/a b.torrent", "/tmp/x#1.torrent", "/tmp/\xC3\xA9t\xC3\xA9.torrent"};
    QMimeData files;
    QList<QUrl> urls;
    for (const auto& n : names) urls << QUrl::fromLocalFile(QString::fromStdString(n));
    files.setUrls(urls);
    QWidget* target = shell_->window().view()->focusProxy();
    ASSERT_NE(target, nullptr);
    const QPoint at(40, 30);
    QDragEnterEvent enter(at, Qt::CopyAction, &files, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &enter);
    EXPECT_TRUE(enter.isAccepted());
    QDragMoveEvent move(QPoint(41, 31), Qt::CopyAction, &files, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &move);
    QDropEvent drop(QPointF(42, 32), Qt::CopyAction, &files, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &drop);
    // A second enter after the drop starts a new drag and carries the paths again.
    QDragEnterEvent again(at, Qt::CopyAction, &files, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &again);
    // A leave carries no payload, so its event is "drag-leave null".
    QDragLeaveEvent leave;
    QCoreApplication::sendEvent(target, &leave);
    // Text is the web content's own business.
    QMimeData text;
    // A text-only drag produces no page event, which is why exactly five are expected.
    text.setText("hello");
    QDragEnterEvent text_enter(at, Qt::CopyAction, &text, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &text_enter);

    ASSERT_TRUE(wait_until([&] { return events().size() == 5; }));
    const std::string paths = json::to_json(names);
    const auto e = events();
    EXPECT_EQ(e[0], "drag-enter {\"paths\":" + paths + ",\"position\":{\"x\":40.0,\"y\":30.0}}");
    EXPECT_EQ(e[1], "drag-over {\"position\":{\"x\":41.0,\"y\":31.0}}");
    EXPECT_EQ(e[2], "drag-drop {\"paths\":" + paths + ",\"position\":{\"x\":42.0,\"y\":32.0}}");
    EXPECT_EQ(e[3], "drag-enter {\"paths\":" + paths + ",\"position\":{\"x\":40.0,\"y\":30.0}}");
    EXPECT_EQ(e[4], "drag-leave null");
}

TEST_F(WindowPage, OpenDialogAnswersWithPathsOrNull) {
    const auto dir = folder_.path() / "pick";
    qf::test::write_text(dir / "one.torrent", "x");
    qf::test::write_text(dir / "two #2.torrent", "x");
    std::filesystem::create_directories(dir / "sub");
    const QString dir_q = QString::fromStdString(dir.string());

    // Sends the request, waits until the bridge's dialog exists and is visible, and returns it for
    // the test to answer.
    const auto open = [&](int id, const std::string& options) {
        js(QString("bridge.openDialog(%1, %2); true").arg(id).arg(QString::fromStdString(json::to_json(options))));
        EXPECT_TRUE(wait_until([&] { return bridge().open_dialog() != nullptr && bridge().open_dialog()->isVisible(); }));
        return bridge().open_dialog();
    };
    const auto answer = [&](int id) {
        const QString key = QString("window.replies[%1]").arg(id);
        EXPECT_TRUE(wait_until([&] { return js(key + " !== undefined").toBool(); }));
        return js(key + ".json").toString().toStdString();
    };

    // Two files: an array.
    QFileDialog* d = open(1, R"({"multiple":true,"title":"Open torrent files","filters":[{"name":"Torrents","extensions":["torrent"]}],"defaultPath":")" + dir.string() + "\"}");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->windowTitle(), "Open torrent files");
    EXPECT_EQ(d->fileMode(), QFileDialog::ExistingFiles);
    EXPECT_TRUE(d->isModal() || d->windowModality() == Qt::WindowModal);
    // One dialog at a time.
    js("bridge.openDialog(2, '{}'); true");
    EXPECT_EQ(answer(2), "\"a dialog is already open\"");
    // Page calls are still served while it is open.
    EXPECT_TRUE(call("get_settings", "").ok);
    // The widget dialog's file name field, found by its object name; quoted names select both
    // files at once.
    d->findChild<QLineEdit*>("fileNameEdit")->setText("\"one.torrent\" \"two #2.torrent\"");
    QMetaObject::invokeMethod(d, "accept");
    EXPECT_EQ(answer(1), json::to_json(std::vector<std::string>{(dir / "one.torrent").string(), (dir / "two #2.torrent").string()}));

    // Cancelled: null.
    d = open(3, R"({"multiple":true})");
    ASSERT_NE(d, nullptr);
    // A cancelled dialog answers null rather than an empty array.
    d->reject();
    EXPECT_EQ(answer(3), "null");

    // A folder: one text.
    d = open(4, R"({"directory":true,"defaultPath":")" + dir.string() + "\"}");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->fileMode(), QFileDialog::Directory);
    // In directory mode, accepting takes the current directory, so the answer is one JSON string.
    d->setDirectory(QString::fromStdString((dir / "sub").string()));
    QMetaObject::invokeMethod(d, "accept");
    EXPECT_EQ(answer(4), json::to_json((dir / "sub").string()));

    // Options the bridge cannot use are refused without a dialog.
    js("bridge.openDialog(5, '{\"filters\":[{\"name\":\"x\",\"extensions\":[\"*\"]}]}'); true");
    EXPECT_NE(answer(5).find("invalid dialog options"), std::string::npos);
    EXPECT_EQ(bridge().open_dialog(), nullptr);
}

TEST_F(WindowPage, PageMayWriteTheClipboardButNotReadIt) {
    // Activated first, since clipboard writes are checked against a focused window.
    shell_->window().show_and_activate();
    js("window.clip = 'pending'; navigator.clipboard.writeText('magnet:?xt=copied')"
       ".then(() => { window.clip = 'ok'; }, (e) => { window.clip = e.name; }); true");
    ASSERT_TRUE(wait_until([&] { return js("window.clip").toString() != "pending"; }));
    EXPECT_EQ(js("window.clip").toString(), "ok");
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "magnet:?xt=copied");
    js("window.paste = 'pending'; navigator.clipboard.readText()"
       ".then(() => { window.paste = 'read'; }, (e) => { window.paste = e.name; }); true");
    ASSERT_TRUE(wait_until([&] { return js("window.paste").toString() != "pending"; }));
    // Reading is refused; the page sees an error name instead of "read".
    EXPECT_NE(js("window.paste").toString(), "read");
}

// The offscreen screen is 1600 x 1000, larger than the window's 1320 x 820 default, so the min()
// checks expect the full default size.
TEST_F(WindowPage, OpensCentredAtItsSizeWithinTheScreen) {
    MainWindow& w = shell_->window();
    const QRect free = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_EQ(free.size(), QSize(1600, 1000)) << "the test screen";
    EXPECT_EQ(w.minimumSize(), QSize(900, 560));
    EXPECT_EQ(w.width(), std::min(1320, free.width()));
    EXPECT_EQ(w.height(), std::min(820, free.height()));
    EXPECT_TRUE(free.contains(w.frameGeometry()));
    // Centred to within the frame that the platform adds around it.
    const QMargins frame(w.geometry().left() - w.frameGeometry().left(), w.geometry().top() - w.frameGeometry().top(), 0, 0);
    EXPECT_LE(std::abs(w.geometry().center().x() - free.center().x()), frame.left() + 1);
    EXPECT_LE(std::abs(w.geometry().center().y() - free.center().y()), frame.top() + 1);
    EXPECT_EQ(w.windowTitle(), "Quillfern");
}

TEST_F(WindowPage, CloseWithCloseToTrayKeepsTheWindowAndSavesTheSession) {
    const auto session = folder_.path() / "config" / "session.json";
    // Waits for the startup restore so it cannot race the save checked below.
    ASSERT_TRUE(wait_until([&] { return state_->session_file.lock()->restored; }));
    // Removed first, so its presence afterwards shows the close wrote it.
    std::filesystem::remove(session);
    // With close-to-tray on, close() is refused and the window stays shown.
    EXPECT_FALSE(shell_->window().close());
    // Asked for, on the pool: the window does not wait for the disk.
    ASSERT_TRUE(qf::test::saves_settled(*state_));
    EXPECT_TRUE(std::filesystem::exists(session));
    EXPECT_TRUE(shell_->window().isVisible());
}

TEST_F(WindowPage, TheDocumentIsHiddenWhileTheWindowIsMinimisedOrHidden) {
    // The page polls only while its document is visible; minimised or hidden in the tray it is
    // frozen (it runs nothing), and shown again it runs and answers as before.
    MainWindow& w = shell_->window();
    const auto visibility = [&] { return js("document.visibilityState").toString(); };
    const auto frozen = [&] { return page().lifecycleState() == QWebEnginePage::LifecycleState::Frozen; };
    ASSERT_EQ(visibility(), "visible");
    const struct {
        const char* step;
        std::function<void()> act;
        const char* expected;  // null: frozen
    } steps[] = {
        {"minimised", [&] { w.setWindowState(w.windowState() | Qt::WindowMinimized); }, nullptr},
        {"brought back", [&] { w.show_and_activate(); }, "visible"},
        {"hidden to the tray", [&] { w.hide(); }, nullptr},
        {"shown from the tray", [&] { w.show_and_activate(); }, "visible"},
        {"hidden again", [&] { w.hide(); }, nullptr},
        {"shown again", [&] { w.show_and_activate(); }, "visible"},
    };
    // A null expected value waits for the frozen lifecycle state; otherwise it waits until the
    // page is thawed and reports the expected visibility.
    for (const auto& s : steps) {
        s.act();
        if (!s.expected) {
            EXPECT_TRUE(wait_until(frozen)) << s.step;
            continue;
        }
        EXPECT_TRUE(wait_until([&] { return !frozen() && visibility() == s.expected; }))
            << s.step << ": " << visibility().toStdString();
    }
    // The bridge works after the thaw.
    EXPECT_TRUE(call("get_settings", "{}").ok);
}

class WindowNoTray : public WindowTest {
protected:
    // Uses the rig's Settings constructor so the window starts with close-to-tray off.
    WindowNoTray() : WindowTest(without_tray()) {}
    static Settings without_tray() {
        Settings s = settings_for_tests();
        s.close_to_tray = false;
        return s;
    }
};

TEST_F(WindowNoTray, CloseWithoutCloseToTrayClosesAndSavesTheSession) {
    const auto session = folder_.path() / "config" / "session.json";
    ASSERT_TRUE(wait_until([&] { return state_->session_file.lock()->restored; }));
    std::filesystem::remove(session);
    // Without the tray the close succeeds, and the session file is checked right after it, with no
    // wait for pending saves.
    EXPECT_TRUE(shell_->window().close());
    EXPECT_TRUE(std::filesystem::exists(session));
    EXPECT_FALSE(shell_->window().isVisible());
}

}  // namespace
}  // namespace qf::desktop::test

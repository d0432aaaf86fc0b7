// The window's extras: a new renderer for one that died, the edit menu of text fields, the page
// from a development server.
#include <csignal>

#include <QAction>
#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTcpServer>
#include <QTcpSocket>
#include <QWebEngineView>

#include "desktop/shell/page.hpp"
#include "tests/desktop/qt/window_support.hpp"

namespace qf::desktop::test {
namespace {

using WindowExtras = WindowTest;

TEST(AppIcon, EverySizeIsBuiltIn) {
    for (int size : {16, 24, 32, 48, 64, 128, 256}) {
        const QImage icon(QString(":/icons/quillfern-%1.png").arg(size));
        EXPECT_EQ(icon.size(), QSize(size, size)) << size;
        EXPECT_TRUE(icon.hasAlphaChannel()) << size;
    }
}

TEST_F(WindowExtras, ADeadRendererIsReplacedAndThePageComesBack) {
    js("window.marker = 1; true");
    const qint64 first = page().renderProcessPid();
    ASSERT_GT(first, 0);
    ASSERT_EQ(::kill(static_cast<pid_t>(first), SIGKILL), 0);
    ASSERT_TRUE(wait_until([&] { return page().renderProcessPid() > 0 && page().renderProcessPid() != first; }))
        << "no new renderer";
    ASSERT_TRUE(wait_until([&] { return js("window.bridgeReady === true").toBool(); }));
    EXPECT_FALSE(js("window.marker === 1").toBool()) << "a new document";
    EXPECT_TRUE(call("get_state", "{}").ok) << "the bridge serves the new page";
}

// The fourth death within a minute: a message drawn by Qt with a button that brings the page
// back, and what was sent to the page meanwhile reaches the new one.
TEST_F(WindowExtras, RenderersThatKeepDyingGiveAMessageAndTryAgainBringsThePageBack) {
    MainWindow& w = shell_->window();
    qint64 last = 0;
    for (int death = 1; death <= 4; ++death) {
        SCOPED_TRACE(death);
        ASSERT_TRUE(wait_until([&] { return page().renderProcessPid() > 0 && page().renderProcessPid() != last; }))
            << "no renderer";
        // Killed once its page has loaded: a renderer lost while a load is under way is replaced
        // by the engine itself, for that load.
        ASSERT_TRUE(wait_until([&] { return js("window.bridgeReady === true").toBool(); }));
        last = page().renderProcessPid();
        ASSERT_EQ(::kill(static_cast<pid_t>(last), SIGKILL), 0);
        if (death < 4) {
            ASSERT_TRUE(wait_until([&] { return page().renderProcessPid() != last; }));
            EXPECT_EQ(w.stopped_message(), nullptr);
        }
    }
    ASSERT_TRUE(wait_until([&] { return w.stopped_message() != nullptr; })) << "no message";
    EXPECT_TRUE(w.stopped_message()->isVisible());
    EXPECT_FALSE(w.view()->isVisible());
    const auto* text = w.stopped_message()->findChild<QLabel*>();
    ASSERT_NE(text, nullptr);
    EXPECT_TRUE(text->text().contains("stopped working")) << text->text().toStdString();
    // Showing the window again within the minute keeps the message: the budget is spent.
    shell_->show_main_window();
    EXPECT_NE(w.stopped_message(), nullptr);
    // The engine may still name the renderer it has just lost.
    const qint64 now = page().renderProcessPid();
    EXPECT_TRUE(now <= 0 || now == last) << "a new renderer " << now;

    bridge().send_event("open-sources", "[\"magnet:?xt=urn:btih:held\"]");
    QTest::mouseClick(w.try_again_button(), Qt::LeftButton);
    EXPECT_EQ(w.stopped_message(), nullptr);
    EXPECT_TRUE(w.view()->isVisible());
    ASSERT_TRUE(wait_until([&] { return page().renderProcessPid() > 0 && page().renderProcessPid() != last; }));
    ASSERT_TRUE(wait_until([&] { return js("window.bridgeReady === true").toBool(); }));
    js("bridge.ready(); true");
    ASSERT_TRUE(wait_until([&] { return !events().empty(); }));
    EXPECT_EQ(events(), std::vector<std::string>{"open-sources [\"magnet:?xt=urn:btih:held\"]"});
    EXPECT_TRUE(call("get_state", "{}").ok);
}

TEST_F(WindowExtras, TextFieldsGetTheEditMenuAndNothingElseGetsAMenu) {
    shell_->window().show_and_activate();
    js("document.body.insertAdjacentHTML('beforeend', '<input id=t value=\"hello world\" "
       "style=\"position:fixed;left:20px;top:100px;width:300px;height:30px\">"
       "<p id=p style=\"position:fixed;left:20px;top:200px\">plain text</p>'); "
       "t.focus(); t.select(); true");
    QWidget* target = shell_->window().view()->focusProxy();
    ASSERT_NE(target, nullptr);
    int requests = 0;
    QObject::connect(shell_->window().view(), &QWidget::customContextMenuRequested, [&] { ++requests; });
    const auto right_click = [&](QPoint at) {
        QTest::mousePress(target, Qt::RightButton, {}, at);
        QTest::mouseRelease(target, Qt::RightButton, {}, at);
    };

    right_click({60, 115});
    ASSERT_TRUE(wait_until([&] { return shell_->window().edit_menu() != nullptr; })) << "no menu for the text field";
    QMenu* menu = shell_->window().edit_menu();
    QStringList texts;
    for (QAction* a : menu->actions()) texts << a->text() + (a->isEnabled() ? "" : " (off)");
    // Paste depends on what the clipboard holds; the rest on the selection.
    ASSERT_EQ(texts.size(), 4);
    EXPECT_EQ(texts[0], "Cut");
    EXPECT_EQ(texts[1], "Copy");
    EXPECT_TRUE(texts[2].startsWith("Paste"));
    EXPECT_EQ(texts[3], "Select All");

    QGuiApplication::clipboard()->clear();
    menu->actions()[1]->trigger();
    ASSERT_TRUE(wait_until([&] { return QGuiApplication::clipboard()->text() == "hello world"; })) << "Copy did not copy";
    menu->close();
    ASSERT_TRUE(wait_until([&] { return shell_->window().edit_menu() == nullptr; }));

    // Paste reaches the field although the page's script may not read the clipboard.
    QGuiApplication::clipboard()->setText("pasted");
    js("t.focus(); t.select(); true");
    right_click({60, 115});
    ASSERT_TRUE(wait_until([&] { return shell_->window().edit_menu() != nullptr; }));
    menu = shell_->window().edit_menu();
    ASSERT_TRUE(menu->actions()[2]->isEnabled());
    menu->actions()[2]->trigger();
    ASSERT_TRUE(wait_until([&] { return js("t.value").toString() == "pasted"; })) << js("t.value").toString().toStdString();
    menu->close();
    ASSERT_TRUE(wait_until([&] { return shell_->window().edit_menu() == nullptr; }));

    // Plain text: the engine asks, the window shows nothing.
    const int before = requests;
    right_click({40, 205});
    ASSERT_TRUE(wait_until([&] { return requests > before; }));
    QTest::qWait(100);
    EXPECT_EQ(shell_->window().edit_menu(), nullptr);
}

// Serves the test page over loopback HTTP, as the page's development server would.
class PageServer {
public:
    PageServer() {
        server_.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server_, &QTcpServer::newConnection, [this] {
            while (QTcpSocket* s = server_.nextPendingConnection()) {
                QObject::connect(s, &QTcpSocket::readyRead, s, [s] {
                    const QByteArray head = s->readAll();
                    const QList<QByteArray> words = head.split(' ');
                    const std::string path = words.size() > 1 ? words[1].toStdString() : "/";
                    const auto* asset = shell::find_asset(qf::generated::fixture_page_assets(), path);
                    const auto body = asset ? shell::decode_asset(*asset) : Result<std::string>(fail("none"));
                    if (!body) {
                        s->write("HTTP/1.0 404 Not Found\r\n\r\n");
                    } else {
                        s->write(QString("HTTP/1.0 200 OK\r\nContent-Type: %1\r\nContent-Length: %2\r\n\r\n")
                                     .arg(QString::fromUtf8(asset->mime.data(), static_cast<int>(asset->mime.size())))
                                     .arg(body->size())
                                     .toUtf8());
                        s->write(body->data(), static_cast<qint64>(body->size()));
                    }
                    s->disconnectFromHost();
                });
                QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
            }
        });
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.serverPort()) + "/"; }

private:
    QTcpServer server_;
};

TEST_F(WindowExtras, ADevelopmentBuildShowsTheDevelopmentServersPage) {
    PageServer dev;
    PageServer other;
    AppContext context;
    context.assets = qf::generated::fixture_page_assets();
    context.dev_server = dev.url();
    shell_.reset();
    shell_ = std::make_unique<Shell>(context, *app_, *desktop_);
    shell_->window().show();
    ASSERT_TRUE(wait_until([&] { return js("window.bridgeReady === true").toBool(); })) << "the page did not load";
    EXPECT_EQ(page().url().toString().toStdString(), dev.url());
    EXPECT_TRUE(call("get_state", "{}").ok);
    // The command endpoint answers only the embedded page's origin: this page calls through the
    // channel.
    EXPECT_EQ(js("window.bridge.callUrl").toString(), "");

    // Another port of the same host is somewhere else.
    js(QString("location.href = '%1'; true").arg(QString::fromStdString(other.url())));
    QTest::qWait(500);
    EXPECT_EQ(page().url().toString().toStdString(), dev.url());
    EXPECT_TRUE(js("window.bridgeReady === true").toBool()) << "the page was not replaced";
}

}  // namespace
}  // namespace qf::desktop::test

// Desktop notifications against a fake notification server on the private bus.
#include <atomic>
#include <chrono>
#include <thread>

#include "desktop/qt/notifications.hpp"
#include "desktop/qt/shell.hpp"
#include "tests/desktop/bus/bus_support.hpp"

namespace qf::desktop::test {
namespace {

using namespace std::chrono_literals;

// The members are built in order: reported exists before the notifier's callback can push into it,
// and the fake desktop, on its own connection and thread, is torn down before the notifier.
class NotifyTest : public testing::Test {
  protected:
    // Failure lines, as the notifier reports them.
    std::vector<std::string> reported;
    Notifier notifier{QDBusConnection::sessionBus(),
                      [this](const std::string& line) { reported.push_back(line); }};
    FakeDesktop fake;
};

TEST_F(NotifyTest, SendsTheTextsAndEscapesMarkupOnlyForServersThatReadIt) {
    struct Case {
        QStringList capabilities;
        QString body;
        QString expected;
    };
    // With body-markup, the expected text has &, < and > turned into entities, so "&amp; already"
    // becomes "&amp;amp; already"; without it, the text is sent as given.
    const QString name = "Tom & Jerry <b>1080p</b> > rest";
    const Case cases[] = {
        {{"body", "body-markup", "actions"}, name, "Tom &amp; Jerry &lt;b&gt;1080p&lt;/b&gt; &gt; rest"},
        {{"body"}, name, name},
        {{}, "&amp; already", "&amp; already"},
        {{"body-markup"}, "&amp; already", "&amp;amp; already"},
        {{"body-markup"}, "Ünïcode 名前", "Ünïcode 名前"},
    };
    FakeNotifications* server = fake.notifications();
    std::size_t seen = 0;
    // The server's calls pile up across cases, so seen counts those already checked and indexes
    // the next one.
    for (const Case& c : cases) {
        // Each case only passes if the notifier asks the server's capabilities again for every
        // notification.
        server->capabilities = c.capabilities;
        notifier.notify("Download complete", c.body);
        // Waiting for a failure as well means a refused call ends the wait at once instead of at
        // the timeout.
        ASSERT_TRUE(wait_until([&] { return server->calls().size() > seen || !reported.empty(); }));
        ASSERT_TRUE(reported.empty()) << reported.front();
        const auto call = server->calls().at(seen++);
        EXPECT_EQ(call.body, c.expected) << c.capabilities.join(",").toStdString();
        EXPECT_EQ(call.summary, "Download complete");
        EXPECT_EQ(call.app, "Quillfern");
        EXPECT_EQ(call.icon, "quillfern");
        EXPECT_EQ(call.replaces, 0u);
        EXPECT_TRUE(call.actions.isEmpty());
        EXPECT_EQ(call.hints.value("desktop-entry").toString(), "quillfern");
        EXPECT_EQ(call.timeout, -1);
    }
}

TEST_F(NotifyTest, TheCoreHandsOverWithoutWaiting) {
    FakeNotifications* server = fake.notifications();
    server->capabilities = {"body"};
    QtDesktop desktop(qApp);
    // The driver's thread: the call returns while this (GUI) thread serves nothing.
    std::atomic<bool> returned{false};
    // join blocks the GUI thread, so notify must hand its work over and return without waiting for
    // any reply.
    std::thread driver([&] {
        EXPECT_TRUE(desktop.notify("Download complete", "one").ok());
        returned = true;
    });
    driver.join();
    EXPECT_TRUE(returned);
    ASSERT_TRUE(wait_until([&] { return server->calls().size() == 1; }));
    EXPECT_EQ(server->calls()[0].body, "one");
}

// No fake is served here, so nothing on the private bus answers.
TEST_F(NotifyTest, NoServerIsReported) {
    notifier.notify("Download complete", "x");
    ASSERT_TRUE(wait_until([&] { return !reported.empty(); }));
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_TRUE(reported[0].starts_with("notification failed: ")) << reported[0];
}

TEST_F(NotifyTest, AServerThatNeverAnswersIsGivenUpAfterFiveSeconds) {
    FakeNotifications* server = fake.notifications();
    // GetCapabilities now holds its message unanswered, so Notify is never reached and calls stays
    // empty.
    server->answer = false;
    const auto start = std::chrono::steady_clock::now();
    notifier.notify("Download complete", "x");
    ASSERT_TRUE(wait_until([&] { return !reported.empty(); }));
    EXPECT_TRUE(reported[0].starts_with("notification failed: ")) << reported[0];
    // The bus library's own limit is 25 s; ours is 5 s. The margin is for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    EXPECT_TRUE(server->calls().empty());
}

}  // namespace
}  // namespace qf::desktop::test

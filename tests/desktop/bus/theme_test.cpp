// The system's colour scheme from the desktop portal: a stand-in portal (its own process) on a
// private bus per case; the scheme read at start, and changes reaching the page while it runs.
#include <QDBusConnection>
#include <QProcess>

#include "desktop/qt/theme.hpp"
#include "tests/desktop/bus/bus_support.hpp"

namespace qf::desktop::test {
namespace {

using ThemeFromPortal = WindowTest;

// A private session bus of its own and the fake portal on it, both ended by the test.
class PortalBus {
public:
    explicit PortalBus(const std::filesystem::path& folder) {
        auto bus = PrivateBus::start(folder);
        if (!bus) {
            ADD_FAILURE() << bus.error();
            return;
        }
        bus_ = std::move(bus).value();
        address = QString::fromStdString(bus_.address());
    }
    ~PortalBus() {
        if (portal_.state() != QProcess::NotRunning) {
            portal_.terminate();
            if (!portal_.waitForFinished(30000)) portal_.kill();
        }
    }
    // Starts the fake portal with `scheme` ("" leaves color-scheme unknown) and waits for it.
    bool start_portal(const QString& scheme) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DBUS_SESSION_BUS_ADDRESS", address);
        portal_.setProcessEnvironment(env);
        portal_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        portal_.start(QF_FAKE_PORTAL_BIN, scheme.isEmpty() ? QStringList{} : QStringList{scheme});
        return wait_until([&] { return portal_.canReadLine() || portal_.state() == QProcess::NotRunning; }) &&
               portal_.readLine() == "ready\n";
    }
    void portal_says(int scheme) { portal_.write(QByteArray::number(scheme) + "\n"); }

    QString address;

private:
    PrivateBus bus_;
    QProcess portal_;
};

TEST_F(ThemeFromPortal, AtStartAndWhileRunning) {
    struct Case {
        const char* scheme;  // nullptr: no portal on the bus
        std::optional<bool> dark;
    };
    const Case cases[] = {{"1", true}, {"0", false}, {"2", false}, {"", std::nullopt}, {nullptr, std::nullopt}};
    int n = 0;
    for (const auto& c : cases) {
        const auto folder = folder_.path() / ("bus" + std::to_string(n));
        std::filesystem::create_directories(folder);
        PortalBus bus(folder);
        ASSERT_FALSE(bus.address.isEmpty()) << "no dbus-daemon";
        if (c.scheme) {
            ASSERT_TRUE(bus.start_portal(c.scheme));
        }
        const QString name = QString("read-%1").arg(n++);
        {
            QDBusConnection connection = QDBusConnection::connectToBus(bus.address, name);
            EXPECT_EQ(read_portal_dark(connection), c.dark) << (c.scheme ? c.scheme : "no portal");
        }
        QDBusConnection::disconnectFromBus(name);
    }

    // While running: each change reaches the page's root, and a reload keeps the last one.
    const auto folder = folder_.path() / "running";
    std::filesystem::create_directories(folder);
    PortalBus bus(folder);
    ASSERT_TRUE(bus.start_portal("2"));
    QDBusConnection connection = QDBusConnection::connectToBus(bus.address, "running");
    {
        PortalTheme theme(connection);
        ASSERT_TRUE(theme.watching());
        QObject::connect(&theme, &PortalTheme::changed, &shell_->window(), &MainWindow::set_dark_theme);
        EXPECT_FALSE(js("document.documentElement.hasAttribute('data-theme')").toBool()) << "nothing before a change";
        bus.portal_says(1);
        ASSERT_TRUE(wait_until([&] { return js("document.documentElement.dataset.theme").toString() == "dark"; }));
        page().triggerAction(QWebEnginePage::Reload);
        ASSERT_TRUE(wait_until([&] { return js("window.bridgeReady === true").toBool(); }));
        ASSERT_TRUE(wait_until([&] { return js("document.documentElement.dataset.theme").toString() == "dark"; }))
            << "the reloaded page lost the scheme";
        bus.portal_says(2);
        ASSERT_TRUE(wait_until([&] { return js("document.documentElement.dataset.theme").toString() == "light"; }));
        bus.portal_says(0);
        ASSERT_TRUE(wait_until([&] { return js("document.documentElement.dataset.theme").toString() == "light"; }));
    }
    QDBusConnection::disconnectFromBus("running");
}

}  // namespace
}  // namespace qf::desktop::test

// The desktop-bus tests run in one QApplication on the xcb platform, against an Xvfb display and
// a private session bus that this program starts for itself (the bus ended by process id, the
// display once its last client is gone): the tray
// host, the notification server and the file manager on that bus are the tests' own fakes. Each
// test runs in a process of its own, so Qt's one-time look for a tray host sees what that test
// put on the bus.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <unistd.h>

#include <QApplication>

#include <gtest/gtest.h>

#include "desktop/qt/scheme.hpp"
#include "tests/desktop/bus/bus_support.hpp"
#include "tests/support/own_home.hpp"

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    if (testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();

    // Removed by hand below: the program ends with _Exit, which runs no destructor.
    std::optional<qf::test::TempFolder> folder(std::in_place);
    // Qt, the web engine and the fakes' libraries would write into the user's home.
    qf::test::OwnHome home;
    auto bus = qf::desktop::test::PrivateBus::start(folder->path());
    if (!bus) {
        std::fprintf(stderr, "cannot start a private session bus: %s\n", bus.error().c_str());
        return 1;
    }
    auto display = qf::desktop::test::VirtualDisplay::start();
    if (!display) {
        std::fprintf(stderr, "cannot start Xvfb: %s\n", display.error().c_str());
        return 1;
    }
    const auto runtime_dir = folder->path() / "run";
    std::filesystem::create_directories(runtime_dir);
    std::filesystem::permissions(runtime_dir, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    ::setenv("XDG_RUNTIME_DIR", runtime_dir.c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str(), 1);
    ::setenv("DISPLAY", display->name().c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    ::unsetenv("XDG_CURRENT_DESKTOP");
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    ::setenv("QT_LOGGING_RULES", "qt.webenginecontext.info=false", 0);
    if (::geteuid() == 0) ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
    qf::desktop::register_page_scheme();
    int qt_argc = 1;
    QApplication::setApplicationName("quillfern");
    QApplication::setApplicationDisplayName("Quillfern");
    QApplication app(qt_argc, argv);
    const int rc = RUN_ALL_TESTS();
    // Qt's web engine is not taken down: the process ends here, and the display with it.
    bus->stop();
    home.remove();
    folder.reset();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(rc);
}

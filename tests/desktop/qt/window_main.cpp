// The window tests run inside one QApplication on Qt's offscreen platform (no display needed),
// with the page's scheme registered before it exists, as the program does.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include <QApplication>

#include <gtest/gtest.h>

#include "desktop/qt/scheme.hpp"
#include "tests/support/own_home.hpp"

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    // Qt's file dialogs and the web engine would write into the user's home.
    qf::test::OwnHome home;
    // One screen of 1600 x 1000, larger than the window.
    const std::string screens = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") +
                                "/qf-window-tests-screen-" + std::to_string(::getpid()) + ".json";
    if (FILE* f = std::fopen(screens.c_str(), "w")) {
        std::fputs(R"({"screens":[{"name":"test","x":0,"y":0,"width":1600,"height":1000,"logicalDpi":96}]})", f);
        std::fclose(f);
    }
    ::setenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + screens).c_str(), 1);
    ::setenv("QT_LOGGING_RULES", "qt.webenginecontext.info=false", 0);
    if (::geteuid() == 0) ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
    qf::desktop::register_page_scheme();
    int qt_argc = 1;
    QApplication app(qt_argc, argv);
    const int rc = RUN_ALL_TESTS();
    std::remove(screens.c_str());
    home.remove();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(rc);
}

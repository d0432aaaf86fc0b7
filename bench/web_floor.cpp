// The web engine's own start-up floor: the least a window whose content is a web page can do, for
// bench/at_rest.sh to measure beside the program (`--program build/release/bench/web_floor`). It
// starts Qt and the web engine the way the program does (software drawing, an off-the-record
// profile, the same window size) and shows one static page: fourteen rows once the program's
// saved list exists in the configuration folder, a line of text without one, so that the bench
// tells its empty screen from its list as it does the program's. No core, no bridge, no script.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

#include <QApplication>
#include <QQuickWindow>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>

int main(int argc, char** argv) {
    if (std::getenv("QT_XCB_GL_INTEGRATION") == nullptr) ::setenv("QT_XCB_GL_INTEGRATION", "none", 1);
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    if (::geteuid() == 0) ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
    int qt_argc = 1;
    QApplication app(qt_argc, argv);
    (void)argc;

    const char* config = std::getenv("XDG_CONFIG_HOME");
    const bool listed = config != nullptr &&
                        std::filesystem::exists(std::filesystem::path(config) / "com.marrowfen.tidewick" / "session.json");
    std::string html = "<!doctype html><html><body style='font: 14px sans-serif; margin: 0'>";
    if (listed) {
        html += "<table style='width: 100%; border-collapse: collapse'>";
        for (int i = 0; i < 14; ++i) {
            html += "<tr style='height: 30px; border-bottom: 1px solid #ddd'><td>at-rest-" + std::to_string(1000 + i) +
                    ".bin</td><td>16.0 KiB</td><td>Paused</td><td>0</td><td>0</td></tr>";
        }
        html += "</table>";
    } else {
        html += "<p>No torrents here</p>";
    }
    html += "</body></html>";

    auto* profile = new QWebEngineProfile(&app);
    auto* page = new QWebEnginePage(profile, &app);
    QWebEngineView view;
    view.setPage(page);
    view.setWindowTitle("Web floor");
    view.resize(1280, 800);
    page->setHtml(QString::fromStdString(html));
    view.show();
    return QApplication::exec();
}

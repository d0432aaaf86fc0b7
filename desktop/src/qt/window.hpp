// The main window "main": the web view showing the embedded page in an off-the-record profile,
// the page's bridge on a web channel, file drags turned into page events, and the close request.
#pragma once

#include <functional>
#include <span>

#include <QWebEnginePage>
#include <QWidget>

#include "desktop/src/shell/page.hpp"

class QWebChannel;
class QWebEngineProfile;
class QWebEngineView;

namespace qf::desktop {

class Bridge;

inline constexpr int WINDOW_WIDTH = 1320;
inline constexpr int WINDOW_HEIGHT = 820;
inline constexpr int WINDOW_MIN_WIDTH = 900;
inline constexpr int WINDOW_MIN_HEIGHT = 560;

// Shows only our own page: navigation elsewhere (any frame), new windows and permission requests
// are refused.
class PageOnlyWebPage final : public QWebEnginePage {
    Q_OBJECT
public:
    using QWebEnginePage::QWebEnginePage;
    static bool is_page_url(const QUrl& url);

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;
    QWebEnginePage* createWindow(WebWindowType type) override;
};

class MainWindow final : public QWidget {
    Q_OBJECT
public:
    // `on_close` runs on a close request and answers whether the window may close.
    MainWindow(std::span<const shell::Asset> assets, Bridge& bridge, std::function<bool(MainWindow&)> on_close);
    ~MainWindow() override;

    QWebEngineView* view() const { return view_; }
    QWebEnginePage* page() const { return page_; }
    QWebEngineProfile* profile() const { return profile_; }

    // Shows, leaves the minimised state, raises and takes the focus.
    void show_and_activate();

protected:
    void closeEvent(QCloseEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* e) override;

private:
    void watch_focus_proxy();
    bool handle_drag(QEvent* e);

    Bridge& bridge_;
    std::function<bool(MainWindow&)> on_close_;
    QWebEngineProfile* profile_ = nullptr;
    QWebEnginePage* page_ = nullptr;
    QWebEngineView* view_ = nullptr;
    QWebChannel* channel_ = nullptr;
    QObject* watched_proxy_ = nullptr;
    bool dragging_files_ = false;  // a drag of local files is over the window
};

}  // namespace qf::desktop

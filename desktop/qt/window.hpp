// The main window "main": the web view showing the embedded page (or, in a development build, the
// development server's) in an off-the-record profile, the page's bridge on a web channel, file
// drags turned into page events, the edit menu of text fields, a new renderer for one that died
// (and a plain message when they keep dying), the system's colour scheme, and the close request.
#pragma once

#include <functional>
#include <optional>
#include <span>

#include <QMenu>
#include <QPointer>
#include <QUrl>
#include <QWebEnginePage>
#include <QWidget>

#include "desktop/shell/page.hpp"
#include "desktop/shell/window_rules.hpp"

class QLabel;
class QPushButton;
class QTimer;
class QWebChannel;
class QWebEngineProfile;
class QWebEngineView;

namespace qf::desktop {

class Bridge;

inline constexpr int WINDOW_WIDTH = 1320;
inline constexpr int WINDOW_HEIGHT = 820;
inline constexpr int WINDOW_MIN_WIDTH = 900;
inline constexpr int WINDOW_MIN_HEIGHT = 560;

// Shows only our own page (the URLs of `home`'s origin): navigation elsewhere (any frame), new
// windows and permission requests are refused.
class PageOnlyWebPage final : public QWebEnginePage {
    Q_OBJECT
public:
    PageOnlyWebPage(QWebEngineProfile* profile, const QUrl& home, QObject* parent = nullptr);
    bool is_page_url(const QUrl& url) const;
    const QUrl& home() const { return home_; }

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;
    QWebEnginePage* createWindow(WebWindowType type) override;

private:
    QUrl home_;
};

class MainWindow final : public QWidget {
    Q_OBJECT
public:
    // `on_close` runs on a close request and answers whether the window may close. With a
    // `dev_server` URL (already checked to be loopback http) the page comes from there.
    MainWindow(std::span<const shell::Asset> assets, Bridge& bridge, std::function<bool(MainWindow&)> on_close,
               const QUrl& dev_server = {});
    ~MainWindow() override;

    QWebEngineView* view() const { return view_; }
    QWebEnginePage* page() const { return page_; }
    QWebEngineProfile* profile() const { return profile_; }

    // Shows, leaves the minimised state, raises and takes the focus.
    void show_and_activate();

    // The system's colour scheme changed while we run: the page's root gets data-theme, now and
    // after every later load.
    void set_dark_theme(bool dark);

    // The scheme the page starts in (the engine's own setting), for what the window draws itself.
    void set_start_dark(bool dark);

    // The edit menu shown for the last right click in a text field, while it is open.
    QMenu* edit_menu() const { return edit_menu_; }

    // While the renderer's restarts are used up: the message shown in place of the page, and its
    // button that loads the page again.
    QWidget* stopped_message() const { return page_stopped_ ? stopped_ : nullptr; }
    QPushButton* try_again_button() const { return try_again_; }

protected:
    void closeEvent(QCloseEvent* e) override;
    void showEvent(QShowEvent* e) override;
    void changeEvent(QEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* e) override;

private:
    PageOnlyWebPage* make_page(const QUrl& home);
    void watch_focus_proxy();
    bool handle_drag(QEvent* e);
    void show_edit_menu(const QPoint& pos);
    void on_renderer_ended(QWebEnginePage::RenderProcessTerminationStatus status, int exit_code);
    void apply_theme();
    void replace_page();
    void show_stopped();
    void color_stopped();
    // Loads the page again once the restarts have room and the window is on screen.
    void retry_when_due();
    void restart_page();

    Bridge& bridge_;
    std::function<bool(MainWindow&)> on_close_;
    QWebEngineProfile* profile_ = nullptr;
    PageOnlyWebPage* page_ = nullptr;
    QWebEngineView* view_ = nullptr;
    QWebChannel* channel_ = nullptr;
    QObject* watched_proxy_ = nullptr;
    bool dragging_files_ = false;  // a drag of local files is over the window
    QPointer<QMenu> edit_menu_;
    shell::RestartBudget renderer_restarts_{shell::RENDERER_RESTARTS_PER_MINUTE, std::chrono::minutes(1)};
    std::optional<bool> dark_theme_;  // set once the system's scheme changed while we run
    bool start_dark_ = false;
    bool page_stopped_ = false;
    QWidget* stopped_ = nullptr;
    QLabel* stopped_text_ = nullptr;
    QPushButton* try_again_ = nullptr;
    QTimer* retry_timer_ = nullptr;
};

}  // namespace qf::desktop

/*
 * Builds the main window around a web view and keeps it working when its renderer fails. An
 * off-the-record profile serves the embedded assets through a scheme handler, and PageOnlyWebPage
 * pins navigation to one origin, with the bridge published on a web channel. An event filter on
 * the view and on its current focus proxy, re-watched whenever the renderer swaps that widget,
 * turns drags of local files into bridge events. When a renderer ends, a fresh page replaces the
 * old one as long as the restart budget has room. Once the budget is spent, a message drawn by Qt
 * takes the view's place, and a single-shot timer, a show or a state change tries again when room
 * returns.
 */
#include "desktop/qt/window.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QFile>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QMimeData>
#include <QPalette>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>
#include <QWebChannel>
#include <QWebEngineContextMenuRequest>
#include <QWebEngineDownloadRequest>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include "common/json_write.hpp"
#include "desktop/qt/bridge.hpp"
#include "desktop/qt/scheme.hpp"

namespace qf::desktop {

PageOnlyWebPage::PageOnlyWebPage(QWebEngineProfile* profile, const QUrl& home, QObject* parent)
    : QWebEnginePage(profile, parent), home_(home) {}

bool PageOnlyWebPage::is_page_url(const QUrl& url) const {
    return url.scheme() == home_.scheme() && url.host() == home_.host() && url.port() == home_.port();
}

bool PageOnlyWebPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool) {
    // Checked for every navigation whatever its type or frame; a refusal keeps the page where it
    // is.
    if (is_page_url(url)) return true;
    std::fprintf(stderr, "refused to leave the page for %s\n", url.toDisplayString().toUtf8().constData());
    return false;
}

// A null return refuses every window or tab the page asks to open.
QWebEnginePage* PageOnlyWebPage::createWindow(WebWindowType) { return nullptr; }

namespace {

std::string position_json(const QPointF& p) {
    json::Writer w;
    // The {"x":…,"y":…} payload of a "drag-over" event.
    w.begin_object().field("x", p.x()).field("y", p.y()).end_object();
    return w.take();
}

// The local files of a drag, or nothing when it carries anything else.
std::optional<std::vector<std::string>> local_paths(const QMimeData* mime) {
    if (!mime || !mime->hasUrls()) return std::nullopt;
    std::vector<std::string> paths;
    for (const QUrl& u : mime->urls()) {
        // A single non-file URL, such as a web link among files, hands the whole drag to the web
        // content.
        if (!u.isLocalFile()) return std::nullopt;
        paths.push_back(u.toLocalFile().toStdString());
    }
    // Guards a URL list that is empty, so any value returned holds at least one path.
    if (paths.empty()) return std::nullopt;
    return paths;
}

std::string paths_event(const std::vector<std::string>& paths, const QPointF& p) {
    json::Writer w;
    // The same {"x","y"} object as position_json, nested under "position" next to the "paths"
    // array.
    w.begin_object().field("paths", paths).key("position");
    w.begin_object().field("x", p.x()).field("y", p.y()).end_object();
    w.end_object();
    return w.take();
}

}  // namespace

MainWindow::MainWindow(std::span<const shell::Asset> assets, Bridge& bridge, std::function<bool(MainWindow&)> on_close,
                       const QUrl& dev_server)
    : bridge_(bridge), on_close_(std::move(on_close)) {
    setObjectName("main");
    setWindowTitle("Quillfern");
    setMinimumSize(WINDOW_MIN_WIDTH, WINDOW_MIN_HEIGHT);

    profile_ = new QWebEngineProfile(this);  // no storage name: off the record
    // The handler is parented to the profile and serves the page from `assets`, with the bridge
    // passed in.
    profile_->installUrlSchemeHandler(shell::PAGE_SCHEME, new PageSchemeHandler(assets, &bridge_, profile_));
    // Every download the page starts is cancelled at once.
    connect(profile_, &QWebEngineProfile::downloadRequested, this, [](QWebEngineDownloadRequest* d) { d->cancel(); });

    // Qt's own channel client, as a user script: the policy would refuse it as a page script.
    QFile client(":/qtwebchannel/qwebchannel.js");
    // Without the resource the page still loads but has no channel client; only a message is
    // printed.
    if (client.open(QIODevice::ReadOnly)) {
        QWebEngineScript script;
        script.setName("qwebchannel");
        script.setSourceCode(QString::fromUtf8(client.readAll()));
        // Injected at document creation in the main world, so the client is defined before the
        // page's own scripts run and sits in the world the channel is attached to by make_page.
        script.setInjectionPoint(QWebEngineScript::DocumentCreation);
        script.setWorldId(QWebEngineScript::MainWorld);
        script.setRunsOnSubFrames(false);
        profile_->scripts()->insert(script);
    } else {
        std::fprintf(stderr, "qwebchannel.js is missing from Qt's resources\n");
    }

    // Turned on only for the embedded page; with a development server it is set to false.
    bridge_.set_call_endpoint(dev_server.isEmpty());
    channel_ = new QWebChannel(this);
    channel_->registerObject("quillfern", &bridge_);
    // channel_ must exist before make_page, which attaches it to the page.
    page_ = make_page(dev_server.isEmpty() ? QUrl(shell::PAGE_URL) : dev_server);
    // page_ is read when the check runs, so the check follows each page that replace_page swaps
    // in.
    bridge_.set_page_check([this] { return page_->is_page_url(page_->url()); });
    bridge_.set_dialog_parent(this);

    view_ = new QWebEngineView(this);
    view_->setPage(page_);
    // The engine's own menu offers navigation, saving and inspection: only text fields get a menu,
    // with the edit actions.
    view_->setContextMenuPolicy(Qt::CustomContextMenu);
    // The lambda hands the position to show_edit_menu, which draws a menu only over editable
    // content.
    connect(view_, &QWidget::customContextMenuRequested, this, [this](const QPoint& pos) { show_edit_menu(pos); });
    // On the view itself the filter sees child changes, which signal a new input widget, as well
    // as drags.
    view_->installEventFilter(this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(view_);
    // Covers the proxy present now; eventFilter picks up later ones.
    watch_focus_proxy();

    // Drawn by Qt, not by a renderer: shown when the page's renderers keep dying.
    stopped_ = new QWidget(this);
    stopped_->setObjectName("page-stopped");
    stopped_->setAutoFillBackground(true);
    auto* message = new QVBoxLayout(stopped_);
    message->setContentsMargins(48, 48, 48, 48);
    message->setSpacing(16);
    message->addStretch(1);
    stopped_text_ = new QLabel(stopped_);
    stopped_text_->setWordWrap(true);
    stopped_text_->setAlignment(Qt::AlignCenter);
    stopped_text_->setTextFormat(Qt::PlainText);
    stopped_text_->setText(
        "The window's page stopped working: it ended four times within a minute.\n"
        "Downloads and seeding go on. The page is loaded again in a minute, or now:");
    message->addWidget(stopped_text_);
    try_again_ = new QPushButton("Try again", stopped_);
    try_again_->setObjectName("try-again");
    connect(try_again_, &QPushButton::clicked, this, [this] { restart_page(); });
    message->addWidget(try_again_, 0, Qt::AlignHCenter);
    message->addStretch(2);
    layout->addWidget(stopped_);
    // Hidden until show_stopped puts it in the view's place.
    stopped_->hide();
    retry_timer_ = new QTimer(this);
    // Single-shot: show_stopped arms it again each time the budget is still spent.
    retry_timer_->setSingleShot(true);
    connect(retry_timer_, &QTimer::timeout, this, [this] { retry_when_due(); });

    // Centred in the screen's free area, never beyond it.
    QScreen* screen = QGuiApplication::primaryScreen();
    // With no primary screen, a rectangle at the origin of exactly the default size stands in, so
    // the window gets WINDOW_WIDTH×WINDOW_HEIGHT.
    const QRect free = screen ? screen->availableGeometry() : QRect(0, 0, WINDOW_WIDTH, WINDOW_HEIGHT);
    // On a 1280×720 free area: width min(1320,1280)=1280, height min(820,720)=720.
    const QSize size(std::min(WINDOW_WIDTH, free.width()), std::min(WINDOW_HEIGHT, free.height()));
    // A screen smaller than the minimum still gets the whole window on it.
    setMinimumSize(std::min(WINDOW_MIN_WIDTH, free.width()), std::min(WINDOW_MIN_HEIGHT, free.height()));
    // expandedTo(1,1) keeps a zero-sized free area from giving an empty window.
    resize(size.expandedTo(QSize(1, 1)));
    // Centring example: free area at x=0 and 1920 wide with a 1320-wide window gives
    // x=(1920−1320)/2=300.
    move(free.x() + (free.width() - width()) / 2, free.y() + (free.height() - height()) / 2);

    // Loaded last, once the view, channel, filter and theme hooks are all in place.
    page_->load(page_->home());
}

PageOnlyWebPage* MainWindow::make_page(const QUrl& home) {
    // No QObject parent: the window owns it through page_ and frees it in the destructor or in
    // replace_page.
    auto* page = new PageOnlyWebPage(profile_, home, nullptr);
    QWebEngineSettings* s = page->settings();
    // The page may write to the clipboard, but reading it by paste is refused just below.
    s->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, true);  // "Copy magnet link"
    s->setAttribute(QWebEngineSettings::JavascriptCanPaste, false);
    s->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
    s->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
    connect(page, &QWebEnginePage::featurePermissionRequested, page,
            [page](const QUrl& origin, QWebEnginePage::Feature f) {
                // Every permission request is denied, whatever the feature.
                page->setFeaturePermission(origin, f, QWebEnginePage::PermissionDeniedByUser);
            });
    // Each load resets the bridge, so nothing is answered into the document being left.
    connect(page, &QWebEnginePage::loadStarted, this, [this] { bridge_.page_reset(); });
    // Reapplied after every load, successful or not, because a new document starts without the
    // attribute.
    connect(page, &QWebEnginePage::loadFinished, this, [this](bool) { apply_theme(); });
    connect(page, &QWebEnginePage::renderProcessTerminated, this,
            [this](QWebEnginePage::RenderProcessTerminationStatus status, int code) { on_renderer_ended(status, code); });
    // Hidden in the tray, the page is frozen: its timers and tasks stop, where a hidden page
    // would still run them (and a held state request would still be answered into it).
    connect(page, &QWebEnginePage::visibleChanged, page, [page](bool visible) {
        // Showing the window again makes the page Active, so its timers resume.
        page->setLifecycleState(visible ? QWebEnginePage::LifecycleState::Active
                                        : QWebEnginePage::LifecycleState::Frozen);
    });
    // Attached in the main world, where the qwebchannel user script runs.
    page->setWebChannel(channel_, QWebEngineScript::MainWorld);
    return page;
}

MainWindow::~MainWindow() {
    // The page goes before its profile.
    delete view_;
    view_ = nullptr;
    delete page_;
    page_ = nullptr;
    delete profile_;
    profile_ = nullptr;
}

void MainWindow::show_and_activate() {
    // Clears only the minimised bit, so a maximised or full-screen state is kept.
    if (isMinimized()) setWindowState(windowState() & ~Qt::WindowMinimized);
    show();
    raise();
    activateWindow();
    if (page_stopped_) {
        try_again_->setFocus();
        // With no retry pending, tries now; retry_when_due checks the budget before it loads
        // anything.
        if (!retry_timer_->isActive()) retry_when_due();
    } else if (view_) {
        view_->setFocus();
    }
}

void MainWindow::set_dark_theme(bool dark) {
    // Once set, this value overrides start_dark_ in color_stopped and lets apply_theme act.
    dark_theme_ = dark;
    apply_theme();
    color_stopped();
}

void MainWindow::set_start_dark(bool dark) {
    start_dark_ = dark;
    color_stopped();
}

void MainWindow::color_stopped() {
    // The page's own background and text colours.
    const bool dark = dark_theme_.value_or(start_dark_);
    const QColor background(dark ? "#121614" : "#f4f5f4");
    const QColor text(dark ? "#e6ece9" : "#17201c");
    QPalette p = stopped_->palette();
    p.setColor(QPalette::Window, background);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Button, dark ? QColor("#252c29") : QColor("#ffffff"));
    p.setColor(QPalette::ButtonText, text);
    stopped_->setPalette(p);
}

void MainWindow::apply_theme() {
    // Nothing is sent until the scheme has changed, so the page keeps its own default until then.
    if (!dark_theme_ || !page_) return;
    // In a world of its own: the page's scripts cannot reach or replace what runs here.
    page_->runJavaScript(QString("document.documentElement.setAttribute('data-theme', '%1')")
                             .arg(*dark_theme_ ? "dark" : "light"),
                         QWebEngineScript::ApplicationWorld);
}

void MainWindow::show_edit_menu(const QPoint& pos) {
    const QWebEngineContextMenuRequest* request = view_ ? view_->lastContextMenuRequest() : nullptr;
    // Only editable content gets a menu; a right click anywhere else shows nothing.
    if (!request || !request->isContentEditable()) return;
    // The previous menu closes and deletes itself (WA_DeleteOnClose), and the QPointer then clears
    // itself.
    if (edit_menu_) edit_menu_->close();
    auto* menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    const auto flags = request->editFlags();
    const struct {
        const char* text;
        QWebEnginePage::WebAction action;
        QWebEngineContextMenuRequest::EditFlag flag;
        QKeySequence::StandardKey key;
    } items[] = {
        {"Cut", QWebEnginePage::Cut, QWebEngineContextMenuRequest::CanCut, QKeySequence::Cut},
        {"Copy", QWebEnginePage::Copy, QWebEngineContextMenuRequest::CanCopy, QKeySequence::Copy},
        {"Paste", QWebEnginePage::Paste, QWebEngineContextMenuRequest::CanPaste, QKeySequence::Paste},
        {"Select All", QWebEnginePage::SelectAll, QWebEngineContextMenuRequest::CanSelectAll, QKeySequence::SelectAll},
    };
    for (const auto& item : items) {
        QAction* a = menu->addAction(item.text);
        a->setShortcut(QKeySequence(item.key));
        // An action the field cannot do now stays listed, greyed out.
        a->setEnabled(flags.testFlag(item.flag));
        connect(a, &QAction::triggered, this, [this, action = item.action] {
            // Acts on the page current at click time, which may differ from the one the menu was
            // opened over.
            if (page_) page_->triggerAction(action);
        });
    }
    // A QPointer, so it becomes null once the menu closes and is deleted.
    edit_menu_ = menu;
    menu->popup(view_->mapToGlobal(pos));
}

void MainWindow::on_renderer_ended(QWebEnginePage::RenderProcessTerminationStatus status, int exit_code) {
    // Only the wording of the log line depends on the status.
    const char* how = status == QWebEnginePage::NormalTerminationStatus     ? "ended"
                      : status == QWebEnginePage::AbnormalTerminationStatus ? "failed"
                      : status == QWebEnginePage::CrashedTerminationStatus  ? "crashed"
                                                                            : "was killed";
    // Nobody listens until a new page says so: events (sources handed over) wait for it.
    bridge_.page_reset();
    // A false from take means the budget has no room at this moment: the message is shown instead
    // of another reload.
    if (!renderer_restarts_.take(std::chrono::steady_clock::now())) {
        std::fprintf(stderr,
                     "the page's renderer %s (exit code %d) for the fourth time within a minute: showing a message, "
                     "the page is loaded again in a minute\n",
                     how, exit_code);
        show_stopped();
        return;
    }
    std::fprintf(stderr, "the page's renderer %s (exit code %d): reloading the page\n", how, exit_code);
    // Not from inside the engine's own notification.
    QTimer::singleShot(0, this, [this] { replace_page(); });
}

void MainWindow::replace_page() {
    // Returns when there is no page or view to replace.
    if (!page_ || !view_) return;
    // A fresh page: the old one, loaded again, would miss the profile's scripts (the channel's
    // client) in its new renderer.
    PageOnlyWebPage* old = page_;
    // Cut off from this window first, so the old page's late signals neither reset the bridge nor
    // count against the restart budget.
    old->disconnect(this);
    page_ = make_page(old->home());
    view_->setPage(page_);
    // Deleted from the event loop, after the view has switched to the new page.
    old->deleteLater();
    page_->load(page_->home());
}

void MainWindow::show_stopped() {
    page_stopped_ = true;
    color_stopped();
    view_->hide();
    stopped_->show();
    const auto room = renderer_restarts_.room_at();
    const auto now = std::chrono::steady_clock::now();
    // Time until the budget has room, rounded up to whole milliseconds: 1.2 ms gives 2, and a time
    // already past gives 0.
    const long long ms = room > now ? std::chrono::ceil<std::chrono::milliseconds>(room - now).count() : 0;
    // Capped at 60 000 ms, so the value fits in an int and a retry comes at most a minute away.
    retry_timer_->start(static_cast<int>(std::min<long long>(ms, 60'000)));
}

void MainWindow::retry_when_due() {
    // While the window is hidden or minimised nothing is loaded; showEvent and changeEvent call
    // this again.
    if (!page_stopped_ || !isVisible() || isMinimized()) return;  // a later show tries again
    // take uses up a restart; when there is no room yet, show_stopped arms the timer again.
    if (!renderer_restarts_.take(std::chrono::steady_clock::now())) {
        show_stopped();
        return;
    }
    std::fprintf(stderr, "loading the page again\n");
    restart_page();
}

void MainWindow::restart_page() {
    // The "Try again" button comes straight here, so a reload asked for by hand takes nothing from
    // the budget.
    page_stopped_ = false;
    retry_timer_->stop();
    stopped_->hide();
    view_->show();
    replace_page();
}

void MainWindow::showEvent(QShowEvent* e) {
    QWidget::showEvent(e);
    // Showing the window with no retry pending tries at once instead of waiting for the timer.
    if (page_stopped_ && !retry_timer_->isActive()) retry_when_due();
}

void MainWindow::changeEvent(QEvent* e) {
    QWidget::changeEvent(e);
    // Leaving the minimised state arrives as a WindowStateChange, and it retries the same way.
    if (e->type() == QEvent::WindowStateChange && page_stopped_ && !retry_timer_->isActive()) retry_when_due();
}

void MainWindow::closeEvent(QCloseEvent* e) {
    // A false answer keeps the window open; without an on_close the window always closes.
    if (on_close_ && !on_close_(*this)) {
        e->ignore();
        return;
    }
    e->accept();
}

void MainWindow::watch_focus_proxy() {
    QWidget* proxy = view_ ? view_->focusProxy() : nullptr;
    // Returns when the proxy is already watched, so no second filter or connection is added.
    if (!proxy || proxy == watched_proxy_) return;
    proxy->installEventFilter(this);
    watched_proxy_ = proxy;
    connect(proxy, &QObject::destroyed, this, [this](QObject* o) {
        // The pointer is cleared when its widget goes, so eventFilter stops comparing against it.
        if (watched_proxy_ == o) watched_proxy_ = nullptr;
    });
}

bool MainWindow::eventFilter(QObject* watched, QEvent* e) {
    if (watched == view_) {
        // A new renderer brings a new widget that takes the input.
        if (e->type() == QEvent::ChildAdded || e->type() == QEvent::ChildRemoved) {
            // Deferred to the event loop, so the proxy is looked up after the child change has
            // taken effect.
            QTimer::singleShot(0, this, [this] { watch_focus_proxy(); });
        }
        if (e->type() == QEvent::DragEnter || e->type() == QEvent::DragMove || e->type() == QEvent::Drop ||
            e->type() == QEvent::DragLeave) {
            // Drags can reach either the view or its proxy, and both paths are handled alike.
            return handle_drag(e);
        }
        return false;
    }
    if (watched == watched_proxy_) {
        switch (e->type()) {
            case QEvent::DragEnter:
            case QEvent::DragMove:
            case QEvent::Drop:
            case QEvent::DragLeave:
                return handle_drag(e);
            default:
                break;
        }
    }
    // Other objects and events go to the default handling.
    return QWidget::eventFilter(watched, e);
}

bool MainWindow::handle_drag(QEvent* e) {
    switch (e->type()) {
        case QEvent::DragEnter: {
            auto* d = static_cast<QDragEnterEvent*>(e);
            const auto paths = local_paths(d->mimeData());
            // A false return lets the engine handle the drag.
            if (!paths) return false;  // text and links: the web content's business
            d->acceptProposedAction();
            // Remembered so that a later DragLeave is reported only for drags announced to the
            // page.
            dragging_files_ = true;
            bridge_.send_transient_event("drag-enter", paths_event(*paths, d->position()));
            return true;
        }
        case QEvent::DragMove: {
            auto* d = static_cast<QDragMoveEvent*>(e);
            // Each move checks the data again rather than relying on the enter.
            if (!local_paths(d->mimeData())) return false;
            d->acceptProposedAction();
            bridge_.send_transient_event("drag-over", "{\"position\":" + position_json(d->position()) + "}");
            return true;
        }
        case QEvent::Drop: {
            auto* d = static_cast<QDropEvent*>(e);
            const auto paths = local_paths(d->mimeData());
            if (!paths) return false;
            d->acceptProposedAction();
            // Cleared at the drop, so a later DragLeave sends nothing.
            dragging_files_ = false;
            bridge_.send_transient_event("drag-drop", paths_event(*paths, d->position()));
            return true;
        }
        case QEvent::DragLeave:
            // A leave of a drag the web content handled itself is passed on untouched.
            if (!dragging_files_) return false;
            dragging_files_ = false;
            // The leave event carries a JSON null as its payload.
            bridge_.send_transient_event("drag-leave", "null");
            return true;
        default:
            return false;
    }
}

}  // namespace qf::desktop

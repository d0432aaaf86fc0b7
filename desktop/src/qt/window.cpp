/*
 * Builds the main window: an off-the-record web profile serving the embedded page through its
 * scheme handler, a page that refuses to leave it, a web channel carrying the bridge, and a view
 * filling the window. Page loads reset the bridge, and the bridge's calls are checked against the
 * page URL. Event filters on the view and on its current focus proxy turn drags of local files
 * into transient page events, and leave other drags to the web content. Closing asks the close
 * callback first.
 */
#include "desktop/src/qt/window.hpp"

#include <cstdio>

#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QFile>
#include <QGuiApplication>
#include <QMimeData>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>
#include <QWebChannel>
#include <QWebEngineDownloadRequest>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include "common/json.hpp"
#include "desktop/src/qt/bridge.hpp"
#include "desktop/src/qt/scheme.hpp"

namespace qf::desktop {

bool PageOnlyWebPage::is_page_url(const QUrl& url) {
    // Only scheme and host are compared, so every path under the page's host is allowed.
    return url.scheme() == QLatin1String(shell::PAGE_SCHEME) && url.host() == QLatin1String(shell::PAGE_HOST);
}

bool PageOnlyWebPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool) {
    // Refused navigations are logged, not shown.
    if (is_page_url(url)) return true;
    std::fprintf(stderr, "refused to leave the page for %s\n", url.toDisplayString().toUtf8().constData());
    return false;
}

// Returning no page refuses every new window.
QWebEnginePage* PageOnlyWebPage::createWindow(WebWindowType) { return nullptr; }

namespace {

std::string position_json(const QPointF& p) {
    json::Writer w;
    w.begin_object().field("x", p.x()).field("y", p.y()).end_object();
    return w.take();
}

// The local files of a drag, or nothing when it carries anything else.
std::optional<std::vector<std::string>> local_paths(const QMimeData* mime) {
    // One non-local URL refuses the whole drag, so mixed drags go to the web content.
    if (!mime || !mime->hasUrls()) return std::nullopt;
    std::vector<std::string> paths;
    for (const QUrl& u : mime->urls()) {
        if (!u.isLocalFile()) return std::nullopt;
        paths.push_back(u.toLocalFile().toStdString());
    }
    if (paths.empty()) return std::nullopt;
    return paths;
}

std::string paths_event(const std::vector<std::string>& paths, const QPointF& p) {
    json::Writer w;
    // Produces {"paths":[...],"position":{"x":...,"y":...}}.
    w.begin_object().field("paths", paths).key("position");
    w.begin_object().field("x", p.x()).field("y", p.y()).end_object();
    w.end_object();
    return w.take();
}

}  // namespace

MainWindow::MainWindow(std::span<const shell::Asset> assets, Bridge& bridge, std::function<bool(MainWindow&)> on_close)
    : bridge_(bridge), on_close_(std::move(on_close)) {
    setObjectName("main");
    setWindowTitle("Quillfern");
    setMinimumSize(WINDOW_MIN_WIDTH, WINDOW_MIN_HEIGHT);

    profile_ = new QWebEngineProfile(this);  // no storage name: off the record
    // The scheme handler is parented to the profile and goes with it.
    profile_->installUrlSchemeHandler(shell::PAGE_SCHEME, new PageSchemeHandler(assets, profile_));
    // Every download is cancelled.
    connect(profile_, &QWebEngineProfile::downloadRequested, this, [](QWebEngineDownloadRequest* d) { d->cancel(); });

    // Qt's own channel client, as a user script: the policy would refuse it as a page script.
    QFile client(":/qtwebchannel/qwebchannel.js");
    if (client.open(QIODevice::ReadOnly)) {
        QWebEngineScript script;
        script.setName("qwebchannel");
        script.setSourceCode(QString::fromUtf8(client.readAll()));
        // Injected at document creation in the main world, so the channel client exists before the
        // page's own scripts run.
        script.setInjectionPoint(QWebEngineScript::DocumentCreation);
        script.setWorldId(QWebEngineScript::MainWorld);
        script.setRunsOnSubFrames(false);
        profile_->scripts()->insert(script);
    } else {
        std::fprintf(stderr, "qwebchannel.js is missing from Qt's resources\n");
    }

    // The page has no parent; the destructor deletes it before the profile.
    page_ = new PageOnlyWebPage(profile_, nullptr);
    QWebEngineSettings* s = page_->settings();
    s->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, true);  // "Copy magnet link"
    // The clipboard may be written but never read by the page.
    s->setAttribute(QWebEngineSettings::JavascriptCanPaste, false);
    s->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
    s->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
    connect(page_, &QWebEnginePage::featurePermissionRequested, page_,
            [this](const QUrl& origin, QWebEnginePage::Feature f) {
                // Every feature permission request is denied.
                page_->setFeaturePermission(origin, f, QWebEnginePage::PermissionDeniedByUser);
            });
    // Each load resets the bridge, so replies meant for the previous document are dropped.
    connect(page_, &QWebEnginePage::loadStarted, this, [this] { bridge_.page_reset(); });

    channel_ = new QWebChannel(this);
    // The page reaches the bridge under the name "quillfern".
    channel_->registerObject("quillfern", &bridge_);
    page_->setWebChannel(channel_, QWebEngineScript::MainWorld);
    // Bridge calls are served only while the page URL passes is_page_url.
    bridge_.set_page_check([this] { return PageOnlyWebPage::is_page_url(page_->url()); });
    bridge_.set_dialog_parent(this);

    view_ = new QWebEngineView(this);
    view_->setPage(page_);
    // No context menu, so no reload or inspect entries.
    view_->setContextMenuPolicy(Qt::NoContextMenu);
    // The view is filtered for drags and for child changes that bring a new input widget.
    view_->installEventFilter(this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(view_);
    watch_focus_proxy();

    // Centred in the screen's free area, never beyond it.
    QScreen* screen = QGuiApplication::primaryScreen();
    // Without a screen, a rectangle of the default size stands in for the free area.
    const QRect free = screen ? screen->availableGeometry() : QRect(0, 0, WINDOW_WIDTH, WINDOW_HEIGHT);
    // A 1280×720 free area gives a 1280×720 window instead of 1320×820.
    const QSize size(std::min(WINDOW_WIDTH, free.width()), std::min(WINDOW_HEIGHT, free.height()));
    // A screen smaller than the minimum still gets the whole window on it.
    setMinimumSize(std::min(WINDOW_MIN_WIDTH, free.width()), std::min(WINDOW_MIN_HEIGHT, free.height()));
    // A zero free area still yields a 1×1 window.
    resize(size.expandedTo(QSize(1, 1)));
    // A free area at x 0 and 1920 wide with a 1320-wide window puts the window at x 300.
    move(free.x() + (free.width() - width()) / 2, free.y() + (free.height() - height()) / 2);

    // Loading comes last, after the channel and page check are in place.
    page_->load(QUrl(shell::PAGE_URL));
}

MainWindow::~MainWindow() {
    // The page goes before its profile.
    delete view_;
    // Pointers are cleared so later checks of them see null rather than freed objects.
    view_ = nullptr;
    delete page_;
    page_ = nullptr;
    delete profile_;
    profile_ = nullptr;
}

void MainWindow::show_and_activate() {
    // Only the minimised flag is cleared; other state flags are kept.
    if (isMinimized()) setWindowState(windowState() & ~Qt::WindowMinimized);
    show();
    raise();
    activateWindow();
    if (view_) view_->setFocus();
}

void MainWindow::closeEvent(QCloseEvent* e) {
    // Without a callback the window always closes.
    if (on_close_ && !on_close_(*this)) {
        e->ignore();
        return;
    }
    e->accept();
}

void MainWindow::watch_focus_proxy() {
    QWidget* proxy = view_ ? view_->focusProxy() : nullptr;
    // Nothing to do without a proxy or when it is already watched, so the filter is never
    // installed twice.
    if (!proxy || proxy == watched_proxy_) return;
    proxy->installEventFilter(this);
    watched_proxy_ = proxy;
    // Clearing on destruction lets a new proxy created at the same address be watched again.
    connect(proxy, &QObject::destroyed, this, [this](QObject* o) {
        if (watched_proxy_ == o) watched_proxy_ = nullptr;
    });
}

bool MainWindow::eventFilter(QObject* watched, QEvent* e) {
    if (watched == view_) {
        // A new renderer brings a new widget that takes the input.
        if (e->type() == QEvent::ChildAdded || e->type() == QEvent::ChildRemoved) {
            // Deferred to the event loop, so the focus proxy is read after the child change has
            // completed.
            QTimer::singleShot(0, this, [this] { watch_focus_proxy(); });
        }
        if (e->type() == QEvent::DragEnter || e->type() == QEvent::DragMove || e->type() == QEvent::Drop ||
            e->type() == QEvent::DragLeave) {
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
    // Events of other objects follow the base handling.
    return QWidget::eventFilter(watched, e);
}

bool MainWindow::handle_drag(QEvent* e) {
    switch (e->type()) {
        case QEvent::DragEnter: {
            auto* d = static_cast<QDragEnterEvent*>(e);
            const auto paths = local_paths(d->mimeData());
            if (!paths) return false;  // text and links: the web content's business
            d->acceptProposedAction();
            // The flag lets DragLeave be reported only for drags that were reported on entry.
            dragging_files_ = true;
            bridge_.send_transient_event("drag-enter", paths_event(*paths, d->position()));
            return true;
        }
        case QEvent::DragMove: {
            auto* d = static_cast<QDragMoveEvent*>(e);
            // Each move is checked again; a move that carries no local files goes to the web
            // content.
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
            // A drop ends the file drag, so no leave event follows it.
            dragging_files_ = false;
            bridge_.send_transient_event("drag-drop", paths_event(*paths, d->position()));
            return true;
        }
        case QEvent::DragLeave:
            // Leaving after a drag that was not reported passes through untouched.
            if (!dragging_files_) return false;
            dragging_files_ = false;
            bridge_.send_transient_event("drag-leave", "null");
            return true;
        default:
            return false;
    }
}

}  // namespace qf::desktop

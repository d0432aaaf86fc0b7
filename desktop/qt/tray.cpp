/*
 * Puts the tray's "Pause all" and "Resume all" onto the runtime's blocking pool and handles the
 * tray's menu and icon clicks, including the quit. ListActions keeps one queue under a mutex: the
 * first add posts a drain, later adds join that drain's queue, and wait() blocks until the drain
 * has emptied it. Tray builds the menu from TRAY_ITEMS and sends each click to on_tray_menu by the
 * id held in the action's data. A quit runs in a fixed order: the quit is begun, the list actions
 * clicked so far are finished, the session is saved, and only then does the event loop end.
 */
#include "desktop/qt/tray.hpp"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QPixmap>

#include <boost/asio/post.hpp>

#include "async/runtime.hpp"
#include "core/app_state.hpp"
#include "core/torrent_list.hpp"
#include "core/session.hpp"
#include "desktop/shell/quit_signals.hpp"

namespace qf::desktop {

// Only the add that finds no drain running posts one, so at most one drain runs at a time and the
// actions run in the order they were added.
void ListActions::add(Runtime& runtime, std::function<void()> action) {
    std::lock_guard lock(m_);
    queue_.push_back(std::move(action));
    if (running_) return;  // the running drain takes it in turn
    running_ = true;
    asio::post(runtime.blocking_pool(), [this] { drain(); });
}

void ListActions::wait() {
    std::unique_lock lock(m_);
    // The predicate guards against spurious wakeups and returns at once when no drain is running.
    idle_.wait(lock, [&] { return !running_; });
}

void ListActions::drain() {
    std::unique_lock lock(m_);
    while (!queue_.empty()) {
        std::function<void()> action = std::move(queue_.front());
        queue_.pop_front();
        // The lock is released while the action runs, so adds from other threads, or from the
        // action itself, join the queue without waiting for it to finish.
        lock.unlock();
        action();
        lock.lock();
    }
    // The queue is found empty and running_ is cleared under one lock, so an action added in
    // between is never left without a drain.
    running_ = false;
    idle_.notify_all();
}

void save_for_quit(AppState& state, Tray* tray) {
    // The quit is begun before any waiting, so a list action or save that hangs still leaves the
    // process to a second signal or the deadline.
    shell::begin_quit();
    // The list actions go first, so the save below holds what they did.
    if (tray) tray->finish_list_actions();
    save_session(state);
    shell::quit_saved();
}

void quit_program(AppState& state, Tray* tray) {
    save_for_quit(state, tray);
    // Runs only after the save has returned.
    QApplication::exit(0);
}

Tray::Tray(App& app, Runtime& runtime, const QImage& icon, std::function<void()> show_window, QObject* parent)
    : QObject(parent), app_(app), runtime_(runtime), show_window_(std::move(show_window)) {
    setObjectName(TRAY_ID);
    // The menu has no QObject parent, so the destructor deletes it.
    menu_ = new QMenu();
    for (const TrayItem& item : TRAY_ITEMS) {
        QAction* a = menu_->addAction(QString::fromUtf8(item.text));
        // on_tray_menu matches clicks by this id and never by the visible text.
        a->setData(QString::fromUtf8(item.id));
    }
    connect(menu_, &QMenu::triggered, this, [this](QAction* a) { on_tray_menu(a->data().toString()); });

    icon_ = new QSystemTrayIcon(this);
    icon_->setToolTip(QString::fromUtf8(TRAY_TOOLTIP));
    icon_->setContextMenu(menu_);
    connect(icon_, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason r) { on_tray_icon(r); });
    // A null image leaves the icon without a picture, but it is still shown.
    if (!icon.isNull()) icon_->setIcon(QIcon(QPixmap::fromImage(icon)));
    icon_->show();
}

Tray::~Tray() {
    // Hidden before it is deleted, so the host drops the entry first.
    icon_->hide();
    delete icon_;
    icon_ = nullptr;
    delete menu_;
}

void Tray::set_tooltip(const QString& text) {
    // An unchanged text is dropped here, so tooltip updates sent on every rate tick cost nothing.
    if (icon_->toolTip() == text) return;
    icon_->setToolTip(text);
}

bool Tray::available() {
    return QSystemTrayIcon::isSystemTrayAvailable();
}

void Tray::on_tray_menu(const QString& id) {
    if (id == QLatin1String("show")) {
        if (show_window_) show_window_();
    } else if (id == QLatin1String("pause_all")) {
        // The state is captured by reference, so the App must outlive every queued action; the
        // Tray's ListActions waits for them when it is destroyed.
        list_actions_.add(runtime_, [&state = app_.state] { pause_all(state); });
    } else if (id == QLatin1String("resume_all")) {
        list_actions_.add(runtime_, [&state = app_.state] { resume_all(state); });
    } else if (id == QLatin1String("quit")) {
        // The click arrives inside the tray host's D-Bus call: let that call be answered first,
        // then save and end from the event loop.
        QMetaObject::invokeMethod(this, [this] { quit_program(app_.state, this); }, Qt::QueuedConnection);
    }
}

void Tray::on_tray_icon(QSystemTrayIcon::ActivationReason reason) {
    // A left click (a host's "Activate") and a double click bring the window back; the context
    // menu and the middle button do not.
    if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) {
        // An empty show_window leaves the click with no effect.
        if (show_window_) show_window_();
    }
}

}  // namespace qf::desktop

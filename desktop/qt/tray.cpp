#include "desktop/qt/tray.hpp"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QPixmap>

#include "async/runtime.hpp"
#include "core/app_state.hpp"
#include "core/torrent_list.hpp"
#include "core/session.hpp"
#include "desktop/shell/quit_signals.hpp"

namespace qf::desktop {

namespace {

// "Pause all" and "Resume all": started from the runtime, where the torrents' tasks go; the save
// that follows waits for the disk, so the whole of it runs on the pool, neither on the GUI thread
// nor on the threads that serve peers.
Awaitable<void> whole_list_task(AppState& state, void (*action)(AppState&)) {
    auto job = [&state, action] { action(state); };
    co_await state.engine.run_blocking(std::move(job));
}

}  // namespace

void quit_program(AppState& state) {
    shell::begin_quit();
    save_session(state);
    shell::quit_saved();
    QApplication::exit(0);
}

Tray::Tray(App& app, Runtime& runtime, const QImage& icon, std::function<void()> show_window, QObject* parent)
    : QObject(parent), app_(app), runtime_(runtime), show_window_(std::move(show_window)) {
    setObjectName(TRAY_ID);
    menu_ = new QMenu();
    for (const TrayItem& item : TRAY_ITEMS) {
        QAction* a = menu_->addAction(QString::fromUtf8(item.text));
        a->setData(QString::fromUtf8(item.id));
    }
    connect(menu_, &QMenu::triggered, this, [this](QAction* a) { on_tray_menu(a->data().toString()); });

    icon_ = new QSystemTrayIcon(this);
    icon_->setToolTip(QString::fromUtf8(TRAY_TOOLTIP));
    icon_->setContextMenu(menu_);
    connect(icon_, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason r) { on_tray_icon(r); });
    if (!icon.isNull()) icon_->setIcon(QIcon(QPixmap::fromImage(icon)));
    icon_->show();
}

Tray::~Tray() {
    icon_->hide();
    delete icon_;
    icon_ = nullptr;
    delete menu_;
}

void Tray::set_tooltip(const QString& text) {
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
        runtime_.spawn(whole_list_task(app_.state, pause_all));
    } else if (id == QLatin1String("resume_all")) {
        runtime_.spawn(whole_list_task(app_.state, resume_all));
    } else if (id == QLatin1String("quit")) {
        // The click arrives inside the tray host's D-Bus call: let that call be answered first,
        // then save and end from the event loop.
        QMetaObject::invokeMethod(this, [this] { quit_program(app_.state); }, Qt::QueuedConnection);
    }
}

void Tray::on_tray_icon(QSystemTrayIcon::ActivationReason reason) {
    // A left click (a host's "Activate") and a double click bring the window back; the context
    // menu and the middle button do not.
    if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) {
        if (show_window_) show_window_();
    }
}

}  // namespace qf::desktop

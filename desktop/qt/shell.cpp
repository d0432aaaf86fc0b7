/*
 * Joins the Qt side to the application core. QtDesktop posts the core's events, notifications and
 * tooltip to the GUI thread as queued calls, aimed at objects whose deletion drops them.
 * InstanceServer reads hand-over messages from later launches on the adopted socket, checks the
 * peer's user and the limits, acknowledges each message and forwards it. setup builds the core
 * parts in dependency order and starts the driver. Shell owns the window, the bridge and the
 * command thread, and decides what closing the window does.
 */
#include "desktop/qt/shell.hpp"

#include <cstdio>
#include <cstdlib>

#include <unistd.h>

#include <QDBusConnection>
#include <QGuiApplication>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMetaObject>
#include <QSocketNotifier>
#include <QTimer>
#include <QWindow>

#include "common/json_write.hpp"
#include "core/driver.hpp"
#include "core/platform.hpp"
#include "core/session.hpp"
#include "core/settings.hpp"
#include "desktop/qt/bridge.hpp"
#include "desktop/qt/notifications.hpp"
#include "desktop/qt/reveal.hpp"
#include "desktop/qt/tray.hpp"
#include "desktop/qt/window.hpp"
#include "desktop/remote/remote.hpp"
#include "desktop/shell/instance.hpp"
#include "desktop/shell/quit_signals.hpp"
#include "desktop/shell/sources.hpp"
#include "async/runtime.hpp"

namespace qf::desktop {

// ---------------------------------------------------------------------------------------------
// Desktop services

QtDesktop::QtDesktop(QObject* gui_context) : gui_(gui_context), services_(std::make_unique<QObject>()) {
    // The Notifier is a child of services_, so it is deleted with it, and queued calls to it run
    // on services_'s thread.
    notifier_ = new Notifier(QDBusConnection::sessionBus(), {}, services_.get());
}

QtDesktop::~QtDesktop() = default;

void QtDesktop::set_bridge(Bridge* bridge) { bridge_ = bridge; }

void QtDesktop::set_tray(Tray* tray) {
    tray_ = tray;
    // Clearing under the lock means the next set_tray_tooltip is not skipped as unchanged, so its
    // text reaches the new icon.
    std::lock_guard lk(tooltip_m_);
    tooltip_.clear();  // the new icon takes the next one
}

Tray* QtDesktop::tray() const { return tray_.data(); }

// Succeeds as soon as the call is posted. The strings are copied because the views do not outlive
// the call. The bridge QPointer is copied as it is now and checked on the GUI thread, so an event
// for a missing or deleted bridge is dropped.
Result<void> QtDesktop::emit(std::string_view event, std::string_view payload_json) {
    if (!gui_) return fail("the window is gone");
    QMetaObject::invokeMethod(
        gui_.data(),
        [bridge = bridge_, name = std::string(event), payload = std::string(payload_json)] {
            if (bridge) bridge->send_event(name, payload);
        },
        Qt::QueuedConnection);
    return {};
}

// The texts become QStrings now, since the views do not outlive the call. The call is dropped if
// services_ is deleted before it runs.
Result<void> QtDesktop::notify(std::string_view title, std::string_view body) {
    // The server's answer comes later; a failure is reported then.
    QMetaObject::invokeMethod(
        services_.get(),
        [n = notifier_, t = QString::fromUtf8(title.data(), static_cast<qsizetype>(title.size())),
         b = QString::fromUtf8(body.data(), static_cast<qsizetype>(body.size()))] { n->notify(t, b); },
        Qt::QueuedConnection);
    return {};
}

void QtDesktop::set_tray_tooltip(std::string_view text) {
    {
        std::lock_guard lk(tooltip_m_);
        // Compared and stored under the lock because the driver calls this from its own thread. An
        // unchanged text returns before anything is posted.
        if (tooltip_ == text) return;
        tooltip_ = text;
    }
    QMetaObject::invokeMethod(
        services_.get(),
        [this, t = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()))] {
            if (tray_) tray_->set_tooltip(t);
        },
        Qt::QueuedConnection);
}

void QtDesktop::reveal(const std::filesystem::path& target, std::function<void(Result<void>)> done) {
    // The bus call blocks the calling thread; xdg-open, when needed, runs on services_'s thread.
    reveal_in_file_manager(target, QDBusConnection::sessionBus(), services_.get(), std::move(done));
}

// ---------------------------------------------------------------------------------------------
// Hand-over server

InstanceServer::InstanceServer(int listen_fd, std::function<void(shell::Handover)> on_message, QObject* parent)
    : QObject(parent), server_(new QLocalServer(this)), on_message_(std::move(on_message)) {
    // The backlog the server queues. MAX_HANDOVER_CONNECTIONS separately caps the connections
    // being read.
    server_->setMaxPendingConnections(64);
    // Adopts the already-bound descriptor. On failure, newConnection is never connected and
    // listening() returns false.
    if (!server_->listen(listen_fd)) {
        std::fprintf(stderr, "cannot take hand-overs from later launches: %s\n",
                     server_->errorString().toUtf8().constData());
        return;
    }
    connect(server_, &QLocalServer::newConnection, this, [this] { accept_pending(); });
}

bool InstanceServer::listening() const { return server_->isListening(); }

void InstanceServer::accept_pending() {
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
        // active_ counts connections that were accepted but are not finished. With 8 open, a ninth
        // is closed without being read.
        if (active_ >= MAX_HANDOVER_CONNECTIONS) {
            std::fprintf(stderr, "hand-over dropped: too many at once\n");
            socket->abort();
            socket->deleteLater();
            continue;
        }
        // The peer's user comes from the socket itself, not from anything the client sends. An
        // error while reading it also drops the connection.
        const auto uid = shell::socket_peer_uid(static_cast<int>(socket->socketDescriptor()));
        if (!uid || *uid != ::getuid()) {
            std::fprintf(stderr, "hand-over dropped: %s\n", uid ? "sent by another user" : uid.error().c_str());
            socket->abort();
            socket->deleteLater();
            continue;
        }
        ++active_;
        auto reader = std::make_shared<shell::HandoverReader>();
        // The timer is a child of the socket, so it is deleted with the socket.
        auto* timer = new QTimer(socket);
        timer->setSingleShot(true);
        // finish can run more than once for the same connection. For example, on completion,
        // disconnectFromServer may raise disconnected, which calls finish, and then finish is
        // called directly. The flag makes active_ drop only once.
        auto finished = std::make_shared<bool>(false);
        auto finish = [this, socket, finished] {
            if (*finished) return;
            *finished = true;
            --active_;
            socket->deleteLater();
        };
        // Counts from the accept, not from the last byte, so a client that sends slowly is still
        // cut off after 5 s.
        connect(timer, &QTimer::timeout, socket, [socket, finish] {
            std::fprintf(stderr, "hand-over dropped: no complete message within 5 s\n");
            socket->abort();
            finish();
        });
        connect(socket, &QLocalSocket::disconnected, socket, finish);
        connect(socket, &QLocalSocket::readyRead, socket, [this, socket, reader, finish] {
            // Data may arrive in pieces. The reader keeps its state across calls and reports
            // complete only when the message is whole.
            const QByteArray bytes = socket->readAll();
            switch (reader->feed(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())))) {
                case shell::HandoverReader::State::incomplete:
                    return;
                case shell::HandoverReader::State::failed:
                    std::fprintf(stderr, "hand-over dropped: %s\n", reader->error().c_str());
                    socket->abort();
                    finish();
                    return;
                case shell::HandoverReader::State::complete: {
                    // The acknowledgement is written and flushed before disconnecting, so the
                    // later launch learns its message arrived. on_message_ runs only after the
                    // connection is finished.
                    const char ack = shell::HANDOVER_ACK;
                    socket->write(&ack, 1);
                    socket->flush();
                    socket->disconnectFromServer();
                    finish();
                    on_message_(reader->message());
                    return;
                }
            }
        });
        timer->start(HANDOVER_READ_TIMEOUT_MS);
        // Bytes that arrived before readyRead was connected raise no new signal, so a queued
        // readyRead makes the handler read them.
        if (socket->bytesAvailable() > 0) QMetaObject::invokeMethod(socket, "readyRead", Qt::QueuedConnection);
    }
}

// ---------------------------------------------------------------------------------------------
// Signals

void install_quit_signals(QObject* parent, std::function<void()> quit) {
    const int fd = shell::quit_signal_fd();
    // Without a descriptor, nothing is installed and quit is never called from here.
    if (fd < 0) return;
    // The descriptor becomes readable when a quit signal is pending; the lambda runs on parent's
    // thread.
    auto* notifier = new QSocketNotifier(fd, QSocketNotifier::Read, parent);
    QObject::connect(notifier, &QSocketNotifier::activated, parent, [fd, quit = std::move(quit)] {
        char buf[64];
        // Drains the waiting bytes, so several signals that arrive together lead to a single call
        // of quit.
        while (::read(fd, buf, sizeof buf) > 0) {
        }
        quit();
    });
}

// ---------------------------------------------------------------------------------------------
// Set-up

Result<CoreParts> setup(const std::vector<std::string>& argv, Runtime& runtime, QObject* gui_context) {
    // QF_TRY returns the error from setup when the config folder cannot be resolved.
    QF_TRY(const auto config_dir, app_config_dir());
    const auto downloads = downloads_dir(config_dir);
    auto sources = shell::launch_sources(argv, {});
    Settings settings = load_settings(config_dir, downloads);

    CoreParts parts;
    // Made in dependency order: the engine before the state, and App last, since it holds
    // references to the state, desktop, remote manager and listener. The objects are on the heap,
    // so those references stay valid when parts is returned.
    parts.engine = std::make_unique<Engine>(runtime);
    apply_engine_limits(*parts.engine, settings);
    parts.state = std::make_unique<AppState>(*parts.engine, config_dir, std::move(settings), std::move(sources));
    parts.remote = std::make_unique<Remote>(runtime, std::make_unique<SecretServiceStore>());
    parts.listener = std::make_unique<EnginePeerListener>(*parts.engine);
    parts.desktop = std::make_unique<QtDesktop>(gui_context);
    parts.app = std::make_unique<App>(App{*parts.state, *parts.desktop, *parts.remote, *parts.listener});
    // Closed before the driver runs, so that no get_state can slip in ahead of the restore.
    begin_restore(*parts.state);
    // The driver keeps a reference to *parts.app, so the parts must live as long as it runs.
    runtime.spawn(driver_loop(*parts.app));
    return parts;
}

// ---------------------------------------------------------------------------------------------
// Window and hand-over

Shell::Shell(const AppContext& context, App& app, QtDesktop& desktop)
    : app_(app), desktop_(desktop), commands_(std::make_unique<CommandThread>()) {
    // The bridge is made before the window, which takes it by reference. It is also given to the
    // desktop so the core's events reach the page.
    bridge_ = new Bridge(app, *commands_, this);
    desktop.set_bridge(bridge_);
    window_ = new MainWindow(
        context.assets, *bridge_, [this](MainWindow& w) { return on_close_requested(w); },
        context.dev_server.empty() ? QUrl() : QUrl(QString::fromStdString(context.dev_server)));
    if (!context.window_icon.isNull()) window_->setWindowIcon(QPixmap::fromImage(context.window_icon));
}

// commands_ is reset and the window deleted in this body. The bridge, a child of this QObject, is
// deleted only after this body has run.
Shell::~Shell() {
    commands_.reset();  // finishes the commands under way first
    delete window_;
    window_ = nullptr;
}

void Shell::show_main_window(const std::string& startup_id, const std::string& activation_token) {
    if (!window_) return;
    // The launcher's token lets the window manager give us the focus. Qt reads these from the
    // environment when it asks for activation.
    if (!activation_token.empty()) qputenv("XDG_ACTIVATION_TOKEN", QByteArray::fromStdString(activation_token));
    if (!startup_id.empty()) qputenv("DESKTOP_STARTUP_ID", QByteArray::fromStdString(startup_id));
    window_->show_and_activate();
    qunsetenv("XDG_ACTIVATION_TOKEN");
    qunsetenv("DESKTOP_STARTUP_ID");
}

void Shell::on_second_instance(const shell::Handover& h) {
    // A hand-over without a working folder resolves relative sources against the root.
    const auto sources = shell::launch_sources(h.argv, h.cwd.empty() ? std::string_view("/") : h.cwd);
    show_main_window(h.startup_id, h.activation_token);
    // The window is raised even when the launch named nothing to open.
    if (sources.empty()) return;
    bridge_->send_event("open-sources", json::to_json(sources));
}

bool Shell::on_close_requested(MainWindow& w) {
    const Settings s = settings_snapshot(app_.state);
    // Read from a snapshot on each close, so a change to close_to_tray applies from the next
    // close.
    if (!s.close_to_tray) {
        // The window's close ends the program: a quit like any other.
        save_for_quit(app_.state, desktop_.tray());
        // Returning true lets the window close; returning false keeps it open.
        return true;
    }
    // Asked for, not waited for: a disk that stalls must not hold the window.
    request_session_save(app_.state);
    // Asked at every close: a tray host may have come or gone. Without one, a hidden window
    // would be out of reach.
    if (desktop_.tray() && Tray::available()) {
        w.hide();
    } else {
        w.showMinimized();
    }
    return false;
}

}  // namespace qf::desktop

// The desktop program around the application core: set-up of the shared state, the main window,
// the page's bridge, the desktop services the core calls, and the hand-over from later launches.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include <QImage>
#include <QObject>
#include <QPointer>

#include "common/result.hpp"
#include "common/version.hpp"
#include "core/app_state.hpp"
#include "core/services.hpp"
#include "desktop/qt/command_thread.hpp"
#include "desktop/shell/handover.hpp"
#include "desktop/shell/page.hpp"

class QLocalServer;

namespace qf {
class Runtime;
}

namespace qf::desktop {

class Bridge;
class MainWindow;
class Notifier;
class Tray;

// What the program is built from: fixed at build time, read-only once made.
struct AppContext {
    std::string version = QF_VERSION;
    std::span<const shell::Asset> assets;
    QImage window_icon;  // null when there is none
    std::string dev_server;  // a development build's page server (checked loopback http); empty: the embedded page
};

// The desktop services of the core. Events, notifications and the tooltip are handed to the GUI
// thread and never waited for; reveal asks the file manager on the calling thread and runs its
// fallback opener on the GUI thread. Made on the GUI thread.
class QtDesktop final : public Desktop {
public:
    explicit QtDesktop(QObject* gui_context);
    ~QtDesktop() override;
    void set_bridge(Bridge* bridge);
    // The tray icon "main", once it exists.
    void set_tray(Tray* tray);
    Tray* tray() const;

    Result<void> emit(std::string_view event, std::string_view payload_json) override;
    Result<void> notify(std::string_view title, std::string_view body) override;
    void set_tray_tooltip(std::string_view text) override;
    void reveal(const std::filesystem::path& target, std::function<void(Result<void>)> done) override;

private:
    QPointer<QObject> gui_;
    QPointer<Bridge> bridge_;
    QPointer<Tray> tray_;
    // Lives on the GUI thread: work posted to it is dropped once this object is gone.
    std::unique_ptr<QObject> services_;
    Notifier* notifier_ = nullptr;
    // The tooltip last handed over: the driver sets it every second, mostly unchanged, and each
    // hand-over would wake the GUI thread.
    std::mutex tooltip_m_;
    std::string tooltip_;
};

// Takes hand-overs on the running instance's listening socket (adopted from claim_instance):
// same user only, at most MAX_HANDOVER_CONNECTIONS at once, each with HANDOVER_READ_TIMEOUT to
// send its message; a message that breaks the codec's limits is dropped with a line.
inline constexpr int MAX_HANDOVER_CONNECTIONS = 8;
inline constexpr int HANDOVER_READ_TIMEOUT_MS = 5000;

class InstanceServer final : public QObject {
    Q_OBJECT
public:
    InstanceServer(int listen_fd, std::function<void(shell::Handover)> on_message, QObject* parent = nullptr);
    bool listening() const;

private:
    void accept_pending();

    QLocalServer* server_ = nullptr;
    std::function<void(shell::Handover)> on_message_;
    int active_ = 0;
};

// SIGTERM, SIGINT and SIGHUP, taken since the top of main (shell::take_quit_signals), run `quit`
// on the GUI thread once its event loop runs; one that came earlier runs it then.
void install_quit_signals(QObject* parent, std::function<void()> quit);

// Everything `setup` makes. One per process; lives until the process ends.
struct CoreParts {
    std::unique_ptr<Engine> engine;
    std::unique_ptr<AppState> state;
    std::unique_ptr<RemoteManager> remote;
    std::unique_ptr<PeerListener> listener;
    std::unique_ptr<QtDesktop> desktop;
    std::unique_ptr<App> app;
};

// Resolves the folders, loads the settings, makes the engine on `runtime` and writes its limits,
// makes AppState, the remote
// manager and the listener, and spawns the driver on `runtime`. `argv` is the process's own
// argument list (program path first).
Result<CoreParts> setup(const std::vector<std::string>& argv, Runtime& runtime, QObject* gui_context);

// The window with its bridge and the close rule.
class Shell final : public QObject {
    Q_OBJECT
public:
    Shell(const AppContext& context, App& app, QtDesktop& desktop);
    ~Shell() override;

    MainWindow& window() { return *window_; }
    Bridge& bridge() { return *bridge_; }

    // A later launch's message: the window comes to the front, its sources go to the page.
    void on_second_instance(const shell::Handover& h);
    void show_main_window(const std::string& startup_id = {}, const std::string& activation_token = {});

    // The close request: saves the session; with close_to_tray the window hides into the tray, or
    // is minimised when no tray host shows the icon now, and stays open.
    bool on_close_requested(MainWindow& w);

private:
    App& app_;
    QtDesktop& desktop_;
    std::unique_ptr<CommandThread> commands_;
    Bridge* bridge_ = nullptr;
    MainWindow* window_ = nullptr;
};

}  // namespace qf::desktop

// The tray icon "main": a way back to the hidden window, the transfer rates in its tooltip, and a
// menu to show the window, pause or resume every torrent and quit. On Linux Qt shows it as a
// StatusNotifierItem (with its menu over com.canonical.dbusmenu) when a tray host is on the
// session bus, else as an XEmbed icon; with neither it is built all the same and nobody sees it.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include <QImage>
#include <QObject>
#include <QString>
#include <QSystemTrayIcon>

class QMenu;

namespace qf {
class Runtime;
struct App;
struct AppState;
}  // namespace qf

namespace qf::desktop {

inline constexpr const char* TRAY_ID = "main";
inline constexpr const char* TRAY_TOOLTIP = "Quillfern";

// The menu, top to bottom: the item id (in the action's data) and its text.
struct TrayItem {
    const char* id;
    const char* text;
};
inline constexpr TrayItem TRAY_ITEMS[] = {
    {"show", "Show Quillfern"},
    {"pause_all", "Pause all"},
    {"resume_all", "Resume all"},
    {"quit", "Quit"},
};

class Tray;

// The save of a quit: the quit is begun first (desktop/shell/quit_signals.hpp), so a save that
// never ends leaves the process to a second signal or the deadline; "Pause all" and "Resume all"
// already clicked on `tray` (null: none) come before it. It waits for the save under way, if any,
// then for one that holds the list as it is now.
void save_for_quit(AppState& state, Tray* tray);

// Saves as above and ends the event loop with 0: the tray's "Quit", and the termination signals.
void quit_program(AppState& state, Tray* tray);

// Actions on the whole list, run on a blocking pool one after another in the order they were
// asked for (a pause waits for a piece write under way, so neither the GUI thread nor a runtime
// worker runs them; their saves are only asked for, AppState::session_saves).
class ListActions {
  public:
    ListActions() = default;
    ListActions(const ListActions&) = delete;
    ListActions& operator=(const ListActions&) = delete;
    // Waits for those asked for: the runtime's pool must still run.
    ~ListActions() { wait(); }

    void add(Runtime& runtime, std::function<void()> action);
    // Returns once every action asked for so far has run.
    void wait();

  private:
    void drain();

    std::mutex m_;
    std::condition_variable idle_;
    std::deque<std::function<void()>> queue_;
    bool running_ = false;
};

class Tray final : public QObject {
    Q_OBJECT
  public:
    // `icon` null: the icon is made without one. `show_window` brings the main window to the
    // front. "Pause all" and "Resume all" run from `runtime`, where torrents are started, with
    // their saves on its blocking pool.
    Tray(App& app, Runtime& runtime, const QImage& icon, std::function<void()> show_window,
         QObject* parent = nullptr);
    ~Tray() override;

    // Only a changed text goes out: every change is a signal on the session bus.
    void set_tooltip(const QString& text);
    QString tooltip() const { return icon_->toolTip(); }

    // Whether a tray host shows icons now (Qt asks afresh each time, as far as its platform
    // layer allows).
    static bool available();

    void on_tray_menu(const QString& id);
    void on_tray_icon(QSystemTrayIcon::ActivationReason reason);

    QSystemTrayIcon& icon() { return *icon_; }
    QMenu& menu() { return *menu_; }

    // Returns once the "Pause all" and "Resume all" clicked so far have run and asked for their
    // saves; a save asked for after this (the quit's) holds what they did.
    void finish_list_actions() { list_actions_.wait(); }

  private:
    App& app_;
    Runtime& runtime_;
    ListActions list_actions_;
    std::function<void()> show_window_;
    QMenu* menu_ = nullptr;
    QSystemTrayIcon* icon_ = nullptr;
};

}  // namespace qf::desktop

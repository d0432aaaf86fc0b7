// The page's bridge, published to the page over QWebChannel as the object `quillfern`:
//  - callUrl: the command endpoint on the page's own origin (see shell::CALL_PATH), where a command
//    is a POST answered with its reply JSON as the body; the page's usual way to call;
//  - call(id, name, argsJson) runs one command too; the answer comes as reply(id, ok, json);
//  - openDialog(id, optionsJson) opens the file or folder picker; answered through reply;
//  - event(name, payloadJson) carries the core's events and the window's file drags;
//  - ready() says the page listens: events held until then are sent, in order.
// Lives on the GUI thread. Answers from other threads are posted to it; an answer meant for a
// page that has since been reloaded is dropped.
#pragma once

#include <functional>
#include <string>

#include <QFileDialog>
#include <QVariant>
#include <QObject>
#include <QPointer>
#include <QString>

#include "core/app_state.hpp"
#include "core/commands.hpp"
#include "desktop/qt/command_thread.hpp"
#include "desktop/shell/bridge_logic.hpp"

class QWidget;
class QWebEngineUrlRequestJob;

namespace qf::desktop {

class Bridge final : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString callUrl READ call_url CONSTANT)

public:
    Bridge(App& app, CommandThread& commands, QObject* parent = nullptr);

    // Whether the page that calls is ours; calls from anything else are ignored.
    void set_page_check(std::function<bool()> is_our_page) { is_our_page_ = std::move(is_our_page); }
    // The window that the dialogs belong to.
    void set_dialog_parent(QWidget* w) { dialog_parent_ = w; }

    // Sends an event now, or holds it until the page is ready. GUI thread only.
    void send_event(const std::string& name, const std::string& payload_json);
    // Drag notifications are worth nothing later: sent only while the page listens.
    void send_transient_event(const std::string& name, const std::string& payload_json);
    // A new document is loading: answers to the old one are dropped, events wait for ready().
    void page_reset();

    // Runs a command on the command thread (or as the core's task); `done` gets its reply on the
    // GUI thread, unless the bridge is gone by then.
    void run_command(std::string name, std::string args_json, std::function<void(const Reply&)> done);
    // A request to the command endpoint, from the page scheme's handler.
    void serve_call_request(QWebEngineUrlRequestJob* job);
    // The endpoint's URL, or empty when the page comes from elsewhere (a development server, whose
    // requests the endpoint refuses): the page then calls through the channel.
    QString call_url() const;
    void set_call_endpoint(bool offered) { call_endpoint_ = offered; }

    bool page_ready() const { return ready_; }
    QFileDialog* open_dialog() const { return dialog_; }

    using QObject::event;

public Q_SLOTS:
    void call(const QVariant& id, const QString& name, const QString& argsJson);
    void openDialog(const QVariant& id, const QString& optionsJson);
    void ready();

Q_SIGNALS:
    void reply(const QVariant& id, bool ok, const QString& json);
    void event(const QString& name, const QString& payloadJson);

private:
    void answer(unsigned generation, const QVariant& id, bool ok, const std::string& json);

    App& app_;
    CommandThread& commands_;
    std::function<bool()> is_our_page_;
    QPointer<QWidget> dialog_parent_;
    QPointer<QFileDialog> dialog_;
    unsigned generation_ = 0;
    bool ready_ = false;
    bool call_endpoint_ = true;
    shell::HeldEvents held_;
};

}  // namespace qf::desktop

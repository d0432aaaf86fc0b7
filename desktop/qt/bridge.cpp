/*
 * Carries the page's calls to the core and the core's answers and events back to the page. A
 * command, whether it comes through the channel's call slot or as a request job on the endpoint,
 * goes through run_command: it is posted to the command thread, handled by invoke_handler, and its
 * reply is queued back onto the GUI thread. A generation counter, bumped by page_reset, lets
 * answer drop replies meant for a document that has since been replaced. ready_ decides whether
 * events go out at once or wait in held_ until ready() sends them. When is_our_page_ is set, every
 * entry point checks it first.
 */
#include "desktop/qt/bridge.hpp"

#include <cstdio>

#include <QBuffer>
#include <QFileDialog>
#include <QMetaObject>
#include <QWebEngineUrlRequestJob>

#include "common/json_write.hpp"
#include "core/commands.hpp"

namespace qf::desktop {

namespace {

// Converts with the explicit length, so the text needs no terminator and an embedded NUL byte does
// not cut it short.
QString qstr(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

}  // namespace

Bridge::Bridge(App& app, CommandThread& commands, QObject* parent)
    : QObject(parent), app_(app), commands_(commands) {}

void Bridge::answer(unsigned generation, const QVariant& id, bool ok, const std::string& json) {
    if (generation != generation_) return;  // the page that asked is gone
    Q_EMIT reply(id, ok, qstr(json));
}

void Bridge::run_command(std::string name, std::string args_json, std::function<void(const Reply&)> done) {
    // The QPointer lets the queued lambda see whether the bridge was destroyed before the answer
    // arrived; if it was, done is never run.
    QPointer<Bridge> self(this);
    // Runs where the core answers (the command thread, or a runtime thread for the commands that
    // run as tasks); the answer goes back to the GUI thread.
    auto channel = [self, done = std::move(done)](Reply r) {
        // The bridge is the context object here, so the lambda is queued onto the bridge's thread,
        // the GUI thread, whichever thread the core answers from.
        QMetaObject::invokeMethod(
            self.data(),
            [self, done, r = std::move(r)] {
                if (self) done(r);
            },
            Qt::QueuedConnection);
    };
    // The name and arguments are moved into the job, but the App is captured by reference, so it
    // must outlive every job still queued on the command thread.
    commands_.post([&app = app_, channel = std::move(channel), name = std::move(name), args = std::move(args_json)] {
        // invoke_handler returns false for a name it does not know; the page still gets an answer,
        // a failed reply built by unknown_command_json, through the same channel.
        if (!invoke_handler(app, name, args, channel)) channel(Reply{false, shell::unknown_command_json(name)});
    });
}

void Bridge::call(const QVariant& id, const QString& name, const QString& argsJson) {
    // With no page check set, every call is accepted; with one set, a call from another page gets
    // no reply at all.
    if (is_our_page_ && !is_our_page_()) return;
    // The generation is taken when the call is made. For example, a call made at generation 3
    // whose reply arrives after one reload (generation 4) is dropped in answer.
    const unsigned generation = generation_;
    run_command(name.toStdString(), argsJson.toStdString(),
                [this, generation, id](const Reply& r) { answer(generation, id, r.ok, r.json); });
}

QString Bridge::call_url() const {
    if (!call_endpoint_) return {};
    return QString::fromLatin1(shell::CALL_URL.data(), shell::CALL_URL.size());
}

void Bridge::serve_call_request(QWebEngineUrlRequestJob* job) {
    const QUrl url = job->requestUrl();
    // The method, the initiator's origin, the path and the query are all passed in encoded form,
    // and parse_call_request decides whether the request is a command.
    auto request = shell::parse_call_request(job->requestMethod().toStdString(),
                                             job->initiator().toString(QUrl::FullyEncoded).toStdString(),
                                             url.path(QUrl::FullyEncoded).toStdString(),
                                             url.query(QUrl::FullyEncoded).toStdString());
    // The request is refused both when it does not parse and when the window is not showing our
    // page; the log line says which.
    if (!request || (is_our_page_ && !is_our_page_())) {
        std::fprintf(stderr, "refused a command request: %s\n",
                     request ? "the window does not show its page" : request.error().c_str());
        job->fail(QWebEngineUrlRequestJob::RequestDenied);
        return;
    }
    // A request that the page drops (a reload, a cancelled fetch) takes its job with it.
    QPointer<QWebEngineUrlRequestJob> pending(job);
    run_command(std::move(request->name), std::move(request->args_json), [pending](const Reply& r) {
        if (!pending) return;
        // The buffer is parented to the job, so it is freed together with it.
        auto* body = new QBuffer(pending.data());
        body->setData(QByteArray(r.json.data(), static_cast<qsizetype>(r.json.size())));
        const std::string_view type = r.ok ? shell::CALL_OK_TYPE : shell::CALL_ERROR_TYPE;
        pending->reply(QByteArray(type.data(), static_cast<qsizetype>(type.size())), body);
    });
}

void Bridge::openDialog(const QVariant& id, const QString& optionsJson) {
    if (is_our_page_ && !is_our_page_()) return;
    // Only one picker is open at a time. dialog_ is a QPointer, so it becomes null once the
    // WA_DeleteOnClose dialog is deleted, and a new picker can then open.
    if (dialog_) {
        // Refusals are answered at once with ok false and the current generation, so they reach
        // the page that asked.
        answer(generation_, id, false, json::to_json(std::string("a dialog is already open")));
        return;
    }
    auto options = shell::parse_dialog_options(optionsJson.toStdString());
    if (!options) {
        answer(generation_, id, false, json::to_json("invalid dialog options: " + options.error()));
        return;
    }
    auto* dialog = new QFileDialog(dialog_parent_);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    if (!options->title.empty()) dialog->setWindowTitle(qstr(options->title));
    if (options->directory) {
        // In folder mode only folders are shown, and name filters apply only to the file modes.
        dialog->setFileMode(QFileDialog::Directory);
        dialog->setOption(QFileDialog::ShowDirsOnly);
    } else {
        dialog->setFileMode(options->multiple ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
        QStringList filters;
        for (const auto& f : options->filters) filters << qstr(shell::dialog_filter_text(f));
        if (!filters.isEmpty()) dialog->setNameFilters(filters);
    }
    if (!options->default_path.empty()) {
        const QFileInfo info(qstr(options->default_path));
        // For example, "/home/a/x.torrent" opens /home/a with x.torrent preselected, while an
        // existing folder opens as itself.
        if (info.isDir()) {
            dialog->setDirectory(info.absoluteFilePath());
        } else {
            dialog->setDirectory(info.absolutePath());
            dialog->selectFile(info.fileName());
        }
    }
    const unsigned generation = generation_;
    connect(dialog, &QFileDialog::finished, this,
            [this, dialog, generation, id, o = std::move(options).value()](int result) {
                std::vector<std::string> paths;
                // A cancelled dialog is answered with ok and an empty path list, not as a failure.
                if (result == QDialog::Accepted) {
                    for (const QString& f : dialog->selectedFiles()) paths.push_back(f.toStdString());
                    // Cuts the selection down to one path when multiple was not asked for.
                    if (!o.multiple && paths.size() > 1) paths.resize(1);
                }
                answer(generation, id, true, shell::dialog_answer_json(o, paths));
            });
    dialog_ = dialog;
    dialog->open();  // no nested loop: page calls keep being served while it is open
}

void Bridge::ready() {
    if (is_our_page_ && !is_our_page_()) return;
    ready_ = true;
    // take empties held_, so a second ready() sends nothing again; the held events go out in the
    // order they were held.
    for (auto& e : held_.take()) Q_EMIT event(qstr(e.name), qstr(e.payload_json));
}

void Bridge::send_event(const std::string& name, const std::string& payload_json) {
    if (ready_) {
        Q_EMIT event(qstr(name), qstr(payload_json));
        return;
    }
    // hold returns false once held_ is full; the event is then lost and logged together with the
    // count that waits.
    if (!held_.hold({name, payload_json})) {
        std::fprintf(stderr, "emit %s: the page is not listening and %zu events wait; dropped\n", name.c_str(),
                     held_.size());
    }
}

void Bridge::send_transient_event(const std::string& name, const std::string& payload_json) {
    // Unlike send_event, this drops the event before ready() instead of holding it.
    if (ready_) Q_EMIT event(qstr(name), qstr(payload_json));
}

void Bridge::page_reset() {
    // held_ is not cleared, so events held before a reload still wait for the new page's ready().
    ++generation_;
    ready_ = false;
}

}  // namespace qf::desktop

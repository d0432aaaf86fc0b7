/*
 * Exposes calls to the embedded page and carries the answers back. A page call is posted to the
 * command thread, and its reply is queued back to the GUI thread, where it is dropped when the
 * bridge has gone or the page has reloaded since: each load bumps a generation counter that every
 * pending answer is checked against. File dialogs open without a nested event loop and answer on
 * closing. Events wait in a bounded queue until the page calls ready; transient events are simply
 * dropped before then.
 */
#include "desktop/src/qt/bridge.hpp"

#include <cstdio>

#include <QFileDialog>
#include <QMetaObject>

#include "common/json.hpp"
#include "desktop/src/core/commands.hpp"

namespace qf::desktop {

namespace {

// The explicit length keeps every byte of the string, embedded NULs included.
QString qstr(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

}  // namespace

Bridge::Bridge(App& app, CommandThread& commands, QObject* parent)
    : QObject(parent), app_(app), commands_(commands) {}

void Bridge::answer(unsigned generation, const QVariant& id, bool ok, const std::string& json) {
    // A call made under generation 3 whose page reloads (generation 4) finishes with no reply.
    if (generation != generation_) return;  // the page that asked is gone
    Q_EMIT reply(id, ok, qstr(json));
}

void Bridge::call(const QVariant& id, const QString& name, const QString& argsJson) {
    // With a page check set, calls from any other URL are ignored; with none set, every call is
    // served.
    if (is_our_page_ && !is_our_page_()) return;
    const unsigned generation = generation_;
    // The guarded pointer turns null if the bridge is destroyed before a queued answer runs.
    QPointer<Bridge> self(this);
    // Runs where the core answers (the command thread, or a runtime thread for the commands that
    // run as tasks); the answer goes back to the GUI thread.
    auto channel = [self, generation, id](Reply r) {
        // The queued connection delivers the answer in the bridge's thread's event loop, never on
        // the thread that produced it.
        QMetaObject::invokeMethod(
            self.data(),
            [self, generation, id, r = std::move(r)] {
                if (self) self->answer(generation, id, r.ok, r.json);
            },
            Qt::QueuedConnection);
    };
    // The name and arguments are converted to owned strings here, since the lambda runs later on
    // the command thread.
    commands_.post([&app = app_, channel, name = name.toStdString(), args = argsJson.toStdString()] {
        // A name with no handler still gets an answer, with ok false.
        if (!invoke_handler(app, name, args, channel)) channel(Reply{false, shell::unknown_command_json(name)});
    });
}

void Bridge::openDialog(const QVariant& id, const QString& optionsJson) {
    if (is_our_page_ && !is_our_page_()) return;
    // A second request while a dialog is open is answered with an error instead of a second
    // dialog.
    if (dialog_) {
        answer(generation_, id, false, json::to_json(std::string("a dialog is already open")));
        return;
    }
    auto options = shell::parse_dialog_options(optionsJson.toStdString());
    if (!options) {
        answer(generation_, id, false, json::to_json("invalid dialog options: " + options.error()));
        return;
    }
    auto* dialog = new QFileDialog(dialog_parent_);
    // The dialog deletes itself once closed, so the bridge never deletes it.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    if (!options->title.empty()) dialog->setWindowTitle(qstr(options->title));
    if (options->directory) {
        dialog->setFileMode(QFileDialog::Directory);
        dialog->setOption(QFileDialog::ShowDirsOnly);
    } else {
        dialog->setFileMode(options->multiple ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
        QStringList filters;
        for (const auto& f : options->filters) filters << qstr(shell::dialog_filter_text(f));
        if (!filters.isEmpty()) dialog->setNameFilters(filters);
    }
    if (!options->default_path.empty()) {
        // A file default such as /home/u/a.torrent opens /home/u with a.torrent selected; a
        // directory opens in itself.
        const QFileInfo info(qstr(options->default_path));
        if (info.isDir()) {
            dialog->setDirectory(info.absoluteFilePath());
        } else {
            dialog->setDirectory(info.absolutePath());
            dialog->selectFile(info.fileName());
        }
    }
    const unsigned generation = generation_;
    // With the bridge as context the connection ends if the bridge is destroyed first; the
    // captured generation stops an answer to a reloaded page.
    connect(dialog, &QFileDialog::finished, this,
            [this, dialog, generation, id, o = std::move(options).value()](int result) {
                std::vector<std::string> paths;
                if (result == QDialog::Accepted) {
                    for (const QString& f : dialog->selectedFiles()) paths.push_back(f.toStdString());
                    // A single-selection dialog answers with at most one path.
                    if (!o.multiple && paths.size() > 1) paths.resize(1);
                }
                // Cancelling still answers with ok true; the empty path list becomes the cancelled
                // answer.
                answer(generation, id, true, shell::dialog_answer_json(o, paths));
            });
    dialog_ = dialog;
    dialog->open();  // no nested loop: page calls keep being served while it is open
}

void Bridge::ready() {
    if (is_our_page_ && !is_our_page_()) return;
    ready_ = true;
    // Held events are sent in the order they were queued, and the queue is emptied.
    for (auto& e : held_.take()) Q_EMIT event(qstr(e.name), qstr(e.payload_json));
}

void Bridge::send_event(const std::string& name, const std::string& payload_json) {
    if (ready_) {
        Q_EMIT event(qstr(name), qstr(payload_json));
        return;
    }
    // Once MAX_HELD_EVENTS wait, further events are refused and only logged.
    if (!held_.hold({name, payload_json})) {
        std::fprintf(stderr, "emit %s: the page is not listening and %zu events wait; dropped\n", name.c_str(),
                     held_.size());
    }
}

void Bridge::send_transient_event(const std::string& name, const std::string& payload_json) {
    // Transient events are never queued: before ready they are lost.
    if (ready_) Q_EMIT event(qstr(name), qstr(payload_json));
}

void Bridge::page_reset() {
    // Runs when a load starts: answers to the old page are dropped, and events wait until the new
    // page calls ready.
    ++generation_;
    ready_ = false;
}

}  // namespace qf::desktop

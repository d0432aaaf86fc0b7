/*
 * Reveals a path in the file manager in two stages. The first is a blocking ShowItems call on the
 * session bus. When no one owns that service, the work is queued to the opener context's thread,
 * where xdg-open is started on the containing folder. The shared Run record holds the completion
 * callback, the kept tail of xdg-open's standard error and the folder text. The finished handler,
 * the errorOccurred handler and the grace timer all hold that record and may each call finish, but
 * only the first call reaches `done`.
 */
#include "desktop/qt/reveal.hpp"

#include <memory>

#include <QDBusError>
#include <QDBusMessage>
#include <QFile>
#include <QMetaObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QStringList>
#include <QTimer>
#include <QUrl>

#include "desktop/shell/opener_text.hpp"
#include "desktop/shell/own_environment.hpp"

namespace qf::desktop {

namespace {

// Errors that mean nobody offers the service; any other error comes from a file manager that is
// there, and is its answer.
bool no_file_manager(const QDBusError& e) {
    // ServiceUnknown and Disconnected are matched by type. The rest are matched by name:
    // NameHasNoOwner, and any Spawn.* error, where the bus could not start the service it would
    // activate.
    switch (e.type()) {
        case QDBusError::ServiceUnknown:
        case QDBusError::Disconnected:
            return true;
        default:
            return e.name() == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner") ||
                   e.name().startsWith(QLatin1String("org.freedesktop.DBus.Error.Spawn."));
    }
}

// The end of xdg-open's standard error, where it says why it failed; what came before is dropped.
constexpr qsizetype OPENER_STDERR_KEEP = 4096;

// Appends, then trims from the front, so only the last 4096 bytes stay. For example, 4000 kept
// plus 200 new gives 4200, and the first 104 bytes are removed.
void keep_tail(QByteArray& kept, const QByteArray& more) {
    kept += more;
    if (kept.size() > OPENER_STDERR_KEEP) kept.remove(0, kept.size() - OPENER_STDERR_KEEP);
}

// Runs on the opener's thread. `done` is called once: when xdg-open ends, fails to start, or has
// run past the grace time.
void run_opener(const std::filesystem::path& folder, QObject* context, std::function<void(Result<void>)> done) {
    // Shared through shared_ptr by the handlers and the timer, so it lives until the last of them
    // is gone, whichever fires first.
    struct Run {
        std::function<void(Result<void>)> done;
        QByteArray stderr_text;
        std::string folder;
        void finish(Result<void> r) {
            // std::exchange empties `done` before calling it, so a second finish does nothing.
            // That happens, for example, when xdg-open ends after the grace timer already fired.
            if (done) std::exchange(done, nullptr)(std::move(r));
        }
        void fail_with(const QString& why) {
            finish(fail("could not open the folder " + folder + ": " + why.toStdString()));
        }
    };
    auto run = std::make_shared<Run>(Run{std::move(done), {}, folder.string()});
    // Parented to `context`, so the process object lives on that thread. Only the finished and
    // failed-start paths call deleteLater; a run past the grace time stays until the process ends.
    auto* opener = new QProcess(context);
    opener->setProgram(QStringLiteral("xdg-open"));
    opener->setArguments({file_uri(folder)});
    // No input and no captured output: only standard error is read, for the failure reason.
    opener->setStandardInputFile(QProcess::nullDevice());
    opener->setStandardOutputFile(QProcess::nullDevice());
    // xdg-open, and the file manager it may start, get the user's environment without the
    // settings this program made for itself. Only those pass through text: every other variable
    // keeps its bytes.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const auto& user : shell::own_environment().user_values()) {
        const QString name = QString::fromLocal8Bit(user.name);
        // A value means the variable is set to the user's value; none means the user had no such
        // variable, so it is removed.
        if (user.value) {
            env.insert(name, QString::fromLocal8Bit(*user.value));
        } else {
            env.remove(name);
        }
    }
    opener->setProcessEnvironment(env);
    QObject::connect(opener, &QProcess::readyReadStandardError, opener, [opener, run] {
        keep_tail(run->stderr_text, opener->readAllStandardError());
    });
    // Reads what standard error still holds before judging. A normal exit with code 0 is success.
    // Otherwise the reason that opener_failure_reason finds comes first, with the status in
    // brackets, e.g. "<reason> (xdg-open ended with exit status 3)"; the status stands alone when
    // no reason was found.
    QObject::connect(opener, &QProcess::finished, opener, [opener, run](int code, QProcess::ExitStatus status) {
        keep_tail(run->stderr_text, opener->readAllStandardError());
        opener->deleteLater();
        if (status == QProcess::NormalExit && code == 0) return run->finish({});
        const QString said = QString::fromLocal8Bit(
            shell::opener_failure_reason(std::string_view(run->stderr_text.constData(), run->stderr_text.size())));
        const QString how = status == QProcess::CrashExit ? QStringLiteral("xdg-open crashed")
                                                          : QStringLiteral("xdg-open ended with exit status %1").arg(code);
        run->fail_with(said.isEmpty() ? how : said + " (" + how + ")");
    });
    QObject::connect(opener, &QProcess::errorOccurred, opener, [opener, run](QProcess::ProcessError e) {
        // Only FailedToStart is handled here, because finished never follows it. A crash is
        // reported through finished.
        if (e != QProcess::FailedToStart) return;
        opener->deleteLater();
        // A missing program and one that exists but could not be started get different reasons.
        if (QStandardPaths::findExecutable(QStringLiteral("xdg-open")).isEmpty()) {
            run->fail_with(QStringLiteral("xdg-open is not installed"));
        } else {
            run->fail_with("xdg-open could not be started (" + opener->errorString() + ")");
        }
    });
    // Tied to `opener`: if the process object is deleted first, the timer never fires. If the
    // timer fires first, the run counts as success, and the later end of xdg-open calls nothing.
    QTimer::singleShot(REVEAL_OPENER_GRACE_MS, opener, [run] { run->finish({}); });
    opener->start();
}

}  // namespace

QString file_uri(const std::filesystem::path& path) {
    return QUrl::fromLocalFile(QFile::decodeName(path.c_str())).toString(QUrl::FullyEncoded);
}

void reveal_in_file_manager(const std::filesystem::path& target, QDBusConnection bus, QObject* opener_context,
                            std::function<void(Result<void>)> done) {
    // With no bus connection, the ShowItems call is skipped and the folder goes straight to
    // xdg-open.
    if (bus.isConnected()) {
        QDBusMessage call =
            QDBusMessage::createMethodCall("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                           "org.freedesktop.FileManager1", "ShowItems");
        // ShowItems takes the list of URIs and a startup id, which is sent empty here.
        call << QStringList{file_uri(target)} << QString();
        // Blocks this thread for up to REVEAL_REPLY_TIMEOUT_MS. A timeout comes back as an error
        // that no_file_manager does not list, so it is reported rather than falling back to
        // xdg-open.
        const QDBusMessage reply = bus.call(call, QDBus::Block, REVEAL_REPLY_TIMEOUT_MS);
        if (reply.type() == QDBusMessage::ReplyMessage) return done({});
        const QDBusError error(reply);
        // Any other error is the file manager's own answer: it is reported, and xdg-open is not
        // tried.
        if (!no_file_manager(error)) return done(fail(error.message().toStdString()));
    }

    std::filesystem::path folder = target.parent_path();
    // A bare name has no parent path, so the root folder is used instead.
    if (folder.empty()) folder = "/";
    // Queued, so run_opener and every signal of its QProcess run on `opener_context`'s thread,
    // whichever thread called. `done` moves into the lambda and is called from there.
    QMetaObject::invokeMethod(
        opener_context, [folder, opener_context, done = std::move(done)]() mutable {
            run_opener(folder, opener_context, std::move(done));
        },
        Qt::QueuedConnection);
}

}  // namespace qf::desktop

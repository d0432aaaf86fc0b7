/*
 * Reveals a path in the desktop's file manager. It first calls ShowItems on the freedesktop
 * FileManager1 service over the given bus and waits for the reply; only errors meaning no service
 * is there fall through to launching xdg-open on the containing folder. Any other D-Bus error is
 * returned as it stands.
 */
#include "desktop/src/qt/reveal.hpp"

#include <QDBusError>
#include <QDBusMessage>
#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QUrl>

namespace qf::desktop {

namespace {

// Errors that mean nobody offers the service; any other error comes from a file manager that is
// there, and is its answer.
bool no_file_manager(const QDBusError& e) {
    // An unknown service or a lost bus means nothing is there to answer.
    switch (e.type()) {
        case QDBusError::ServiceUnknown:
        case QDBusError::Disconnected:
            return true;
        default:
            // No owner for the name, or a failed attempt to start the service, counts as absent
            // too.
            return e.name() == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner") ||
                   e.name().startsWith(QLatin1String("org.freedesktop.DBus.Error.Spawn."));
    }
}

}  // namespace

QString file_uri(const std::filesystem::path& path) {
    // The path's bytes are decoded with the local file-name encoding before the URI is built.
    return QUrl::fromLocalFile(QFile::decodeName(path.c_str())).toString(QUrl::FullyEncoded);
}

Result<void> reveal_in_file_manager(const std::filesystem::path& target, QDBusConnection bus) {
    QString dbus_error = QStringLiteral("no session bus");
    if (bus.isConnected()) {
        QDBusMessage call =
            QDBusMessage::createMethodCall("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                           "org.freedesktop.FileManager1", "ShowItems");
        // ShowItems takes a list of URIs and a startup id, here empty.
        call << QStringList{file_uri(target)} << QString();
        // Blocks for at most REVEAL_REPLY_TIMEOUT_MS waiting for the reply.
        const QDBusMessage reply = bus.call(call, QDBus::Block, REVEAL_REPLY_TIMEOUT_MS);
        if (reply.type() == QDBusMessage::ReplyMessage) return {};
        const QDBusError error(reply);
        // A present file manager's error is its answer: no fallback follows.
        if (!no_file_manager(error)) return fail(error.message().toStdString());
        dbus_error = error.message();
    }

    std::filesystem::path folder = target.parent_path();
    // A relative name such as "a.txt" has an empty parent, so the root folder is opened instead.
    if (folder.empty()) folder = "/";
    QProcess opener;
    opener.setProgram(QStringLiteral("xdg-open"));
    opener.setArguments({file_uri(folder)});
    opener.setStandardInputFile(QProcess::nullDevice());
    // Detached start does not wait for xdg-open; success means only that it started.
    if (opener.startDetached()) return {};
    return fail("no file manager answered (" + dbus_error.toStdString() +
                ") and xdg-open could not be started (" + opener.errorString().toStdString() + ")");
}

}  // namespace qf::desktop

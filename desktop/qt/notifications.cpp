/*
 * Shows desktop notifications through the freedesktop notification service on the session's D-Bus
 * connection, in two asynchronous steps. It first asks for the server's capabilities, then sends
 * Notify, escaping the body when the server renders markup. Both replies are handled through
 * pending-call watchers parented to the notifier. Any error is passed to the report callback,
 * which by default prints the line.
 */
#include "desktop/qt/notifications.hpp"

#include <chrono>
#include <memory>

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDeadlineTimer>
#include <QStringList>
#include <QVariantMap>

#include "common/files.hpp"
#include "core/services.hpp"

namespace qf::desktop {

namespace {

constexpr const char* SERVICE = "org.freedesktop.Notifications";
constexpr const char* PATH = "/org/freedesktop/Notifications";
constexpr const char* INTERFACE = "org.freedesktop.Notifications";

}  // namespace

Notifier::Notifier(QDBusConnection bus, std::function<void(const std::string&)> report, QObject* parent)
    : QObject(parent), bus_(std::move(bus)), report_(std::move(report)) {
    // Without a callback given, failures are printed with print_line.
    if (!report_) report_ = [](const std::string& line) { print_line(line); };
}

void Notifier::fail(const QString& why) {
    report_("notification failed: " + why.toStdString());
}

void Notifier::notify(const QString& summary, const QString& body) {
    // One budget for both calls.
    const QDeadlineTimer deadline(NOTIFY_REPLY_TIMEOUT_MS);
    // Both calls share one deadline: the second call gets whatever the first reply left. The value
    // is clamped to at least 1 ms so that a spent budget never passes zero or a negative value,
    // which Qt reads as the bus's default timeout.
    const auto remaining = [deadline] {
        return static_cast<int>(std::max<qint64>(1, deadline.remainingTime()));
    };

    QDBusMessage caps = QDBusMessage::createMethodCall(SERVICE, PATH, INTERFACE, "GetCapabilities");
    auto* first = new QDBusPendingCallWatcher(bus_.asyncCall(caps, remaining()), this);
    connect(
        first, &QDBusPendingCallWatcher::finished, this,
        [this, summary, body, remaining](QDBusPendingCallWatcher* w) {
            // deleteLater frees the watcher after this slot returns, not while its reply is still
            // being read.
            w->deleteLater();
            const QDBusPendingReply<QStringList> reply = *w;
            if (reply.isError()) {
                fail(reply.error().message());
                return;
            }
            // The body is escaped only for servers that list body-markup; other servers get the
            // text unchanged.
            const bool markup = reply.value().contains(QStringLiteral("body-markup"));
            QDBusMessage call = QDBusMessage::createMethodCall(SERVICE, PATH, INTERFACE, "Notify");
            QVariantMap hints;
            hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("quillfern"));
            // Notify's arguments in order: the application name, 0 to open a new notification, the
            // icon name, the summary, the body, no actions, the hints, and -1 for the server's
            // default expiry.
            call << QStringLiteral("Quillfern") << 0u << QStringLiteral("quillfern") << summary
                 << (markup ? QString::fromStdString(escape_notification_markup(body.toStdString())) : body)
                 << QStringList() << hints << -1;
            auto* second = new QDBusPendingCallWatcher(bus_.asyncCall(call, remaining()), this);
            connect(second, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* n) {
                n->deleteLater();
                const QDBusPendingReply<uint> r = *n;
                if (r.isError()) fail(r.error().message());
            });
        });
}

}  // namespace qf::desktop

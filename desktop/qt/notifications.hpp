// Desktop notifications through the notification server on the session bus
// (org.freedesktop.Notifications). Asynchronous: nothing waits for the server.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <QDBusConnection>
#include <QObject>
#include <QString>

namespace qf::desktop {

inline constexpr int NOTIFY_REPLY_TIMEOUT_MS = 5000;

class Notifier final : public QObject {
    Q_OBJECT
  public:
    // `report` gets the failure lines; by default they go to standard error.
    explicit Notifier(QDBusConnection bus, std::function<void(const std::string&)> report = {},
                      QObject* parent = nullptr);

    // Asks the server for its capabilities, then shows the notification; a server that reads
    // body markup gets the body escaped, so that a name shows as the text it is. Call on this
    // object's thread. A failure, or no answer within 5 s, is reported as "notification failed: {}".
    void notify(const QString& summary, const QString& body);

  private:
    void fail(const QString& why);

    QDBusConnection bus_;
    std::function<void(const std::string&)> report_;
};

}  // namespace qf::desktop

// A stand-in for the desktop portal's Settings interface on the session bus, for the theme tests.
// Usage: qf_fake_portal [COLOR_SCHEME]. Without a value "color-scheme" is unknown (Read fails as
// the portal does for a missing key). Prints "ready" once it owns the portal's name; each line on
// standard input is a new value, announced with SettingChanged; end of input ends it.
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QMetaObject>
#include <QObject>

namespace {

constexpr const char* PATH = "/org/freedesktop/portal/desktop";
constexpr const char* INTERFACE = "org.freedesktop.portal.Settings";

class FakeSettings final : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")
public:
    std::optional<uint> scheme;

    void set(uint value) {
        scheme = value;
        QDBusMessage signal = QDBusMessage::createSignal(PATH, INTERFACE, "SettingChanged");
        signal << QString("org.freedesktop.appearance") << QString("color-scheme")
               << QVariant::fromValue(QDBusVariant(QVariant::fromValue(value)));
        QDBusConnection::sessionBus().send(signal);
        std::printf("changed %u\n", value);
        std::fflush(stdout);
    }

public Q_SLOTS:
    // As the portal answers: the value in a variant inside the reply's variant.
    QDBusVariant Read(const QString& name_space, const QString& key) {
        if (name_space != "org.freedesktop.appearance" || key != "color-scheme" || !scheme) {
            sendErrorReply("org.freedesktop.portal.Error.NotFound", "Requested setting not found");
            return {};
        }
        return QDBusVariant(QVariant::fromValue(QDBusVariant(QVariant::fromValue(*scheme))));
    }
};

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    FakeSettings settings;
    if (argc > 1) settings.scheme = static_cast<uint>(std::stoul(argv[1]));
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.registerObject(PATH, &settings, QDBusConnection::ExportAllSlots) ||
        !bus.registerService("org.freedesktop.portal.Desktop")) {
        std::fprintf(stderr, "fake portal: cannot serve on the session bus: %s\n",
                     bus.lastError().message().toUtf8().constData());
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    std::thread([&settings] {
        std::string line;
        while (std::getline(std::cin, line)) {
            if (line.empty()) continue;
            const uint value = static_cast<uint>(std::stoul(line));
            QMetaObject::invokeMethod(&settings, [&settings, value] { settings.set(value); }, Qt::QueuedConnection);
        }
        QMetaObject::invokeMethod(qApp, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
    }).detach();
    return QCoreApplication::exec();
}

#include "fake_portal.moc"

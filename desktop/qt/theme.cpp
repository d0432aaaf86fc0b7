#include "desktop/qt/theme.hpp"

#include <cstdlib>

#include <QDBusMessage>

#include "desktop/shell/color_scheme.hpp"
#include "desktop/shell/own_environment.hpp"

namespace qf::desktop {

namespace {

constexpr const char* PORTAL_SERVICE = "org.freedesktop.portal.Desktop";
constexpr const char* PORTAL_PATH = "/org/freedesktop/portal/desktop";
constexpr const char* SETTINGS_INTERFACE = "org.freedesktop.portal.Settings";
constexpr const char* APPEARANCE = "org.freedesktop.appearance";
constexpr const char* COLOR_SCHEME = "color-scheme";

// The value inside the variant; Read wraps it in one more variant than SettingChanged does.
std::optional<bool> dark_of(QVariant v) {
    for (int depth = 0; depth < 4 && v.metaType() == QMetaType::fromType<QDBusVariant>(); ++depth) {
        v = v.value<QDBusVariant>().variant();
    }
    bool ok = false;
    const long long n = v.toLongLong(&ok);
    if (!ok) return std::nullopt;
    return shell::portal_scheme_is_dark(n);
}

}  // namespace

std::optional<bool> read_portal_dark(QDBusConnection bus, int timeout_ms) {
    if (!bus.isConnected()) return std::nullopt;
    QDBusMessage call = QDBusMessage::createMethodCall(PORTAL_SERVICE, PORTAL_PATH, SETTINGS_INTERFACE, "Read");
    call << QString(APPEARANCE) << QString(COLOR_SCHEME);
    const QDBusMessage reply = bus.call(call, QDBus::Block, timeout_ms);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return std::nullopt;
    return dark_of(reply.arguments().first());
}

void set_start_color_scheme(bool dark) {
    const char* current = std::getenv("QTWEBENGINE_CHROMIUM_FLAGS");
    const std::string flags = shell::with_color_scheme_flag(current ? current : "", dark);
    shell::own_environment().set("QTWEBENGINE_CHROMIUM_FLAGS", flags);
}

PortalTheme::PortalTheme(QDBusConnection bus, QObject* parent) : QObject(parent), bus_(std::move(bus)) {
    if (!bus_.isConnected()) return;
    // The slot's QDBusVariant is looked up by its name, which Qt knows only once the type is
    // registered: without this the connection fails when nothing else has used the type yet.
    qRegisterMetaType<QDBusVariant>();
    watching_ = bus_.connect(PORTAL_SERVICE, PORTAL_PATH, SETTINGS_INTERFACE, "SettingChanged", this,
                             SLOT(on_setting_changed(QString, QString, QDBusVariant)));
}

void PortalTheme::on_setting_changed(const QString& name_space, const QString& key, const QDBusVariant& value) {
    if (name_space != QLatin1String(APPEARANCE) || key != QLatin1String(COLOR_SCHEME)) return;
    if (const auto dark = dark_of(QVariant::fromValue(value))) Q_EMIT changed(*dark);
}

}  // namespace qf::desktop

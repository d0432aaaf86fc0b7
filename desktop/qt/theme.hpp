// The system's light or dark scheme from the desktop portal (org.freedesktop.portal.Settings,
// "org.freedesktop.appearance" / "color-scheme"): read once before the web engine starts, then
// followed through the portal's SettingChanged signal.
#pragma once

#include <optional>

#include <QDBusConnection>
#include <QDBusVariant>
#include <QObject>
#include <QString>

namespace qf::desktop {

inline constexpr int PORTAL_READ_TIMEOUT_MS = 3000;

// Whether the portal says dark; nothing when there is no portal (or no bus, or no answer in
// time, or no such setting).
std::optional<bool> read_portal_dark(QDBusConnection bus, int timeout_ms = PORTAL_READ_TIMEOUT_MS);

// Tells the web engine which scheme to prefer (no portal: light). Must run before the first web
// profile exists; the user's QTWEBENGINE_CHROMIUM_FLAGS are kept.
void set_start_color_scheme(bool dark);

// Watches the portal for changes of the colour scheme.
class PortalTheme final : public QObject {
    Q_OBJECT
public:
    explicit PortalTheme(QDBusConnection bus, QObject* parent = nullptr);
    bool watching() const { return watching_; }

Q_SIGNALS:
    void changed(bool dark);

private Q_SLOTS:
    void on_setting_changed(const QString& name_space, const QString& key, const QDBusVariant& value);

private:
    QDBusConnection bus_;
    bool watching_ = false;
};

}  // namespace qf::desktop

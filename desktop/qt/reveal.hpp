// Shows a file or folder selected in the system's file manager: the file manager's ShowItems on
// the session bus, else the containing folder through xdg-open. The bus call blocks for up to 5 s;
// call off the GUI thread.
#pragma once

#include <filesystem>
#include <functional>

#include <QDBusConnection>
#include <QString>

#include "common/result.hpp"

class QObject;

namespace qf::desktop {

inline constexpr int REVEAL_REPLY_TIMEOUT_MS = 5000;
// An xdg-open still running after this long shows the folder itself (a file manager that it runs
// in the foreground until its window closes): counted as done.
inline constexpr int REVEAL_OPENER_GRACE_MS = 20000;

// The file URI of a local path: every byte that a URI cannot carry as it is comes percent-encoded.
QString file_uri(const std::filesystem::path& path);

// `target` is absolute. Only the folder that contains it is handed to xdg-open: opening the item
// itself could run it (a downloaded .desktop file, a script). xdg-open runs from `opener_context`'s
// thread, which must run an event loop; `done` gets the outcome once, on the calling thread when
// the bus answered and on that thread when xdg-open ends: a failed xdg-open (not installed, a
// non-zero exit) fails with the folder and the reason.
void reveal_in_file_manager(const std::filesystem::path& target, QDBusConnection bus, QObject* opener_context,
                            std::function<void(Result<void>)> done);

}  // namespace qf::desktop

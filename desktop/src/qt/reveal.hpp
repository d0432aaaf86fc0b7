// Shows a file or folder selected in the system's file manager: the file manager's ShowItems on
// the session bus, else the containing folder through xdg-open. Blocks for up to 5 s; call off
// the GUI thread.
#pragma once

#include <filesystem>

#include <QDBusConnection>
#include <QString>

#include "common/result.hpp"

namespace qf::desktop {

inline constexpr int REVEAL_REPLY_TIMEOUT_MS = 5000;

// The file URI of a local path: every byte that a URI cannot carry as it is comes percent-encoded.
QString file_uri(const std::filesystem::path& path);

// `target` is absolute. Only the folder that contains it is handed to xdg-open: opening the item
// itself could run it (a downloaded .desktop file, a script).
Result<void> reveal_in_file_manager(const std::filesystem::path& target, QDBusConnection bus);

}  // namespace qf::desktop

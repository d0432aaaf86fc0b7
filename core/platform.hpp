// Where the application keeps its files on this system, and the wall clock in Unix seconds.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "common/result.hpp"

namespace qf {

inline constexpr const char* APP_IDENTIFIER = "com.marrowfen.tidewick";

// $XDG_CONFIG_HOME/com.marrowfen.tidewick, else ~/.config/com.marrowfen.tidewick. Not created here.
Result<std::filesystem::path> app_config_dir();

// The user's Downloads folder: $XDG_DOWNLOAD_DIR, else the XDG_DOWNLOAD_DIR line of user-dirs.dirs,
// else ~/Downloads; without a home folder, `config_dir`/Downloads. Not created here.
std::filesystem::path downloads_dir(const std::filesystem::path& config_dir);

// Whole seconds since 1970-01-01 UTC, truncated; 0 for a clock set before 1970.
std::uint64_t unix_now();

}  // namespace qf

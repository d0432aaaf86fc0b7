/*
 * Works out where the application keeps its files and where downloads go, from the XDG variables,
 * the home folder and the user-dirs.dirs file. It also reads the wall clock in Unix seconds.
 * absolute_env filters every variable read here, home_dir is asked only when no variable decides,
 * and config_home and user_dirs_download serve downloads_dir alone. Paths are only computed:
 * nothing is created or checked to exist.
 */
#include "core/platform.hpp"

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string_view>

#include <pwd.h>
#include <unistd.h>

#include "common/files.hpp"

namespace qf {

namespace {

// A variable that is set to an absolute path; relative ones are to be ignored (XDG rules).
std::optional<std::filesystem::path> absolute_env(const char* name) {
    const char* v = std::getenv(name);
    // An empty value counts as unset.
    if (!v || *v == '\0') return std::nullopt;
    std::filesystem::path p(v);
    if (!p.is_absolute()) return std::nullopt;
    return p;
}

std::optional<std::filesystem::path> home_dir() {
    if (auto home = absolute_env("HOME")) return home;
    // Without a usable $HOME, the password database entry of the current user is asked, and its
    // folder is taken only when it starts with '/'.
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/') {
        return std::filesystem::path(pw->pw_dir);
    }
    return std::nullopt;
}

std::filesystem::path config_home(const std::filesystem::path& home) {
    if (auto xdg = absolute_env("XDG_CONFIG_HOME")) return *xdg;
    return home / ".config";
}

// The XDG_DOWNLOAD_DIR="$HOME/..." line that xdg-user-dirs writes; only its two documented forms
// (a path starting with $HOME/ or an absolute one) are understood.
std::optional<std::filesystem::path> user_dirs_download(const std::filesystem::path& home) {
    const FileRead file = read_whole_file(config_home(home) / "user-dirs.dirs");
    if (file.error != 0) return std::nullopt;
    std::string_view rest = file.bytes;
    while (!rest.empty()) {
        const auto eol = rest.find('\n');
        std::string_view line = rest.substr(0, eol);
        // A last line without a newline is still read, since npos leaves nothing after it.
        rest = eol == std::string_view::npos ? std::string_view{} : rest.substr(eol + 1);
        constexpr std::string_view key = "XDG_DOWNLOAD_DIR=\"";
        // The size check needs a closing quote beyond the opening one: a bare XDG_DOWNLOAD_DIR="
        // ends with a quote but is only key.size() long, so it is skipped.
        if (!line.starts_with(key) || !line.ends_with('"') || line.size() < key.size() + 1) continue;
        std::string_view value = line.substr(key.size(), line.size() - key.size() - 1);
        // Dropping the six characters of "$HOME/" turns "$HOME/Downloads" into home/Downloads. The
        // first line in either form wins, and lines in other forms are passed over.
        if (value.starts_with("$HOME/")) return home / std::string(value.substr(6));
        if (value.starts_with('/')) return std::filesystem::path(std::string(value));
    }
    return std::nullopt;
}

}  // namespace

Result<std::filesystem::path> app_config_dir() {
    if (auto xdg = absolute_env("XDG_CONFIG_HOME")) return *xdg / APP_IDENTIFIER;
    auto home = home_dir();
    if (!home) return fail("cannot find the home folder for the configuration folder");
    return *home / ".config" / APP_IDENTIFIER;
}

std::filesystem::path downloads_dir(const std::filesystem::path& config_dir) {
    if (auto env = absolute_env("XDG_DOWNLOAD_DIR")) return *env;
    auto home = home_dir();
    if (!home) return config_dir / "Downloads";
    if (auto configured = user_dirs_download(*home)) return *configured;
    return *home / "Downloads";
}

std::uint64_t unix_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    // A clock set before 1970 gives a negative count, which is clamped to 0.
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

}  // namespace qf

/*
 * Checks how the platform layer picks folders and escapes notification text. The config folder
 * follows XDG rules, and the downloads folder is resolved from the environment, then from
 * user-dirs.dirs, then a default. Env changes variables for one test and puts them back when it
 * goes out of scope, so tests don't leak HOME or XDG settings into each other.
 */
#include <cstdlib>
#include <map>
#include <optional>

#include <gtest/gtest.h>

#include "core/platform.hpp"
#include "tests/core/app_support.hpp"

namespace qf {
namespace {

// Sets environment variables for one test and puts the old values back.
class Env {
public:
    // Each recorded variable is set back to its value before the first set, or unset if it had
    // none.
    ~Env() {
        for (auto& [name, value] : saved_) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
    }
    void set(const std::string& name, const char* value) {
        // Only the first set of a name records the old value, so a later set in the same test
        // cannot overwrite the value that gets restored.
        if (!saved_.count(name)) {
            const char* old = std::getenv(name.c_str());
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value) ::setenv(name.c_str(), value, 1);
        else ::unsetenv(name.c_str());
    }

private:
    // nullopt marks a variable that was absent before the test.
    std::map<std::string, std::optional<std::string>> saved_;
};

TEST(Platform, ConfigFolderFollowsXdgRules) {
    Env env;
    env.set("HOME", "/home/q");
    env.set("XDG_CONFIG_HOME", "/cfg");
    EXPECT_EQ(app_config_dir().value(), "/cfg/com.marrowfen.tidewick");
    env.set("XDG_CONFIG_HOME", "relative/cfg");  // not absolute: ignored
    EXPECT_EQ(app_config_dir().value(), "/home/q/.config/com.marrowfen.tidewick");
    // When the variable is unset, the result falls back to HOME/.config as well.
    env.set("XDG_CONFIG_HOME", nullptr);
    EXPECT_EQ(app_config_dir().value(), "/home/q/.config/com.marrowfen.tidewick");
}

TEST(Platform, DownloadsFolder) {
    test::TempFolder home;
    Env env;
    env.set("HOME", home.path().c_str());
    env.set("XDG_CONFIG_HOME", nullptr);
    env.set("XDG_DOWNLOAD_DIR", nullptr);
    // With no user-dirs.dirs and no XDG_DOWNLOAD_DIR, the result is HOME/Downloads.
    EXPECT_EQ(downloads_dir("/cfg"), home.path() / "Downloads");

    // The file goes under HOME/.config because XDG_CONFIG_HOME is unset; its comment and desktop
    // lines must not disturb the result.
    test::write_text(home.path() / ".config" / "user-dirs.dirs",
                     "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
                     "XDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n");
    // "$HOME" in the value is replaced by the home folder.
    EXPECT_EQ(downloads_dir("/cfg"), home.path() / "Téléchargements");
    test::write_text(home.path() / ".config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"/srv/dl\"\n");
    EXPECT_EQ(downloads_dir("/cfg"), "/srv/dl");

    // The environment variable takes precedence over the file.
    env.set("XDG_DOWNLOAD_DIR", "/mnt/downloads");
    EXPECT_EQ(downloads_dir("/cfg"), "/mnt/downloads");
}

// A phone or torrent name reaches the notification body as it was written, never as markup.
TEST(Notifications, BodyMarkupIsEscaped) {
    const std::pair<std::string, std::string> cases[] = {
        {"<b>x</b>", "&lt;b&gt;x&lt;/b&gt;"},
        {"<img src=\"file:///etc/passwd\">", "&lt;img src=\"file:///etc/passwd\"&gt;"},
        {"Tom & Jerry &amp;", "Tom &amp; Jerry &amp;amp;"},
        {"Phone started Ubuntu 24.04 \xc3\xa9 'x'", "Phone started Ubuntu 24.04 \xc3\xa9 'x'"},
        {"", ""},
    };
    // Only <, > and & are escaped, and an existing entity is escaped again; quotes, apostrophes,
    // UTF-8 and empty input pass through unchanged.
    for (const auto& [in, want] : cases) EXPECT_EQ(escape_notification_markup(in), want) << in;
}

}  // namespace
}  // namespace qf

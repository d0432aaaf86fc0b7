// A home folder of the test's own. Qt, the web engine and what they load (fontconfig, Mesa,
// NSS) keep files under HOME and the XDG folders: file-dialog history, crash reports, caches, and
// sockets in the runtime folder. A test program that starts them points all of these at a
// temporary folder before anything reads them, and removes it when done.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace qf::test {

class OwnHome {
public:
    OwnHome() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "qf-home-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) std::abort();
        root_ = tmpl;
        const std::pair<const char*, const char*> folders[] = {
            {"HOME", "home"},          {"XDG_CONFIG_HOME", "config"}, {"XDG_CACHE_HOME", "cache"},
            {"XDG_DATA_HOME", "data"}, {"XDG_STATE_HOME", "state"},   {"XDG_DOWNLOAD_DIR", "home/Downloads"},
        };
        for (const auto& [name, sub] : folders) {
            std::filesystem::create_directories(root_ / sub);
            ::setenv(name, (root_ / sub).c_str(), 1);
        }
        // Without one, Qt makes a runtime folder in the temporary folder and leaves it there.
        std::filesystem::create_directories(root_ / "run");
        std::filesystem::permissions(root_ / "run", std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace);
        ::setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
    }
    OwnHome(const OwnHome&) = delete;
    OwnHome& operator=(const OwnHome&) = delete;
    ~OwnHome() { remove(); }

    const std::filesystem::path& root() const { return root_; }
    // For programs that end with _Exit, which runs no destructor.
    void remove() {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

private:
    std::filesystem::path root_;
};

}  // namespace qf::test

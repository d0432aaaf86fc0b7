// Helpers of the application-core tests: temporary configuration folders, a recording desktop,
// a remote manager that counts, a listener that can be told to refuse a port, and a core with
// its runtime.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "desktop/src/core/app_state.hpp"
#include "desktop/src/core/services.hpp"
#include "src/runtime.hpp"

namespace qf::test {

class TempFolder {
public:
    TempFolder() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "qf-app-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) std::abort();
        path_ = tmpl;
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    ~TempFolder() {
        std::error_code ec;
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

inline std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void write_text(const std::filesystem::path& p, std::string_view text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// Records what the core asks of the desktop. In step mode every tooltip (the last thing a driver
// pass does before its save) blocks until the test releases that pass, so a test can look at
// the state between two passes.
class RecordingDesktop final : public Desktop {
public:
    struct Call {
        std::string name;
        std::string a;
        std::string b;
    };

    Result<void> emit(std::string_view event, std::string_view payload) override {
        std::lock_guard lk(m_);
        events.push_back({"emit", std::string(event), std::string(payload)});
        if (emit_error) return fail(*emit_error);
        return {};
    }
    Result<void> notify(std::string_view title, std::string_view body) override {
        std::lock_guard lk(m_);
        notifications.push_back({"notify", std::string(title), std::string(body)});
        if (notify_error) return fail(*notify_error);
        return {};
    }
    void set_tray_tooltip(std::string_view text) override {
        std::unique_lock lk(m_);
        tooltips.emplace_back(text);
        cv_.notify_all();
        cv_.wait(lk, [&] { return !step_mode_ || released_ >= tooltips.size() || closing_; });
    }
    Result<void> reveal(const std::filesystem::path& target) override {
        std::lock_guard lk(m_);
        revealed.push_back(target);
        return {};
    }

    void step_mode(bool on) {
        std::lock_guard lk(m_);
        step_mode_ = on;
    }
    // Waits (real time, bounded) until pass `n` has reached its tooltip; false on time-out.
    bool wait_for_pass(std::size_t n) {
        std::unique_lock lk(m_);
        return cv_.wait_for(lk, std::chrono::seconds(20), [&] { return tooltips.size() >= n; });
    }
    // Lets the blocked pass go on and waits for the next one to block.
    bool next_pass() {
        std::size_t n;
        {
            std::lock_guard lk(m_);
            released_ = tooltips.size();
            n = tooltips.size() + 1;
            cv_.notify_all();
        }
        return wait_for_pass(n);
    }
    void close() {
        std::lock_guard lk(m_);
        closing_ = true;
        cv_.notify_all();
    }

    template <class F>
    auto locked(F f) {
        std::lock_guard lk(m_);
        return f();
    }

    std::vector<Call> events;
    std::vector<Call> notifications;
    std::vector<std::string> tooltips;
    std::vector<std::filesystem::path> revealed;
    std::optional<std::string> emit_error;
    std::optional<std::string> notify_error;

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool step_mode_ = false;
    bool closing_ = false;
    std::size_t released_ = 0;
};

class CountingRemote final : public RemoteManager {
public:
    void apply_remote(App& app) override {
        ++calls;
        torrents_at_first_call = torrents_at_first_call.value_or(app.state.torrents.lock()->size());
    }
    std::atomic<int> calls{0};
    std::optional<std::size_t> torrents_at_first_call;
};

// Binds nothing: answers ports from a script, and records what it was asked.
class ScriptedListener final : public PeerListener {
public:
    Awaitable<Result<std::uint16_t>> listen_peers(std::uint16_t port) override {
        asked.push_back(port);
        if (refused.count(port)) co_return fail("Address already in use (os error 98)");
        co_return port == 0 ? std::uint16_t{50000} : port;
    }
    std::set<std::uint16_t> refused;
    std::vector<std::uint16_t> asked;
};

}  // namespace qf::test

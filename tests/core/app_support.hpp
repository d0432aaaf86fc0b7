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

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/app_state.hpp"
#include "core/session.hpp"
#include "core/services.hpp"
#include "engine/control.hpp"
#include "engine/magnet.hpp"
#include "engine/metainfo.hpp"
#include "async/runtime.hpp"
#include "tests/support/engine_support.hpp"
#include "tests/support/torrent_builder.hpp"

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

// Waits (bounded) until every session save asked for so far has ended, by the saver's own word:
// session.json then holds what the calls before this changed (or the save's failure is noted).
inline bool saves_settled(AppState& state) {
    return wait_for_session_saves(state, SaveQueue::Clock::now() + std::chrono::seconds(60));
}

// A file that makes its writer wait, as a slow disk does: a FIFO at `path` whose pipe this holds
// full, so that whoever opens the path and writes waits until release(), which lets the writes
// through (a later fsync then fails, as a FIFO cannot be synced). Released at the end at the latest.
class SlowFile {
public:
    explicit SlowFile(std::filesystem::path path) : path_(std::move(path)) {
        std::filesystem::create_directories(path_.parent_path());
        EXPECT_EQ(::mkfifo(path_.c_str(), 0600), 0);
        reader_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        writer_ = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        EXPECT_TRUE(reader_ >= 0 && writer_ >= 0);
        const std::string block(4096, 'x');
        while (::write(writer_, block.data(), block.size()) > 0) {
        }
    }
    SlowFile(const SlowFile&) = delete;
    SlowFile& operator=(const SlowFile&) = delete;
    ~SlowFile() { release(); }

    // True once someone else has the file open (and so waits in a write), within the bound.
    bool wait_for_writer() {
        return wait_until([&] { return open_here() > 2; }, std::chrono::seconds(60));
    }
    // Lets the writer go and reads until it has closed the file.
    void release() {
        if (reader_ < 0) return;
        ::close(writer_);
        ::fcntl(reader_, F_SETFL, 0);
        char buf[65536];
        while (::read(reader_, buf, sizeof buf) > 0) {
        }
        ::close(reader_);
        reader_ = -1;
        // Not left for a later writer, which would wait for a reader for good.
        struct stat st{};
        if (::lstat(path_.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) ::unlink(path_.c_str());
    }

private:
    // Descriptors of this process open on the FIFO.
    int open_here() const {
        int n = 0;
        std::error_code ec;
        for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
            std::error_code link_ec;
            if (std::filesystem::read_symlink(fd.path(), link_ec) == path_) ++n;
        }
        return n;
    }

    std::filesystem::path path_;
    int reader_ = -1;
    int writer_ = -1;
};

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
    void reveal(const std::filesystem::path& target, std::function<void(Result<void>)> done) override {
        {
            std::lock_guard lk(m_);
            revealed.push_back(target);
        }
        done({});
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

inline Settings test_settings() {
    Settings s;
    s.download_dir = "/home/user/Downloads";
    return s;
}

// "magnet:?xt=urn:btih:<40 hex>&dn=<name>" for a hash made from the name; no trackers.
inline std::string magnet_for(const std::string& name) {
    return "magnet:?xt=urn:btih:" + info_hash_hex(sha1("magnet " + name)) + "&dn=" + name;
}

inline TorrentHandle magnet_handle(EngineContext& engine, const std::string& link,
                                   const std::filesystem::path& save_dir) {
    return add_torrent_from_magnet(engine, parse_magnet(link).value(), save_dir);
}

inline Metainfo metainfo_of(const TorrentBuilder& b) { return load_torrent_file(b.torrent_bytes()).value(); }

// A configuration folder, a runtime and a core over them; `restart()` builds a new core on the
// same folder, as a new start of the program would.
class CoreTest : public testing::Test {
protected:
    CoreTest() { start_core(); }
    ~CoreTest() override { core_.reset(); }

    void start_core(Settings s = test_settings()) {
        core_.reset();
        core_ = std::make_unique<AppState>(engine_, folder_.path() / "config", std::move(s));
    }
    AppState& state() { return *core_; }
    std::filesystem::path config() const { return folder_.path() / "config"; }
    std::filesystem::path downloads() const { return folder_.path() / "downloads"; }

    // The entry's torrent, locked, for reading or setting engine fields by hand.
    template <class F>
    void with_torrent(std::uint64_t id, F f) {
        auto list = state().torrents.lock();
        for (auto& e : *list) {
            if (e.id != id) continue;
            TorrentGuard t = lock_torrent(e.handle);
            f(*t);
            // Stands for a change of the engine's, which its task's tick would count.
            if (t->engine) t->engine->note_torrent_change();
            return;
        }
        ADD_FAILURE() << "no torrent " << id;
    }
    template <class F>
    void with_entry(std::uint64_t id, F f) {
        auto list = state().torrents.lock();
        for (auto& e : *list) {
            if (e.id == id) return f(e);
        }
        ADD_FAILURE() << "no entry " << id;
    }
    std::vector<std::uint64_t> ids() {
        std::vector<std::uint64_t> out;
        for (auto& e : *state().torrents.lock()) out.push_back(e.id);
        return out;
    }
    TorrentStatus::Kind status(std::uint64_t id) {
        TorrentStatus::Kind k{};
        with_torrent(id, [&](Torrent& t) { k = t.status.kind; });
        return k;
    }
    bool queued(std::uint64_t id) {
        bool q = false;
        with_entry(id, [&](TorrentEntry& e) { q = e.queued; });
        return q;
    }
    // Inserts a paused torrent without a task, whose engine fields a test then sets by hand.
    std::uint64_t paused_magnet(const std::string& name) {
        return insert_torrent(state(), magnet_handle(engine_, magnet_for(name), downloads()), magnet_for(name), "", 0, false)
            .value();
    }

    TempFolder folder_;
    Runtime runtime_{2};
    Engine engine_{runtime_};
    std::unique_ptr<AppState> core_;
};

}  // namespace qf::test

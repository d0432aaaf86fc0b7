// A RemoteHandler for tests: records every call and answers from fixed data.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "remote/commands.hpp"

namespace qf::remote::test {

// The handler records calls under m and answers from roots and torrents. Those two lists are read
// without m, so tests fill them before any call arrives.
class RecordingHandler : public RemoteHandler {
public:
    struct Add {
        std::string phone;
        PhoneSource source;
        std::string folder;
        std::vector<std::uint64_t> skip;
    };

    std::vector<std::string> roots;
    std::vector<RemoteTorrent> torrents;
    // enter() runs this hook before m is taken, so a hook that blocks does not hold the lock.
    std::function<void()> on_call;  // runs at the start of every call (to block a handler)

    Result<Reply> add_source(const std::string& phone, PhoneSource source, const std::string& folder,
                             const std::vector<std::uint64_t>& skip) override {
        enter();
        std::lock_guard lk(m);
        adds.push_back({phone, std::move(source), folder, skip});
        // It always answers with the same Added reply, whatever the input.
        return Reply{Reply::Added{7, "added", true}};
    }
    std::vector<RemoteTorrent> list_torrents() override {
        enter();
        return torrents;
    }
    Result<void> pause_entry(std::uint64_t id) override { return by_id("pause", id); }
    Result<void> resume_entry(std::uint64_t id) override { return by_id("resume", id); }
    Result<void> remove_entry(std::uint64_t id, bool) override { return by_id("remove", id); }
    // Neither download_roots nor notify_changed calls enter, so on_call does not fire for them.
    std::vector<std::string> download_roots() override { return roots; }
    void notify_changed() override {
        std::lock_guard lk(m);
        ++changed;
    }

    std::mutex m;
    std::vector<Add> adds;
    std::vector<std::string> calls;
    // This counts the notify_changed calls.
    int changed = 0;

private:
    void enter() {
        if (on_call) on_call();
    }
    // It records an entry such as "pause 3" and succeeds only when an id in torrents matches.
    // Otherwise it fails with "no such torrent".
    Result<void> by_id(const char* what, std::uint64_t id) {
        enter();
        std::lock_guard lk(m);
        calls.push_back(std::string(what) + " " + std::to_string(id));
        for (const auto& t : torrents) {
            if (t.id == id) return {};
        }
        return fail("no such torrent");
    }
};

}  // namespace qf::remote::test

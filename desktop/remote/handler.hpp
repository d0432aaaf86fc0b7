// What a paired phone's commands do to the application: adds into the torrent list through the
// core's own add (category "Remote", with a desktop notification; a list that cannot be saved
// afterwards is the phone's error and the page's "remote-add-failed"), the list as phone rows, pause, resume and removal by id,
// the folders a phone may save into, and the page's "remote-changed" event. Keeps nothing of its
// own: every call reads the settings and the list afresh.
#pragma once

#include "core/app_state.hpp"
#include "remote/commands.hpp"

namespace qf {

class AppRemoteHandler final : public remote::RemoteHandler {
public:
    explicit AppRemoteHandler(App& app) : app_(app) {}

    // Must run on the runtime (a started torrent's task is spawned there).
    Result<remote::Reply> add_source(const std::string& phone, remote::PhoneSource source, const std::string& folder,
                                     const std::vector<std::uint64_t>& skip) override;
    std::vector<remote::RemoteTorrent> list_torrents() override;
    Result<void> pause_entry(std::uint64_t id) override;
    // Must run on the runtime.
    Result<void> resume_entry(std::uint64_t id) override;
    Result<void> remove_entry(std::uint64_t id, bool delete_files) override;
    // `remote_roots` as written, or else the download folder, created when missing.
    std::vector<std::string> download_roots() override;
    void notify_changed() override;

    // "no such torrent" unless the list has an entry with the id.
    Result<void> require_torrent(std::uint64_t id);

private:
    App& app_;
};

// One phone row of a listed torrent, from its snapshot (taken with the list locked).
remote::RemoteTorrent remote_row(const TorrentEntry& e, const TorrentSnapshot& t);

}  // namespace qf

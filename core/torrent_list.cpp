#include "core/torrent_list.hpp"

#include <algorithm>
#include <utility>

#include "core/delete_files.hpp"
#include "core/platform.hpp"
#include "core/session.hpp"
#include "engine/control.hpp"
#include "engine/torrent_task.hpp"

namespace qf {

bool has_id(const std::vector<std::uint64_t>& ids, std::uint64_t id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

Result<std::uint64_t> add_to_state(AppState& state, TorrentHandle handle, std::optional<std::string> magnet,
                                   const std::vector<std::uint64_t>& skip_files, std::string category, bool start) {
    // A listed torrent that lacks the metadata takes it from the new one, which mends a torrent
    // whose copy was lost.
    if (auto listed = give_listed_metadata(state, handle, skip_files)) {
        save_session(state);
        return *listed;
    }
    // Early refusal, before the new torrent writes anything; insert_torrent checks again.
    if (auto refused = refuse_listed(state, handle)) return std::move(*refused);
    {
        TorrentGuard t = lock_torrent(handle);
        for (std::uint64_t index : skip_files) set_torrent_file_wanted(*t, index, false);
    }
    QF_TRY(const std::uint64_t id,
           insert_torrent(state, std::move(handle), std::move(magnet), std::move(category), unix_now(), start));
    // Writes the metadata copy too, over one left from an earlier time in the list (a removal that
    // could not delete it), whose trackers this run does not know. Waited for: the add answers
    // with the copy on disk, or with the save's failure.
    save_session(state);
    return id;
}

namespace {

// Clears `queued` and pauses (or resumes, as `scope` says) every entry that `pick` takes, in list
// order; then saves.
template <class Pick>
void set_running(AppState& state, bool run, Pick pick, ResumeScope scope = ResumeScope::Own) {
    {
        auto list = state.torrents.lock();
        for (TorrentEntry& e : *list) {
            if (!pick(e)) continue;
            e.queued = false;
            if (run) {
                resume_torrent(e.handle, scope);
            } else {
                pause_torrent(e.handle);
            }
        }
    }
    request_session_save(state);
}

}  // namespace

void pause_by_ids(AppState& state, const std::vector<std::uint64_t>& ids) {
    set_running(state, false, [&](const TorrentEntry& e) { return has_id(ids, e.id); });
}

void resume_by_ids(AppState& state, const std::vector<std::uint64_t>& ids) {
    set_running(state, true, [&](const TorrentEntry& e) { return has_id(ids, e.id); });
}

void pause_all(AppState& state) {
    set_running(state, false, [](const TorrentEntry&) { return true; });
}

void resume_all(AppState& state) {
    set_running(state, true, [](const TorrentEntry&) { return true; }, ResumeScope::WholeList);
}

void set_file_wanted_by_id(AppState& state, std::uint64_t id, const std::vector<std::uint64_t>& indexes,
                           bool wanted) {
    {
        auto list = state.torrents.lock();
        for (TorrentEntry& e : *list) {
            if (e.id != id) continue;
            TorrentGuard t = lock_torrent(e.handle);
            for (std::uint64_t index : indexes) set_torrent_file_wanted(*t, index, wanted);
        }
    }
    request_session_save(state);
}

Result<void> remove_torrents(AppState& state, const std::vector<std::uint64_t>& ids, bool delete_files) {
    std::vector<TorrentEntry> removed;
    {
        auto list = state.torrents.lock();
        auto keep = std::stable_partition(list->begin(), list->end(),
                                          [&](const TorrentEntry& e) { return !has_id(ids, e.id); });
        removed.assign(std::make_move_iterator(keep), std::make_move_iterator(list->end()));
        list->erase(keep, list->end());
    }
    {
        // A save under way may have listed these torrents before they left the list; it writes
        // their missing copies before it lets go of the save lock, so none comes back after this.
        // It lets go of it before it writes session.json, so this never waits for that file.
        auto saving = state.session_file.lock();
        for (const TorrentEntry& e : removed) {
            const InfoHash hash = lock_torrent(e.handle)->info_hash;
            std::error_code ignored;
            std::filesystem::remove(metadata_copy_path(state.config_dir, hash), ignored);
            saving->copies.erase(hash);
        }
    }
    std::string failures;
    for (TorrentEntry& e : removed) {
        if (delete_files) {
            // Once paused, nothing writes the files any more.
            pause_torrent(e.handle);
            std::string name;
            std::filesystem::path save_dir;
            std::shared_ptr<const Metainfo> metainfo;
            {
                TorrentGuard t = lock_torrent(e.handle);
                name = t->name;
                save_dir = t->save_dir;
                metainfo = t->metainfo;
            }
            // The deletions run without the torrent's lock: nobody else reaches a removed torrent.
            if (metainfo) {
                if (auto err = delete_torrent_files(save_dir, metainfo->files)) {
                    if (!failures.empty()) failures += "; ";
                    failures += name + ": " + *err;
                }
            }
        }
        drop_torrent_handle(std::move(e.handle));
    }
    request_session_save(state);
    if (!failures.empty()) return fail("Some files could not be deleted: " + failures);
    return {};
}

}  // namespace qf

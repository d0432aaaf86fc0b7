#include "desktop/src/core/app_state.hpp"

#include <algorithm>
#include <utility>

#include "desktop/src/core/delete_files.hpp"
#include "common/files.hpp"
#include "desktop/src/core/platform.hpp"
#include "desktop/src/core/session.hpp"
#include "src/control.hpp"
#include "src/torrent_task.hpp"

namespace qf {

AppState::AppState(Engine& e, std::filesystem::path dir, Settings s, std::vector<std::string> sources)
    : engine(e),
      config_dir(std::move(dir)),
      settings(std::in_place, std::move(s)),
      next_id(std::in_place, 1),
      pending_sources(std::in_place, std::move(sources)) {}

Settings settings_snapshot(AppState& state) { return state.settings.get(); }

void begin_restore(AppState& state) { state.start.lock()->restoring = true; }

bool run_after_restore(AppState& state, std::function<void()>& job) {
    auto gate = state.start.lock();
    if (!gate->restoring) return false;
    gate->waiting.push_back(std::move(job));
    return true;
}

void end_restore(AppState& state) {
    std::vector<std::function<void()>> waiting;
    {
        auto gate = state.start.lock();
        gate->restoring = false;
        waiting.swap(gate->waiting);
    }
    for (auto& job : waiting) job();
}

namespace {

constexpr const char* DUPLICATE = "This torrent is already in the list.";

InfoHash hash_of(const TorrentHandle& handle) { return lock_torrent(handle)->info_hash; }

// The listed torrent with this hash, with the list locked.
SharedTorrent listed(const std::vector<TorrentEntry>& list, const InfoHash& hash) {
    for (const TorrentEntry& e : list) {
        if (hash_of(e.handle) == hash) return e.handle.torrent;
    }
    return nullptr;
}

// Releases a refused duplicate. Of two torrents created for one hash at the same moment, the
// registry may hold the one that lost the race for the list; once that is released, the listed
// one takes its place, so that incoming peers still reach it.
Error refuse_duplicate(TorrentHandle handle, const SharedTorrent& kept, const InfoHash& hash) {
    drop_torrent_handle(std::move(handle));
    kept->engine->registry().enter(hash, kept);
    return fail(DUPLICATE);
}

// Entries that hold a download slot, with the list locked.
std::uint64_t occupied_slots(const std::vector<TorrentEntry>& list) {
    std::uint64_t n = 0;
    for (const TorrentEntry& e : list) {
        if (!e.queued && lock_torrent(e.handle)->status.before_seeding()) ++n;
    }
    return n;
}

bool contains(const std::vector<std::uint64_t>& ids, std::uint64_t id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

Result<std::uint64_t> insert_torrent(AppState& state, TorrentHandle handle, std::optional<std::string> magnet,
                                     std::string category, std::uint64_t added_on, bool start) {
    const std::uint64_t limit = settings_snapshot(state).max_active_downloads;
    bool complete = false;
    InfoHash hash{};
    {
        TorrentGuard t = lock_torrent(handle);
        complete = torrent_complete(*t);
        hash = t->info_hash;
    }
    auto list = state.torrents.lock();
    if (SharedTorrent kept = listed(*list, hash)) {
        list.unlock();
        return refuse_duplicate(std::move(handle), kept, hash);
    }
    // The slot count and the append are one hold of the list lock, so two insertions cannot both
    // take the last free slot.
    bool queued = false;
    if (!start) {
        pause_torrent(handle);
    } else if (complete || limit == 0 || occupied_slots(*list) < limit) {
        resume_torrent(handle);
    } else {
        queued = true;
        pause_torrent(handle);
    }
    // Taken under the list lock, so that ids grow in list order.
    std::uint64_t id = 0;
    {
        auto next = state.next_id.lock();
        id = (*next)++;
    }
    TorrentEntry entry;
    entry.id = id;
    entry.handle = std::move(handle);
    entry.magnet = std::move(magnet);
    entry.category = std::move(category);
    entry.added_on = added_on;
    entry.queued = queued;
    list->push_back(std::move(entry));
    return id;
}

Result<std::uint64_t> add_to_state(AppState& state, TorrentHandle handle, std::optional<std::string> magnet,
                                   const std::vector<std::uint64_t>& skip_files, std::string category, bool start) {
    // Early refusal, before the new torrent writes anything; insert_torrent checks again.
    const InfoHash hash = hash_of(handle);
    if (SharedTorrent kept = listed(*state.torrents.lock(), hash)) {
        return refuse_duplicate(std::move(handle), kept, hash);
    }
    {
        TorrentGuard t = lock_torrent(handle);
        for (std::uint64_t index : skip_files) set_torrent_file_wanted(*t, index, false);
    }
    QF_TRY(const std::uint64_t id,
           insert_torrent(state, std::move(handle), std::move(magnet), std::move(category), unix_now(), start));
    save_session(state);
    return id;
}

namespace {

// Clears `queued` and pauses (or resumes) every entry that `pick` takes, in list order; then saves.
template <class Pick>
void set_running(AppState& state, bool run, Pick pick) {
    {
        auto list = state.torrents.lock();
        for (TorrentEntry& e : *list) {
            if (!pick(e)) continue;
            e.queued = false;
            if (run) {
                resume_torrent(e.handle);
            } else {
                pause_torrent(e.handle);
            }
        }
    }
    save_session(state);
}

}  // namespace

void pause_by_ids(AppState& state, const std::vector<std::uint64_t>& ids) {
    set_running(state, false, [&](const TorrentEntry& e) { return contains(ids, e.id); });
}

void pause_all(AppState& state) {
    set_running(state, false, [](const TorrentEntry&) { return true; });
}

void resume_all(AppState& state) {
    set_running(state, true, [](const TorrentEntry&) { return true; });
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
    save_session(state);
}

Result<void> remove_torrents(AppState& state, const std::vector<std::uint64_t>& ids, bool delete_files) {
    std::vector<TorrentEntry> removed;
    {
        auto list = state.torrents.lock();
        auto keep = std::stable_partition(list->begin(), list->end(),
                                          [&](const TorrentEntry& e) { return !contains(ids, e.id); });
        removed.assign(std::make_move_iterator(keep), std::make_move_iterator(list->end()));
        list->erase(keep, list->end());
    }
    {
        // A save under way may have listed these torrents before they left the list; it writes
        // their missing copies before it lets go of the save lock, so none comes back after this.
        auto saving = state.session_file.lock();
        for (const TorrentEntry& e : removed) {
            std::error_code ignored;
            std::filesystem::remove(metadata_copy_path(state.config_dir, hash_of(e.handle)), ignored);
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
    save_session(state);
    if (!failures.empty()) return fail("Some files could not be deleted: " + failures);
    return {};
}

Result<void> apply_settings(App& app, Settings settings) {
    QF_TRY_VOID(validate_settings(settings));
    AppState& state = app.state;
    {
        std::lock_guard one_at_a_time(state.settings_file);
        apply_engine_limits(state.engine, settings);
        QF_TRY_VOID(create_folders(state.config_dir));
        QF_TRY_VOID(replace_file(state.config_dir / "settings.json", state.config_dir / "settings.json.tmp",
                                 settings_file_text(settings)));
        state.settings.set(std::move(settings));
    }
    app.remote.apply_remote(app);
    return {};
}

}  // namespace qf

#include "core/app_state.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/post.hpp>

#include "common/files.hpp"
#include "core/platform.hpp"
#include "engine/control.hpp"
#include "engine/torrent_task.hpp"

namespace qf {

AppState::AppState(Engine& e, std::filesystem::path dir, Settings s, std::vector<std::string> sources)
    : engine(e),
      config_dir(std::move(dir)),
      settings(std::in_place, std::move(s)),
      next_id(std::in_place, 1),
      pending_sources(std::in_place, std::move(sources)),
      session_saves([this] { write_session(*this); },
                    [this](std::function<void()> job) { asio::post(engine.runtime().blocking_pool(), std::move(job)); }) {}

Settings settings_snapshot(AppState& state) { return state.settings.get(); }

std::optional<std::uint64_t> completion_time(const TorrentEntry& e, std::optional<std::uint64_t> found,
                                             std::uint64_t downloaded) {
    if (e.completed_on) return e.completed_on;
    if (e.restored && downloaded == 0) return std::nullopt;
    return found;
}

std::uint64_t run_total(std::uint64_t before, std::uint64_t this_run) {
    std::uint64_t total = 0;
    return __builtin_add_overflow(before, this_run, &total) ? UINT64_MAX : total;
}

double share_ratio(std::uint64_t uploaded, std::uint64_t verified) {
    return verified == 0 ? 0.0 : static_cast<double>(uploaded) / static_cast<double>(verified);
}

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
void release_duplicate(TorrentHandle handle, const SharedTorrent& kept, const InfoHash& hash) {
    drop_torrent_handle(std::move(handle));
    kept->engine->registry().enter(hash, kept);
}

Error refuse_duplicate(TorrentHandle handle, const SharedTorrent& kept, const InfoHash& hash) {
    release_duplicate(std::move(handle), kept, hash);
    return fail(DUPLICATE);
}

// Whether a new download may start now, with the list locked: a slot is free and no earlier entry
// waits for one (the driver hands slots out in list order; one that freed up just now belongs to
// the first in the queue, not to the newcomer).
bool slot_free(const std::vector<TorrentEntry>& list, std::uint64_t limit) {
    if (std::any_of(list.begin(), list.end(), [](const TorrentEntry& e) { return e.queued; })) return false;
    std::uint64_t n = 0;
    for (const TorrentEntry& e : list) {
        if (lock_torrent(e.handle)->status.before_seeding()) ++n;
    }
    return n < limit;
}

}  // namespace

std::optional<Error> refuse_listed(AppState& state, TorrentHandle& handle) {
    const InfoHash hash = hash_of(handle);
    SharedTorrent kept = listed(*state.torrents.lock(), hash);
    if (!kept) return std::nullopt;
    return refuse_duplicate(std::move(handle), kept, hash);
}

std::optional<std::uint64_t> give_listed_metadata(AppState& state, TorrentHandle& handle,
                                                  const std::vector<std::uint64_t>& skip_files) {
    const InfoHash hash = hash_of(handle);
    const std::shared_ptr<const Metainfo> metainfo = lock_torrent(handle)->metainfo;
    if (!metainfo) return std::nullopt;
    SharedTorrent kept;
    std::uint64_t id = 0;
    {
        auto list = state.torrents.lock();
        for (TorrentEntry& e : *list) {
            {
                TorrentGuard t = lock_torrent(e.handle);
                if (t->info_hash != hash) continue;
                if (t->metainfo) return std::nullopt;
                const bool chosen = kept_file_choices(*t, *metainfo) != nullptr;
                install_metadata(*t, *metainfo);
                if (!chosen) {
                    for (std::uint64_t index : skip_files) set_torrent_file_wanted(*t, index, false);
                }
                // A running task checks the files at once.
                wake_torrent_task(*t);
                if (t->engine) t->engine->note_torrent_change();
            }
            // A queued one is checked while it waits, as at its insertion: whole data seeds
            // without a slot.
            if (e.queued) check_paused_torrent(e.handle);
            kept = e.handle.torrent;
            id = e.id;
            break;
        }
    }
    if (!kept) return std::nullopt;
    release_duplicate(std::move(handle), kept, hash);
    return id;
}

const std::vector<bool>* kept_file_choices(const Torrent& listed, const Metainfo& m) {
    if (listed.metainfo || listed.file_wanted.size() != m.files.size()) return nullptr;
    return &listed.file_wanted;
}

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
    } else if (complete || limit == 0 || slot_free(*list, limit)) {
        resume_torrent(handle);
    } else {
        queued = true;
        pause_torrent(handle);
        // Its data may be whole already (a restart, a .torrent whose files are on disk): checked
        // while it waits, it then seeds without a slot (the driver's pass starts it).
        check_paused_torrent(handle);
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

Result<void> apply_settings(App& app, Settings settings) {
    QF_TRY_VOID(validate_settings(settings));
    AppState& state = app.state;
    {
        std::lock_guard one_at_a_time(state.settings_file);
        apply_engine_limits(state.engine, settings);
        QF_TRY_VOID(create_private_folders(state.config_dir));
        QF_TRY_VOID(replace_file(state.config_dir / "settings.json", state.config_dir / "settings.json.tmp",
                                 settings_file_text(settings), FileAccess::private_));
        state.settings.set(std::move(settings));
    }
    app.remote.apply_remote(app);
    return {};
}

}  // namespace qf

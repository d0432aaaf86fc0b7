// The commands that add, start, stop, remove and edit torrents of the list.
#include <algorithm>
#include <optional>
#include <utility>

#include <sys/stat.h>

#include "common/os_error.hpp"
#include "common/utf8.hpp"
#include "core/commands.hpp"
#include "core/torrent_list.hpp"
#include "core/session.hpp"
#include "engine/control.hpp"
#include "engine/torrent_task.hpp"
#include "engine/magnet.hpp"
#include "engine/metainfo.hpp"

namespace qf::commands {

namespace {

// What add_torrent prepares off the runtime's threads: the save folder and the parsed source.
struct Prepared {
    std::filesystem::path save_dir;
    ParsedSource source;
};

Result<Prepared> prepare_add(const std::string& source, const std::string& folder) {
    Prepared p;
    auto cannot_use = [&](const std::string& why) { return fail("Cannot use " + folder + ": " + why); };
    if (folder.find('\0') != std::string::npos) return cannot_use("file name contains a NUL byte");
    // A relative folder would depend on the working folder of this run, and the session restore
    // skips torrents whose save path is not absolute.
    std::error_code ec;
    p.save_dir = std::filesystem::absolute(folder, ec);
    if (ec) return cannot_use(error_code_text(ec));
    std::filesystem::create_directories(p.save_dir, ec);
    if (ec) return cannot_use(error_code_text(ec));
    QF_TRY(p.source,
           read_source(source_of_text(source), {"cannot read " + source, source + " is not a valid torrent"}));
    return p;
}

}  // namespace

Result<AddedTorrent> add_parsed_source(AppState& state, ParsedSource source, const std::filesystem::path& save_dir,
                                       const std::vector<std::uint64_t>& skip, std::string category, bool start) {
    std::optional<std::string> magnet;
    TorrentHandle handle;
    if (source.link) {
        handle = add_torrent_from_magnet(state.engine, *source.link, save_dir);
        magnet = std::move(source.magnet);
    } else if (source.metainfo) {
        handle = add_torrent_from_metainfo(state.engine, std::move(*source.metainfo), save_dir);
    } else {
        return fail("nothing to add");
    }
    AddedTorrent added;
    added.name = lock_torrent(handle)->name;
    QF_TRY(added.id, add_to_state(state, std::move(handle), std::move(magnet), skip, std::move(category), start));
    // The latest save, ours or a later one, holds the new torrent unless it failed: then the
    // torrent runs now but would be gone after a restart unless a later save gets through.
    if (auto failure = state.session_file.lock()->failure) {
        added.unsaved = "The torrent was added, but the torrent list could not be saved: " + *failure;
    }
    return added;
}

Awaitable<Result<std::uint64_t>> add_torrent(AppState& state, AddRequest req) {
    std::string source(trim_unicode(req.source));
    std::string folder(trim_unicode(req.save_path));
    if (folder.empty()) co_return fail("Choose a folder to save to.");
    // Creating folders, reading and parsing may take a while: not on the runtime's own threads.
    // Named: see "g++ 12 and co_await temporaries" in async/runtime.hpp.
    auto prepare = [source, folder] { return prepare_add(source, folder); };
    Result<Prepared> prepared = co_await state.engine.run_blocking(std::move(prepare));
    if (!prepared) co_return std::move(prepared).take_error();
    // The add waits for its save (after a save under way, if any): on the pool too. The job owns
    // what it uses, since it runs to its end even when this task is aborted.
    auto insert = [&state, p = std::make_shared<Prepared>(std::move(prepared).value()),
                   skip = std::move(req.skip_files), category = std::string(trim_unicode(req.category)),
                   start = !req.paused]() mutable -> Result<std::uint64_t> {
        QF_TRY(const AddedTorrent added,
               add_parsed_source(state, std::move(p->source), p->save_dir, skip, std::move(category), start));
        if (added.unsaved) return fail(*added.unsaved);
        return added.id;
    };
    co_return co_await state.engine.run_blocking(std::move(insert));
}

Result<void> remove(AppState& state, const std::vector<std::uint64_t>& ids, bool delete_files) {
    return remove_torrents(state, ids, delete_files);
}

void set_file_wanted(AppState& state, std::uint64_t id, const std::vector<std::uint64_t>& indexes,
                     bool wanted) {
    set_file_wanted_by_id(state, id, indexes, wanted);
}

void set_category(AppState& state, const std::vector<std::uint64_t>& ids, std::string_view category) {
    const std::string trimmed(trim_unicode(category));
    {
        auto list = state.torrents.lock();
        for (TorrentEntry& e : *list) {
            if (has_id(ids, e.id)) e.category = trimmed;
        }
    }
    request_session_save(state);
}

void open_location(App& app, std::uint64_t id, std::function<void(Result<void>)> done) {
    std::filesystem::path target;
    {
        auto list = app.state.torrents.lock();
        const auto it =
            std::find_if(list->begin(), list->end(), [&](const TorrentEntry& e) { return e.id == id; });
        if (it == list->end()) return done(fail("torrent not found"));
        TorrentGuard t = lock_torrent(it->handle);
        target = t->save_dir;
        // The item inside the save folder, when it exists. Until the metadata arrives the name is
        // a magnet link's display name or the one the session kept; one that is not a single safe
        // file name ("..", a path) would point outside the folder, so the folder is shown instead.
        const auto safe = sanitize_path_component(t->name);
        struct stat st {};
        if (safe && *safe == t->name && ::stat((target / t->name).c_str(), &st) == 0) target /= t->name;
    }
    std::error_code ec;
    if (auto absolute = std::filesystem::absolute(target, ec); !ec) target = std::move(absolute);
    app.desktop.reveal(target, std::move(done));
}

std::vector<std::string> take_pending_sources(AppState& state) {
    return std::exchange(*state.pending_sources.lock(), {});
}

Settings get_settings(AppState& state) {
    return settings_snapshot(state);
}

Result<void> save_settings(App& app, Settings settings) {
    return apply_settings(app, std::move(settings));
}

Result<void> set_alt_speed(App& app, bool enabled) {
    Settings s = settings_snapshot(app.state);
    s.alt_enabled = enabled;
    return apply_settings(app, std::move(s));
}

}  // namespace qf::commands

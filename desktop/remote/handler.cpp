/*
 * Carries a paired phone's commands into the application. add_source turns the phone's torrent
 * bytes or magnet link into a parsed source and adds it through the core under category "Remote",
 * then tells the desktop and the page. list_torrents builds one row per entry from a table of
 * field sources that fields::fill applies. Pause, resume and removal first look the id up with
 * require_torrent and then act by id. Settings and the list are read afresh on every call.
 */
#include "desktop/remote/handler.hpp"

#include <cstdio>
#include <system_error>
#include <tuple>

#include "common/fields.hpp"
#include "common/json_write.hpp"
#include "common/os_error.hpp"
#include "core/commands.hpp"
#include "core/torrent_list.hpp"
#include "remote/remote_log.hpp"
#include "engine/control.hpp"

namespace qf {

Result<remote::Reply> AppRemoteHandler::add_source(const std::string& phone, remote::PhoneSource source,
                                                   const std::string& folder, const std::vector<std::uint64_t>& skip) {
    // One snapshot decides whether the torrent starts, so a settings change during the add does
    // not affect it.
    const Settings settings = settings_snapshot(app_.state);
    // A phone sends a file's bytes, never a path of ours.
    commands::TorrentSource offered;
    // The variant holds either a torrent's bytes or a magnet link, and both are moved out, so
    // `source` is spent after this.
    if (auto* t = std::get_if<remote::PhoneSource::Torrent>(&source.v)) {
        offered = {commands::TorrentSource::Bytes, std::move(t->bytes)};
    } else {
        offered = {commands::TorrentSource::Magnet, std::move(std::get<remote::PhoneSource::Magnet>(source.v).link)};
    }
    // A source that fails to parse ends the call with read_source's error, before anything is
    // added.
    QF_TRY(commands::ParsedSource parsed, commands::read_source(std::move(offered), {"", "Not a valid torrent"}));
    // Example: remote_ask false and start_paused false gives start true; either one true adds the
    // torrent paused, and the notification says so.
    const bool start = !settings.remote_ask && !settings.start_paused;
    QF_TRY(const commands::AddedTorrent added,
           commands::add_parsed_source(app_.state, std::move(parsed), folder, skip, "Remote", start));
    // Added, and running as asked, even when the list could not be saved.
    const std::string body = start ? phone + " started " + added.name
                                   : phone + " added " + added.name + ". It is paused until you start it.";
    // A failed notification is only written to stderr, and the add still stands.
    if (auto shown = app_.desktop.notify("Remote download", body); !shown) {
        std::fprintf(stderr, "notification failed: %s\n", shown.error().c_str());
    }
    // This runs before the unsaved check, so the page refreshes even when the list could not be
    // saved.
    notify_changed();
    if (added.unsaved) {
        // The page learns it too, as it does from its own add.
        (void)app_.desktop.emit("remote-add-failed", json::to_json(*added.unsaved));
        // The torrent is in the list, yet the phone receives the save error as its failure.
        return fail(*added.unsaved);
    }
    return remote::Reply{remote::Reply::Added{added.id, added.name, start}};
}

namespace {

// Where each of the phone's fields comes from. Unlike the page's row, progress stays in per cent and
// the size is absent until the metadata is known.
constexpr auto REMOTE_ROW_FIELDS = std::tuple{
    fields::From{&remote::RemoteTorrent::id, [](const TorrentEntry& e, const TorrentSnapshot&) { return e.id; }},
    fields::From{&remote::RemoteTorrent::name, [](const TorrentEntry&, const TorrentSnapshot& t) { return t.name; }},
    fields::From{&remote::RemoteTorrent::status,
                 [](const TorrentEntry& e, const TorrentSnapshot& t) { return commands::status_word(e, t); }},
    fields::From{&remote::RemoteTorrent::progress,
                 [](const TorrentEntry&, const TorrentSnapshot& t) { return t.progress; }},
    fields::From{&remote::RemoteTorrent::size,
                 [](const TorrentEntry&, const TorrentSnapshot& t) {
                     // Before metadata arrives the size is sent as null rather than as a length.
                     return t.has_metadata ? std::optional(t.total_length) : std::nullopt;
                 }},
    fields::From{&remote::RemoteTorrent::dl_speed,
                 [](const TorrentEntry&, const TorrentSnapshot& t) { return t.dl_rate; }},
    fields::From{&remote::RemoteTorrent::ul_speed,
                 [](const TorrentEntry&, const TorrentSnapshot& t) { return t.ul_rate; }},
    fields::From{&remote::RemoteTorrent::eta, [](const TorrentEntry&, const TorrentSnapshot& t) { return t.eta; }},
    // The writer replaces what is not UTF-8.
    fields::From{&remote::RemoteTorrent::save_path,
                 [](const TorrentEntry&, const TorrentSnapshot& t) { return t.save_path; }},
};

}  // namespace

// fields::fill sets each member of r through its lambda in REMOTE_ROW_FIELDS, from the same entry
// and snapshot.
remote::RemoteTorrent remote_row(const TorrentEntry& e, const TorrentSnapshot& t) {
    remote::RemoteTorrent r;
    fields::fill(r, REMOTE_ROW_FIELDS, e, t);
    return r;
}

std::vector<remote::RemoteTorrent> AppRemoteHandler::list_torrents() {
    std::vector<remote::RemoteTorrent> rows;
    // The list lock stays held while every snapshot is taken, so all rows come from one state of
    // the list.
    auto list = app_.state.torrents.lock();
    rows.reserve(list->size());
    for (const TorrentEntry& e : *list) rows.push_back(remote_row(e, torrent_snapshot(e.handle)));
    return rows;
}

// A linear scan of the locked list; an empty list always fails with "no such torrent".
Result<void> AppRemoteHandler::require_torrent(std::uint64_t id) {
    auto list = app_.state.torrents.lock();
    for (const TorrentEntry& e : *list) {
        if (e.id == id) return {};
    }
    return fail("no such torrent");
}

Result<void> AppRemoteHandler::pause_entry(std::uint64_t id) {
    QF_TRY_VOID(require_torrent(id));
    // pause_by_ids takes a list of ids; here it is a list of one.
    pause_by_ids(app_.state, {id});
    return {};
}

Result<void> AppRemoteHandler::resume_entry(std::uint64_t id) {
    QF_TRY_VOID(require_torrent(id));
    resume_by_ids(app_.state, {id});
    return {};
}

Result<void> AppRemoteHandler::remove_entry(std::uint64_t id, bool delete_files) {
    QF_TRY_VOID(require_torrent(id));
    // remove_torrents' own result is returned unchanged.
    return remove_torrents(app_.state, {id}, delete_files);
}

std::vector<std::string> AppRemoteHandler::download_roots() {
    Settings settings = settings_snapshot(app_.state);
    // Configured roots are returned as written, without being created or checked.
    if (!settings.remote_roots.empty()) return std::move(settings.remote_roots);
    std::error_code ec;
    // A failure to create the folder is only logged; the download folder is still returned.
    std::filesystem::create_directories(settings.download_dir, ec);
    if (ec) remote::remote_log("remote: cannot create " + settings.download_dir + ": " + error_code_text(ec));
    return {settings.download_dir};
}

// The payload is the JSON text "null", and the result of emit is discarded.
void AppRemoteHandler::notify_changed() { (void)app_.desktop.emit("remote-changed", "null"); }

}  // namespace qf

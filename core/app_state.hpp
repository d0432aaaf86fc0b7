// The application's shared state: the torrent list with what only the application knows about
// each torrent, the settings in force, and the list operations that commands, the driver and the
// remote session share.
//
// Lock order: the list lock may be held while one torrent's lock is taken, never the reverse. The
// settings, pending_sources, listen_port, last_state and start locks are taken alone; next_id is taken only alone or
// under the list lock. The save locks (session_file, settings_file) come before every other lock;
// metadata_files is taken last and alone. The passes' lock comes before the list and last_state
// locks: the held state requests look under it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "common/locked.hpp"
#include "core/passes.hpp"
#include "core/records.hpp"
#include "core/save_queue.hpp"
#include "core/saved.hpp"
#include "core/services.hpp"
#include "core/settings.hpp"
#include "engine/engine.hpp"
#include "engine/snapshot.hpp"
#include "engine/torrent.hpp"

namespace qf {

// What tells a file apart from itself rewritten or replaced.
struct FileStamp {
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    bool operator==(const FileStamp&) const = default;
};

struct TorrentEntry {
    std::uint64_t id = 0;  // unique within a run, never reused, not kept across restarts
    TorrentHandle handle;  // dropping the entry releases the engine torrent
    std::optional<std::string> magnet;  // the link it was added from; none for a .torrent
    std::string category;               // trimmed by the callers that set it; empty = none
    std::uint64_t added_on = 0;         // Unix seconds, kept across restarts
    std::optional<std::uint64_t> completed_on;  // first time it was seen complete; kept across restarts
    bool completion_seen = false;
    bool restored = false;  // read back from session.json at start
    bool queued = false;  // waits for a download slot; the engine torrent is paused meanwhile
    // Bytes received and sent in earlier runs, kept across restarts: the totals shown and saved,
    // and the share ratio, add this run's counts of the engine torrent to them (run_total).
    std::uint64_t downloaded_before = 0;
    std::uint64_t uploaded_before = 0;
};

// When the entry's torrent was first complete, as shown and saved: the entry's own time, else the
// time this run found its torrent complete (`found`, Torrent::completed_at). A restored torrent
// that this run's check alone found complete finished in an earlier run, at a time the file did
// not keep: it has none until it receives data.
std::optional<std::uint64_t> completion_time(const TorrentEntry& e, std::optional<std::uint64_t> found,
                                             std::uint64_t downloaded);

// A total kept across restarts: the earlier runs' bytes and this run's, stopping at the largest
// value rather than wrapping (a hand-edited session file may hold anything).
std::uint64_t run_total(std::uint64_t before, std::uint64_t this_run);
// Uploaded bytes over verified bytes; 0 while nothing is verified.
double share_ratio(std::uint64_t uploaded, std::uint64_t verified);

struct AppState {
    AppState(Engine& engine, std::filesystem::path config_dir, Settings settings,
             std::vector<std::string> pending_sources = {});
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    Engine& engine;  // outlives the state: the list holds its torrents' handles

    const std::filesystem::path config_dir;  // settings.json, session.json, torrents/
    Locked<std::vector<TorrentEntry>> torrents;  // in insertion order
    Locked<Settings> settings;
    Locked<std::uint64_t> next_id;
    Locked<std::vector<std::string>> pending_sources;
    Locked<std::optional<std::uint16_t>> listen_port;  // the port the listener bound

    // Held while a session save collects the list and writes the missing metadata copies, and
    // again while it notes what it wrote; session.json itself is written without it. The saves
    // run one at a time (session_saves), so the file always ends with the list of the latest
    // save. `restored` is set once the session file has been read at start-up: until then a save
    // writes no session.json, which would replace the list that the restore has still to read.
    // `failure` is why the latest save left part of the list unwritten (the session file or a
    // metadata copy), none once a save has written it all.
    // `written` is the list of the last save and `on_disk` what the file looked like after it: a
    // save of the same list over an untouched file is left out before its text is made (at rest
    // the list does not change, and a save every 15 seconds would only rewrite and flush it).
    // `copies` holds the trackers of each metadata copy on disk as far as this run knows (read by
    // the restore, written since): a copy whose trackers differ from its torrent's, or is unknown,
    // is written again.
    struct SessionFile {
        bool restored = false;
        std::optional<std::string> failure;
        std::vector<Saved> written;
        std::optional<FileStamp> on_disk;
        std::map<InfoHash, std::vector<std::string>> copies;
    };
    Locked<SessionFile> session_file;
    std::mutex settings_file;   // held while settings.json is written and the record replaced

    // The last get_state answer and the summary it was written from. The page asks once a second;
    // while nothing it shows has changed, it gets the same text back without a thousand rows
    // being written again (and the page, seeing the same text, skips its own work too).
    // `summary` is kept with revision 0, so that it compares equal to a fresh one.
    struct StateAnswer {
        std::shared_ptr<const StateSummary> summary;
        std::string json;
        std::uint64_t revision = 0;
    };
    Locked<StateAnswer> last_state;

    // While the start-up restore is under way, get_state answers wait here (the command thread
    // goes on with other calls): the page's first list is then the restored one, never an empty
    // list that fills a moment later.
    struct StartGate {
        bool restoring = false;
        std::vector<std::function<void()>> waiting;
    };
    Locked<StartGate> start;
    std::mutex metadata_files;  // held while a metadata copy is written

    // The driver's passes: the held get_state calls look at the state after each.
    DriverPasses passes;

    // The session saves of everyone (commands, the driver, the tray, phones, a quit), one at a
    // time on the runtime's pool for blocking work (core/session.hpp). Last: it is gone first,
    // once the save under way has ended.
    SaveQueue session_saves;
};

// The application handle: the shared state and the services around the core. Lives as long as
// the application; the driver and the commands keep references to it.
struct App {
    AppState& state;
    Desktop& desktop;
    RemoteManager& remote;
    PeerListener& listener;
};

// A copy of the settings in force.
Settings settings_snapshot(AppState& state);

// The session save itself, as AppState::session_saves runs it (core/session.hpp: what it writes,
// and how the others ask for it).
void write_session(AppState& state);

// The start gate: closed before the driver restores the session, opened by the restore's end,
// which runs the jobs that waited (on the restoring thread). run_after_restore takes the job and
// returns true while the gate is closed; false means that the caller runs it now.
void begin_restore(AppState& state);
bool run_after_restore(AppState& state, std::function<void()>& job);
void end_restore(AppState& state);
// Calls end_restore when the scope ends, however it ends.
struct EndRestoreOnExit {
    AppState& state;
    ~EndRestoreOnExit() { end_restore(state); }
};

// Puts a fresh engine torrent into the list under the download-slot rule (started, queued or
// paused) with the next id. A download that is not complete yet starts only when a slot is free and
// no earlier entry is queued: it never takes a slot ahead of one that waits. A queued torrent with metadata is checked while it waits, so that the
// driver starts it without a slot when its data turns out whole. Refuses a torrent whose info hash is already listed ("This torrent is
// already in the list."), releasing the handle; the check and the append are one hold of the list
// lock. Does not save the session. Must run on the runtime (it may start the torrent's task).
Result<std::uint64_t> insert_torrent(AppState& state, TorrentHandle handle, std::optional<std::string> magnet,
                                     std::string category, std::uint64_t added_on, bool start);
// The same refusal ahead of time, before the torrent writes anything: the error, with the handle
// released, when its info hash is listed already.
std::optional<Error> refuse_listed(AppState& state, TorrentHandle& handle);
// When the handle has metadata and its info hash is listed for a torrent without it, the listed
// torrent takes the metadata (with its trackers) and keeps all else it has: its entry, save
// folder and task, and the file choices kept for it; without those, `skip_files` are switched off.
// The handle is then released and the entry's id answered. Does not save the session.
std::optional<std::uint64_t> give_listed_metadata(AppState& state, TorrentHandle& handle,
                                                  const std::vector<std::uint64_t>& skip_files);
// The file choices that a listed torrent without metadata keeps for the metadata `m` (one flag per
// file, restored from its session entry), or none. The torrent must be locked.
const std::vector<bool>* kept_file_choices(const Torrent& listed, const Metainfo& m);

// Validates the new settings ("Download folder cannot be empty.", "Ratio limit must be between 0
// and 1000."), sets the engine limits, writes settings.json (error: the system's text), puts the
// record in force and has the remote manager re-apply. One apply at a time.
Result<void> apply_settings(App& app, Settings settings);

}  // namespace qf

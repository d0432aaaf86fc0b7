// The torrent list on disk: session.json (one Saved record per entry, in list order) and the
// metadata copies torrents/<info hash>.torrent, written while the program runs and read back by
// the restore at start-up.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/json_read.hpp"
#include "common/json_write.hpp"
#include "core/app_state.hpp"
#include "core/saved.hpp"
#include "engine/metainfo.hpp"

namespace qf {

Result<void> read_json(json::Source& in, Saved& s);  // "struct Saved"
void write_json(json::Writer& w, const Saved& s);

// session.json as written: an indented array, "[]" when empty, no line break at the end.
std::string session_file_text(const std::vector<Saved>& list);
// The whole file: one array of Saved records, nothing but white space around it.
Result<std::vector<Saved>> parse_session(std::string_view text);

// torrents/<40 hex digits>.torrent in the configuration folder.
std::filesystem::path metadata_copy_path(const std::filesystem::path& config_dir, const InfoHash& hash);

// Writes the list to session.json (through session.json.tmp) and the metadata copies that are
// missing or hold other trackers than their torrent (torrent_file_bytes: the info dictionary and
// the torrent's trackers, through <name>.tmp; "could not save torrent metadata: ..." on standard
// error). The list and torrent locks are let go before any file is touched, and the save lock
// (AppState::session_file) before session.json is: a removal that waits for it never waits for
// that file. Failures are reported on standard error ("could not save session: ...") and kept in
// `session_file.failure` until a save succeeds. Before the restore has read the file, nothing but
// the copies is written. The same list as the last save, over a file nobody touched since, is not
// written again; after a failed write the next save writes it all. The save itself, as the queue
// runs it: everyone else asks through the three below.
void write_session(AppState& state);

// Asks for a save of the list as it is now and returns at once: the save runs on the runtime's
// pool for blocking work, after the one under way, if any, together with every ask made
// meanwhile. What a command, the driver, the tray or a phone changes is saved this way, so none of
// them waits for the disk.
SaveQueue::Ticket request_session_save(AppState& state);
// Asks for a save and returns once it has ended (ok or not: `session_file.failure` tells), running
// it on the calling thread when no save is under way; after a save that waits for the disk, this
// waits too. For callers that answer only once their change is on disk (an add, with its metadata
// copy) and for a quit, whose own deadline ends a wait that never ends.
void save_session(AppState& state);
// Returns once every save asked for so far has ended, or false when `deadline` comes first. It
// never runs a save itself.
bool wait_for_session_saves(AppState& state, SaveQueue::Clock::time_point deadline);

// Reads session.json and puts its torrents into the list, each through the download-slot rule.
// A missing file restores nothing; a file that cannot be read or parsed restores nothing and is
// moved aside (session.json.bad) with a line on standard error. A record is used only as far as
// it is sound: its metadata copy only when its info_hash is 40 hexadecimal digits and the copy's
// own hash matches it (the torrent then also takes its magnet link's and its record's trackers).
// Without a usable copy it comes back from its magnet link, else from its info hash, fetching its
// metadata with its record's trackers and file choices; a line on standard error says so, and a
// copy that exists but is refused is moved aside (<name>.bad). A relative or empty save path, or
// neither a link nor a hash, skips the record with a line on standard error. Does not save. It
// reads the disk, so never on a runtime worker (the driver's start runs it on the blocking pool).
// However it ends, it opens the start gate (end_restore).
void restore_session(AppState& state);

}  // namespace qf

// What the page, the tray and a phone do to the list of torrents: add, pause, resume, choose files,
// remove. Each has the list saved afterwards (core/session.hpp): the add waits for its save, the
// others only ask for theirs, which runs on the pool, so they never wait for the disk.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "core/app_state.hpp"

namespace qf {

// Adds a fresh engine torrent: switches off `skip_files`, stamps the time, inserts it and saves the
// session, waiting for that save (which writes its metadata copy when it has metadata). When its torrent is listed
// already without metadata, that one takes the metadata instead (give_listed_metadata) and keeps
// its entry, whose id is answered. Waits for the disk: off the runtime's worker threads (a started
// torrent's task goes to its engine's runtime all the same).
Result<std::uint64_t> add_to_state(AppState& state, TorrentHandle handle, std::optional<std::string> magnet,
                                   const std::vector<std::uint64_t>& skip_files, std::string category, bool start);

// Whether `ids` holds `id`: how the commands given a list of ids pick their entries.
bool has_id(const std::vector<std::uint64_t>& ids, std::uint64_t id);

// Pause and resume, for the listed ids or the whole list. Each clears `queued` and pauses (an
// errored torrent keeps its error) or resumes (whatever the download-slot limit says; a torrent
// whose task runs is left alone) in list order, then asks for a session save, also for an empty
// list. Off the runtime's worker threads all the same: a pause waits for a disk write under way.
// Resuming by ids is each torrent's own resume; resume_all leaves a torrent that held data in its
// error while that data is missing (ResumeScope, engine/torrent_task.hpp).
void pause_by_ids(AppState& state, const std::vector<std::uint64_t>& ids);
void resume_by_ids(AppState& state, const std::vector<std::uint64_t>& ids);
void pause_all(AppState& state);
void resume_all(AppState& state);

// Sets the files of one torrent wanted or not, in the given order; asks for a session save.
void set_file_wanted_by_id(AppState& state, std::uint64_t id, const std::vector<std::uint64_t>& indexes,
                           bool wanted);

// Takes the listed torrents out of the list, deletes their metadata copies and, with
// `delete_files`, their files and the folders these leave empty inside the save folder; releases
// them and asks for a session save. Failed deletions: "Some files could not be deleted: " with one
// "<name>: <error>" per torrent, joined by "; "; the torrents are removed all the same.
Result<void> remove_torrents(AppState& state, const std::vector<std::uint64_t>& ids, bool delete_files);

}  // namespace qf

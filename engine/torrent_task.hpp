// The task that runs one started torrent: the piece check, announce batches, admitting and dialling
// peers, rate sampling and completion, every 500 ms while it has anything to do; an idle torrent
// sleeps until it is woken or an announce is due.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/announce.hpp"
#include "engine/peer_task.hpp"
#include "async/runtime.hpp"
#include "engine/torrent.hpp"

namespace qf {

inline constexpr Duration TICK_INTERVAL = std::chrono::milliseconds(500);
// The longest a torrent with trackers and nothing to do sleeps between two looks at its record
// (the looks fall on whole multiples of it, the same for every torrent). One without trackers
// sleeps until it is woken.
inline constexpr Duration IDLE_SLEEP = std::chrono::seconds(60);

// The tasks a run spawns. Plain function pointers: a spawned task may outlive the run that spawned
// it by a moment, so nothing it calls may live in the run.
using PeerTaskFn = Awaitable<void> (*)(PeerSource, SharedTorrent, PeerId, std::uint64_t run);
using AnnounceTaskFn = Awaitable<void> (*)(std::string, SharedTorrent, std::uint64_t, std::uint64_t, std::uint64_t,
                                           std::optional<std::string_view>, InfoHash, PeerId);
struct TorrentTaskSpawners {
    PeerTaskFn peer = &peer_task;
    AnnounceTaskFn announce = &announce_task;
};

// Who resumes: the user for this torrent (its row, a phone), or a resume of the whole list. They
// differ for a torrent that held data: only its own resume lets it download that data anew where
// it is missing; after a whole-list resume its check stops it again while the data is not there.
enum class ResumeScope { Own, WholeList };

// Starts the torrent task unless one is running; a Paused torrent takes its derived status, any
// other status stays; a paused torrent's check under way goes on as its run. A torrent in Error
// starts over: its run is stopped, the error cleared and its files checked again as after a
// restart. The torrent must be registered with an engine.
void resume_torrent(TorrentHandle& handle, ResumeScope scope = ResumeScope::Own);
// The same with other peer and announce tasks (tests).
void resume_torrent_with(TorrentHandle& handle, const TorrentTaskSpawners& spawners,
                         ResumeScope scope = ResumeScope::Own);

// Checks the pieces of a Paused torrent that has its metadata and has not been checked, without
// starting it: a run of its own that ends with the check, the torrent staying Paused (its pieces
// had, its `checked` set). A resume during the check lets that run go on as the torrent's; a
// pause ends it. Does nothing to any other torrent.
void check_paused_torrent(TorrentHandle& handle);

// Runs the torrent until it is cancelled or its status is Error. `run` is the record's run number
// at start (resume_torrent); a run that finds another number in the record ends without changes.
Awaitable<void> torrent_task(SharedTorrent torrent, std::uint64_t run, TorrentTaskSpawners spawners = {});

// "-TW1300-" followed by 12 random characters of [0-9a-z].
PeerId make_peer_id();

}  // namespace qf

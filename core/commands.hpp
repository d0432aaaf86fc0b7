// The page's eighteen commands: the dispatcher that routes a call by name, decodes its arguments
// and sends exactly one answer, and the commands themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "core/app_state.hpp"
#include "core/records.hpp"
#include "async/runtime.hpp"
#include "engine/magnet.hpp"
#include "engine/metainfo.hpp"
#include "engine/torrent.hpp"

namespace qf {

// One answer: on success the result as compact JSON ("null" for none); on failure the error text
// as a JSON string.
struct Reply {
    bool ok = true;
    std::string json;
};
using ReplyChannel = std::function<void(Reply)>;

// Routes one call of the page. `args_json` holds the arguments as one JSON object (empty text for
// none); keys a command does not use are ignored. A name that is no command (the match is exact)
// gives false, and nothing is answered or changed. Any other call gives true and `reply` receives
// exactly one answer: before this returns for the commands that run inline, from a task on the
// current runtime for add_torrent and resume, and whenever the file manager answers for
// open_location. An argument that is missing or cannot be decoded
// ends the call before the command runs, with "invalid arguments for command `<name>`: ..." naming
// the key.
bool invoke_handler(App& app, std::string_view name, std::string_view args_json, ReplyChannel reply);

// .torrent files above this size are refused unread: real ones stay far below it (the largest
// info dictionary that peers may send is 16 MiB), and reading any file whole must stay bounded.
inline constexpr std::uint64_t MAX_TORRENT_FILE_SIZE = 64ull * 1024 * 1024;

// Reads a .torrent file whole: only a regular file of at most MAX_TORRENT_FILE_SIZE bytes. Opens
// without blocking, so that a FIFO or a device cannot hold the caller. The error is the system's
// text, or "not a regular file", or "file is larger than 64 MiB".
Result<std::string> read_torrent_file(const std::filesystem::path& path);

// A magnet link: at least the bytes "magnet:" at the start, compared exactly.
bool is_magnet_source(std::string_view trimmed);

// A get_state call with "wait": true looks at the state after each of the driver's passes, at
// most STATE_WAIT_CHECKS times, and answers at the first change (null after the last look).
inline constexpr int STATE_WAIT_CHECKS = 25;

namespace commands {

StateSummary get_state(AppState& state);
// True when get_state would answer `last` again (its revision aside). Allocates nothing while it
// is so: the held state requests look once a second at a list that mostly rests.
bool state_unchanged(AppState& state, const StateSummary& last);
// get_state's answer as JSON, or "null" while the state is still the one of revision `since` (the
// answer the caller holds): even an unchanged answer of a thousand rows costs the page time to
// receive. The last answer is kept with its revision (AppState::last_state); one revision always
// names one text.
std::string state_answer(AppState& state, std::optional<std::uint64_t> since);
// get_state with "wait": true: the answer is held until the state differs from `since`, looked at
// after each of the driver's passes (one a second, on its thread), or "null" after
// STATE_WAIT_CHECKS looks.
Awaitable<std::string> wait_for_state(AppState& state, std::optional<std::uint64_t> since);
// The rows of get_state, built while the caller holds the list lock.
// The list's status word of an entry and its torrent: "queued" over any engine status, then
// "metadata", "checking", "downloading", "seeding", "paused" or "error".
const char* status_word(const TorrentEntry& e, const TorrentSnapshot& t);
std::vector<TorrentSummary> torrent_summaries(const std::vector<TorrentEntry>& list);
// "torrent not found" when no entry has the id.
Result<TorrentDetails> get_details(AppState& state, std::uint64_t id);
// Rows of the listed ones among the peers, in their order.
std::vector<PeerRow> peer_rows(const std::vector<PeerEntry>& peers);

Result<SourceInfo> inspect_source(AppState& state, std::string_view source);
std::vector<std::string> take_pending_sources(AppState& state);

// A source read and parsed, ready to become a torrent: a magnet link (`magnet` is its text as
// the entry keeps it), or else the metadata of a .torrent file.
struct ParsedSource {
    std::optional<MagnetLink> link;
    std::string magnet;
    std::optional<Metainfo> metainfo;
};
// A source as it is offered: a magnet link, the path of a .torrent file, or the bytes of one.
struct TorrentSource {
    enum Kind { Magnet, Path, Bytes };
    Kind kind = Path;
    std::string value;
};
// A source given as text (trimmed): a magnet link when is_magnet_source, else a path.
TorrentSource source_of_text(std::string trimmed);
// How a command words a source it could not read: "<unreadable>: <why>" when the file could not be
// read (read_torrent_file's text), "<refused>: <why>" when its bytes are not a torrent (the
// parser's text). A magnet link that is refused gives the parser's text as it is.
struct SourceWords {
    std::string unreadable;
    std::string refused;
};
// Reads and parses a source, the one reader for every command that takes one. A path waits for
// the disk.
Result<ParsedSource> read_source(TorrentSource source, const SourceWords& words);
// A torrent put into the list. `unsaved`, when the list could not be saved afterwards: "The
// torrent was added, but the torrent list could not be saved: <why>" (it runs all the same, and
// the next save tries again).
struct AddedTorrent {
    std::uint64_t id = 0;
    std::string name;  // as the engine names it at the start
    std::optional<std::string> unsaved;
};
// How a source becomes a listed torrent, for the page's add and a phone's: the engine torrent in
// `save_dir`, then add_to_state, whose refusal is the error. Waits for the disk: off the runtime's
// worker threads.
Result<AddedTorrent> add_parsed_source(AppState& state, ParsedSource source, const std::filesystem::path& save_dir,
                                       const std::vector<std::uint64_t>& skip, std::string category, bool start);

// Must run on the runtime. Answers the new entry's id; when the torrent was listed but the list
// could not be saved, the save's failure instead (the torrent stays and the next save tries again).
Awaitable<Result<std::uint64_t>> add_torrent(AppState& state, AddRequest req);
Result<void> remove(AppState& state, const std::vector<std::uint64_t>& ids, bool delete_files);
void set_file_wanted(AppState& state, std::uint64_t id, const std::vector<std::uint64_t>& indexes,
                     bool wanted);
void set_category(AppState& state, const std::vector<std::uint64_t>& ids, std::string_view category);
// `done` gets the file manager's outcome, or "torrent not found" before this returns.
void open_location(App& app, std::uint64_t id, std::function<void(Result<void>)> done);

Settings get_settings(AppState& state);
Result<void> save_settings(App& app, Settings settings);
Result<void> set_alt_speed(App& app, bool enabled);

}  // namespace commands
}  // namespace qf

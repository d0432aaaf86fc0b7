// What the desktop and a paired phone say to each other: one `Message` (a timestamp and a
// `Body`), the phone's `Command` inside a request and the desktop's `Reply` inside a response.
//
// Phones are built apart from this program, so the JSON form is a wire format: written compact
// with keys in a fixed order, read in every form the JSON layer accepts (keys in any order,
// unknown keys skipped, arrays of field values, tags anywhere in the object; a position in place
// of the tag for Command and Reply).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "common/fields.hpp"
#include "common/json_read.hpp"
#include "common/json_write.hpp"
#include "common/result.hpp"

namespace qf::remote {

// --- Commands (phone to desktop) ---------------------------------------------------------------

namespace command {

struct AddTorrent {
    std::optional<std::string> magnet;   // a magnet link
    std::optional<std::string> torrent;  // a .torrent file in standard base64
    std::string folder;                  // where to save; checked against the allowed folders
    std::vector<std::uint64_t> skip;     // file positions not to download
    bool operator==(const AddTorrent&) const = default;
};
struct List {
    bool operator==(const List&) const = default;
};
struct Pause {
    std::uint64_t id = 0;
    bool operator==(const Pause&) const = default;
};
struct Resume {
    std::uint64_t id = 0;
    bool operator==(const Resume&) const = default;
};
struct Remove {
    std::uint64_t id = 0;
    bool delete_files = false;
    bool operator==(const Remove&) const = default;
};
struct BrowseFolders {
    std::optional<std::string> path;  // none: the allowed folders themselves
    bool operator==(const BrowseFolders&) const = default;
};

}  // namespace command

struct Command {
    using AddTorrent = command::AddTorrent;
    using List = command::List;
    using Pause = command::Pause;
    using Resume = command::Resume;
    using Remove = command::Remove;
    using BrowseFolders = command::BrowseFolders;

    // Declaration order is part of the format: a position 0..5 selects the variant too.
    using Alternative = std::variant<AddTorrent, List, Pause, Resume, Remove, BrowseFolders>;
    Alternative v;
    bool operator==(const Command&) const = default;
};

Result<void> read_command(json::Source& in, Command& out);
void write_command(json::Writer& w, const Command& c);

// --- Replies (desktop to phone) -----------------------------------------------------------------

// One torrent as a phone sees it: a row of the "list" reply.
struct RemoteTorrent {
    std::uint64_t id = 0;
    std::string name;
    std::string status;  // "queued", "metadata", "checking", "downloading", "seeding", "paused", "error"
    double progress = 0;  // per cent of the chosen data
    std::optional<std::uint64_t> size;  // bytes; none until the metadata is known
    double dl_speed = 0;  // bytes per second
    double ul_speed = 0;
    std::optional<std::uint64_t> eta;  // seconds; none without an estimate
    std::string save_path;
    bool operator==(const RemoteTorrent&) const = default;
};

// Its keys, in the order written and, in the array form, read. The desktop fills it from its own
// table (desktop/remote/handler.cpp): the phone's row is not the page's.
inline constexpr auto REMOTE_TORRENT_FIELDS = std::tuple{
    fields::Key{"id", &RemoteTorrent::id},
    fields::Key{"name", &RemoteTorrent::name},
    fields::Key{"status", &RemoteTorrent::status},
    fields::Key{"progress", &RemoteTorrent::progress},
    fields::Key{"size", &RemoteTorrent::size},
    fields::Key{"dl_speed", &RemoteTorrent::dl_speed},
    fields::Key{"ul_speed", &RemoteTorrent::ul_speed},
    fields::Key{"eta", &RemoteTorrent::eta},
    fields::Key{"save_path", &RemoteTorrent::save_path},
};

Result<void> read_remote_torrent(json::Source& in, RemoteTorrent& out);

namespace reply {

struct Added {
    std::uint64_t id = 0;
    std::string name;
    bool started = false;
    bool operator==(const Added&) const = default;
};
struct List {
    std::vector<RemoteTorrent> torrents;
    bool operator==(const List&) const = default;
};
struct Done {
    bool operator==(const Done&) const = default;
};
struct Folders {
    std::optional<std::string> path;  // the folder as the phone named it; none at the top level
    std::vector<std::string> dirs;
    bool operator==(const Folders&) const = default;
};

}  // namespace reply

struct Reply {
    using Added = reply::Added;
    using List = reply::List;
    using Done = reply::Done;
    using Folders = reply::Folders;

    // Declaration order is part of the format: a position 0..3 selects the variant too.
    using Alternative = std::variant<Added, List, Done, Folders>;
    Alternative v;
    bool operator==(const Reply&) const = default;
};

Result<void> read_reply(json::Source& in, Reply& out);
void write_reply(json::Writer& w, const Reply& r);

// --- Message and body ---------------------------------------------------------------------------

namespace body {

struct Pair {  // phone: asks to be paired with the code of the pairing link
    std::string code;
    std::string name;
    bool operator==(const Pair&) const = default;
};
struct Paired {  // desktop: confirms a pairing with its device name
    std::string name;
    bool operator==(const Paired&) const = default;
};
struct Request {  // phone: one command under an id of its choice
    std::uint64_t id = 0;
    Command cmd;
    bool operator==(const Request&) const = default;
};
struct Response {  // desktop: the answer to the request with the same id
    std::uint64_t id = 0;
    std::variant<Reply, std::string> result;  // {"Ok": reply} or {"Err": text}
    bool operator==(const Response&) const = default;
};
struct Unpair {  // either side: ends the pairing
    bool operator==(const Unpair&) const = default;
};

}  // namespace body

struct Body {
    using Pair = body::Pair;
    using Paired = body::Paired;
    using Request = body::Request;
    using Response = body::Response;
    using Unpair = body::Unpair;

    using Alternative = std::variant<Pair, Paired, Request, Response, Unpair>;
    Alternative v;
    bool operator==(const Body&) const = default;
};

struct Message {
    std::uint64_t ts = 0;  // the sender's clock, Unix milliseconds
    Body body;
    bool operator==(const Message&) const = default;
};

// Exactly one JSON value, white space around it allowed. The error is the reader's text, ending
// in " at line L column C".
Result<Message> parse_message(std::string_view bytes);
// The same message when `bytes` is in the form write_message produces (white space around it
// allowed); nothing for every other text, well-formed or not, which parse_message then reads with
// the general reader. A fast path for the usual messages, never a judge of a text.
std::optional<Message> read_message_fast(std::string_view bytes);
// "bad message: {}" around the reader's error.
std::string bad_message_error(const std::string& reader_error);
// The compact JSON text that sealing encrypts. Does not fail.
std::string write_message(const Message& m);
// The same text appended to `out`. Room for it is reserved first from the sizes of the message's
// contents, so that a large reply is written once instead of being copied as the text grows.
void append_message(std::string& out, const Message& m);

// Argument-dependent hooks of the JSON layer.
Result<void> read_json(json::Source& in, Command& out);
Result<void> read_json(json::Source& in, Reply& out);
Result<void> read_json(json::Source& in, RemoteTorrent& out);
Result<void> read_json(json::Source& in, Body& out);
Result<void> read_json(json::Source& in, Message& out);
void write_json(json::Writer& w, const Command& c);
void write_json(json::Writer& w, const Reply& r);
void write_json(json::Writer& w, const RemoteTorrent& t);
void write_json(json::Writer& w, const Body& b);
void write_json(json::Writer& w, const Message& m);

}  // namespace qf::remote

// The records that commands answer the page with, and the one they read (AddRequest). Each is
// written as a JSON object with its keys in field order, as its field table lists them (records.cpp,
// or commands_state.cpp for the torrent rows and details); texts that are not valid UTF-8 are
// repaired by the writer and numbers that are not finite are written as null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json_read.hpp"
#include "common/json_write.hpp"
#include "common/result.hpp"

namespace qf {

struct FileRow {
    std::uint64_t index = 0;
    std::string path;  // inside the torrent, '/'-separated
    std::uint64_t size = 0;
    double progress = 0.0;
    bool wanted = true;
};

struct TrackerRow {
    std::string url;
    std::string status;
    std::uint64_t peers = 0;
    std::optional<std::uint64_t> seeders;
    std::optional<std::uint64_t> leechers;
};

struct PeerRow {
    std::string addr;
    std::string client;
    std::string flags;
    double progress = 0.0;
    double dl_speed = 0.0;
    double ul_speed = 0.0;
    std::uint64_t downloaded = 0;
    std::uint64_t uploaded = 0;
};

struct TorrentSummary {
    std::uint64_t id = 0;
    std::string name;
    std::string info_hash;
    std::uint64_t size = 0;
    bool has_metadata = false;
    double progress = 0.0;
    std::string status;
    std::optional<std::string> error;
    bool complete = false;
    std::uint64_t seeds = 0;
    std::uint64_t peers = 0;
    std::optional<std::uint64_t> swarm_seeds;
    std::optional<std::uint64_t> swarm_peers;
    double dl_speed = 0.0;
    double ul_speed = 0.0;
    std::optional<std::uint64_t> eta;
    double ratio = 0.0;
    std::uint64_t downloaded = 0;
    std::uint64_t uploaded = 0;
    std::string category;
    std::uint64_t added_on = 0;
    std::string save_path;
    bool operator==(const TorrentSummary&) const = default;
};

struct StateSummary {
    std::vector<TorrentSummary> torrents;
    double dl_speed = 0.0;
    double ul_speed = 0.0;
    std::uint64_t dl_limit = 0;
    std::uint64_t ul_limit = 0;
    bool alt_enabled = false;
    std::optional<std::uint16_t> listen_port;
    std::uint64_t dht_nodes = 0;
    // Names this answer: it changes whenever anything above does (see get_state's `since`).
    // A field added above is compared in state_unchanged (commands_state.cpp) too.
    std::uint64_t revision = 0;
    bool operator==(const StateSummary&) const = default;
};

struct TorrentDetails {
    std::uint64_t id = 0;
    std::string name;
    std::string info_hash;
    std::string save_path;
    std::uint64_t size = 0;
    std::uint64_t pieces = 0;
    std::uint64_t piece_size = 0;
    std::uint64_t have_pieces = 0;
    std::uint64_t downloaded = 0;
    std::uint64_t uploaded = 0;
    std::uint64_t wasted = 0;
    double ratio = 0.0;
    std::uint64_t connections = 0;
    std::uint64_t hash_failures = 0;
    std::uint64_t added_on = 0;
    std::optional<std::uint64_t> completed_on;
    std::optional<std::string> last_peer_error;
    std::string magnet;
    std::vector<TrackerRow> trackers;
    std::vector<PeerRow> peers;
    std::vector<FileRow> files;
};

struct SourceInfo {
    std::string name;
    std::string info_hash;
    std::optional<std::uint64_t> size;
    std::vector<FileRow> files;
    bool is_magnet = false;
    std::uint64_t trackers = 0;
    bool duplicate = false;
    // Listed already without its metadata: adding the file gives that torrent the metadata, and it
    // keeps its own save folder, category and state.
    bool listed_without_metadata = false;
    // The listed torrent has file choices of its own, given as the files' `wanted`: adding the
    // file leaves them as they are (a duplicate is not added at all). Without them, the adder's
    // skipped files apply.
    bool keeps_file_choices = false;
};

// The argument of add_torrent: an object with all five keys, or an array of the five values.
struct AddRequest {
    std::string source;
    std::string save_path;
    std::vector<std::uint64_t> skip_files;
    bool paused = false;
    std::string category;
};

struct PhoneRow {
    std::string key;  // 64 lower-case hexadecimal digits
    std::string name;
};

struct RemoteStatus {
    bool enabled = false;    // a remote session runs
    bool connected = false;  // and is logged in at the relay
    std::string pc_name;
    std::vector<PhoneRow> phones;
    std::optional<std::string> error;
};

struct PairingOffer {
    std::string link;
    std::string svg;
};

void write_json(json::Writer& w, const FileRow& r);
void write_json(json::Writer& w, const TrackerRow& r);
void write_json(json::Writer& w, const PeerRow& r);
void write_json(json::Writer& w, const TorrentSummary& r);  // in commands_state.cpp, with its field table
void write_json(json::Writer& w, const StateSummary& r);
void write_json(json::Writer& w, const TorrentDetails& r);  // in commands_state.cpp, with its field table
void write_json(json::Writer& w, const SourceInfo& r);
void write_json(json::Writer& w, const PhoneRow& r);
void write_json(json::Writer& w, const RemoteStatus& r);
void write_json(json::Writer& w, const PairingOffer& r);

Result<void> read_json(json::Source& in, AddRequest& r);  // "struct AddRequest"

}  // namespace qf

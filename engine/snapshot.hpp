// What the application reads of a torrent: plain copies filled under one short hold of the
// record's lock, so that lists, details, the driver and the remote never reach into the record.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/torrent.hpp"

namespace qf {

// The pieces counted here (complete, have_pieces, progress, verified, a file's progress) are those
// shown (shown_pieces): for a stopped torrent not checked in this run, what it held before.
struct TorrentSnapshot {
    std::string name;
    InfoHash info_hash{};
    std::string save_path;  // the folder's bytes as the system gives them
    TorrentStatus status;
    bool has_metadata = false;
    // Metadata present, checked and every wanted piece had.
    bool complete = false;
    std::uint64_t total_length = 0;
    std::uint64_t piece_length = 0;
    std::uint64_t piece_count = 0;
    std::uint64_t have_pieces = 0;
    double progress = 0.0;  // percent of the wanted bytes had
    std::optional<std::uint64_t> eta;
    double dl_rate = 0.0;
    double ul_rate = 0.0;
    std::uint64_t verified = 0;
    std::uint64_t downloaded = 0;
    std::uint64_t uploaded = 0;
    std::uint32_t hash_failures = 0;
    std::uint64_t connections = 0;  // every peer entry, listed or not
    // Listed peers that have every piece, and the other listed peers.
    std::uint64_t listed_seeds = 0;
    std::uint64_t listed_peers = 0;
    // The largest counts that any tracker reported.
    std::optional<std::uint64_t> swarm_seeds;
    std::optional<std::uint64_t> swarm_leechers;
};

struct FileProgress {
    std::string path;
    std::uint64_t length = 0;
    double progress = 0.0;  // share of the file's pieces had; 1 for an empty file
    bool wanted = true;
};

struct TorrentDetailSnapshot {
    TorrentSnapshot status;
    std::optional<std::string> last_peer_error;
    std::vector<TrackerEntry> trackers;
    std::vector<PeerEntry> listed_peers;  // in the record's order
    std::vector<FileProgress> files;
    std::optional<std::uint64_t> completed_at;  // Torrent::completed_at
};


// Both take the record's lock once, for the copy only.
TorrentSnapshot torrent_snapshot(const TorrentHandle& handle);
// The same into `out`, whose texts' storage is reused: a look that finds nothing new allocates nothing.
void torrent_snapshot_into(const TorrentHandle& handle, TorrentSnapshot& out);
TorrentDetailSnapshot torrent_details(const TorrentHandle& handle);

}  // namespace qf

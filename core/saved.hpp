// One torrent as session.json keeps it, apart from the file's reading and writing (session.hpp),
// so that the application state can hold the list of the last save.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qf {

struct Saved {
    std::string info_hash;  // 40 lower-case hexadecimal digits
    std::optional<std::string> magnet;
    std::string save_path;
    bool paused = false;  // the engine torrent was Paused (a queued one is paused too)
    std::string category;
    std::uint64_t added_on = 0;
    // One flag per file; while the metadata is unknown, empty or the choices kept for when it comes.
    std::vector<bool> file_wanted;
    bool queued = false;
    // Unix seconds; none while it has not completed, and in a file from before the time was kept.
    std::optional<std::uint64_t> completed_on = std::nullopt;
    // Bytes received and sent in every run until the save; 0 in a file from before they were kept.
    std::uint64_t downloaded = 0;
    std::uint64_t uploaded = 0;
    // The torrent's tracker URLs, so that it finds its swarm without its metadata copy; empty in a
    // file from before they were kept.
    std::vector<std::string> trackers = {};
    // The pieces verified when it was saved, as the hexadecimal digits of a wire bitfield (piece 0
    // is the top bit of the first byte); empty when nothing is known, as in older files.
    std::string pieces = {};
    // The torrent's name, so that one restored without its metadata is shown by it until the
    // metadata comes; none while only its info hash is known, and in older files. Only shown.
    std::optional<std::string> name = std::nullopt;
    // The torrent holds data in its save folder (a check found some, or a piece was written, in this
    // run or an earlier one): a folder found gone or empty at start is then an error, not a place to
    // download it again. False once its own resume chose to download it anew. None in older files,
    // where the other keys tell.
    std::optional<bool> held_data = std::nullopt;

    bool operator==(const Saved&) const = default;
};

}  // namespace qf

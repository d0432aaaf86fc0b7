// The paired phones: who may command this desktop. Kept in memory by the remote session and on
// disk in remote-phones.json (an array of records, two-space indented, written 0600 through
// remote-phones.tmp beside it).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_read.hpp"
#include "common/json_write.hpp"
#include "common/locked.hpp"
#include "common/result.hpp"

namespace qf::remote {

struct Peer {
    std::string key;    // the phone's public key as 64 lower-case hexadecimal digits
    std::string name;   // the name it gave when it paired
    std::string relay;  // kept as read; pairing stores ""
    std::uint64_t last_ts = 0;  // stamp of the last message accepted from it
    bool operator==(const Peer&) const = default;
};

struct PeerStore {
    std::filesystem::path path;  // remote-phones.json
    std::vector<Peer> peers;     // file order; added and re-paired phones go to the end
    // The file exists but could not be used: the next save first moves it aside (to ".bad"),
    // so that an unreadable list is never silently replaced by an empty one.
    bool set_aside_before_save = false;
    std::string unusable_because;
};

// Reads the list; an unreadable or invalid file gives an empty list (nothing is printed and the
// file is not touched). Never fails.
PeerStore load_peers(const std::filesystem::path& path);

// Writes the whole list (creating the folder 0700, the file 0600). A failure is printed as
// "remote: cannot save {path}: {error}" and also answered, so that a caller can tell whether a
// change reached the disk; the in-memory list keeps the change either way.
Result<void> save_peers(PeerStore& store);

// Replaces every record with the peer's key by the peer, at the end of the list, and saves.
Result<void> upsert_peer(PeerStore& store, Peer peer);

// Removes every record with exactly this key and saves (also when none was removed); answers
// whether the list became shorter.
bool remove_peer_unlocked(PeerStore& store, std::string_view key);
// The same under the store's lock.
bool remove_peer(Locked<PeerStore>& store, std::string_view key);

// The file's text, and its reader.
std::string peers_to_json(const std::vector<Peer>& peers);
Result<std::vector<Peer>> peers_from_json(std::string_view text);

Result<void> read_json(json::Source& in, Peer& out);
void write_json(json::Writer& w, const Peer& p);

}  // namespace qf::remote

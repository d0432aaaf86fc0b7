/*
 * Converts the paired-phone list between Peer records and JSON text and keeps the file in step
 * with the in-memory PeerStore: load_peers records why an existing file could not be used,
 * save_peers moves that file aside once before writing the whole list through a temporary file,
 * and the upsert and remove helpers edit the vector first and then save.
 */
#include "remote/peers.hpp"
#include "remote/remote_log.hpp"

#include <cerrno>

#include "common/files.hpp"
#include "common/os_error.hpp"

namespace qf::remote {

Result<void> read_json(json::Source& in, Peer& out) {
    // A record may lack relay and last_ts; key and name must be present.
    return json::read_record(in, {"struct Peer"},
                             {{"key", out.key},
                              {"name", out.name},
                              {"relay", out.relay, json::DEFAULTED},
                              {"last_ts", out.last_ts, json::DEFAULTED}});
}

void write_json(json::Writer& w, const Peer& p) {
    w.begin_object().field("key", p.key).field("name", p.name).field("relay", p.relay).field("last_ts", p.last_ts);
    w.end_object();
}

std::string peers_to_json(const std::vector<Peer>& peers) { return json::to_json(peers, json::Layout::pretty); }

Result<std::vector<Peer>> peers_from_json(std::string_view text) { return json::from_json<std::vector<Peer>>(text); }

PeerStore load_peers(const std::filesystem::path& path) {
    PeerStore store;
    store.path = path;
    FileRead file = read_whole_file(path);
    if (file.error != 0) {
        // A missing file is an ordinary first start, so nothing is marked to be set aside.
        if (file.error != ENOENT) {
            store.set_aside_before_save = true;
            store.unusable_because = os_error_text(file.error);
        }
        return store;
    }
    auto peers = peers_from_json(file.bytes);
    if (!peers) {
        store.set_aside_before_save = true;
        store.unusable_because = peers.error();
        return store;
    }
    store.peers = std::move(peers).value();
    return store;
}

Result<void> save_peers(PeerStore& store) {
    auto report = [&](std::string error) {
        remote_log("remote: cannot save " + store.path.string() + ": " + error);
        return fail(std::move(error));
    };
    const auto folder = store.path.parent_path();
    if (!folder.empty()) {
        if (auto made = create_private_folders(folder); !made) return report(made.error());
    }
    // If moving aside fails, saving goes on only when nothing is at the path; symlink_status makes
    // a dangling link count as present.
    if (store.set_aside_before_save) {
        std::error_code ec;
        if (!move_aside(store.path, store.unusable_because) && std::filesystem::symlink_status(store.path, ec).type() !=
                                                                    std::filesystem::file_type::not_found) {
            return report("the unusable file could not be moved aside");
        }
        // Cleared only after the old file is gone, so a failed save tries the move again next
        // time.
        store.set_aside_before_save = false;
    }
    auto temp = store.path;
    // For example, remote-phones.json gives remote-phones.tmp.
    temp.replace_extension(".tmp");
    if (auto written = replace_file(store.path, temp, peers_to_json(store.peers), FileAccess::private_); !written) {
        return report(written.error());
    }
    return {};
}

Result<void> upsert_peer(PeerStore& store, Peer peer) {
    // Erasing before appending leaves one record per key and moves a re-paired phone to the end.
    std::erase_if(store.peers, [&](const Peer& p) { return p.key == peer.key; });
    store.peers.push_back(std::move(peer));
    return save_peers(store);
}

bool remove_peer_unlocked(PeerStore& store, std::string_view key) {
    // Saves even when nothing was removed.
    const std::size_t removed = std::erase_if(store.peers, [&](const Peer& p) { return p.key == key; });
    (void)save_peers(store);  // a failure is printed; the removal stands in memory
    return removed > 0;
}

bool remove_peer(Locked<PeerStore>& store, std::string_view key) {
    auto guard = store.lock();
    return remove_peer_unlocked(*guard, key);
}

}  // namespace qf::remote

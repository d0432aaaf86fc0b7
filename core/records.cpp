#include "core/records.hpp"

namespace qf {

void write_json(json::Writer& w, const FileRow& r) {
    w.begin_object()
        .field("index", r.index)
        .field("path", r.path)
        .field("size", r.size)
        .field("progress", r.progress)
        .field("wanted", r.wanted)
        .end_object();
}

void write_json(json::Writer& w, const TrackerRow& r) {
    w.begin_object()
        .field("url", r.url)
        .field("status", r.status)
        .field("peers", r.peers)
        .field("seeders", r.seeders)
        .field("leechers", r.leechers)
        .end_object();
}

void write_json(json::Writer& w, const PeerRow& r) {
    w.begin_object()
        .field("addr", r.addr)
        .field("client", r.client)
        .field("flags", r.flags)
        .field("progress", r.progress)
        .field("dl_speed", r.dl_speed)
        .field("ul_speed", r.ul_speed)
        .field("downloaded", r.downloaded)
        .field("uploaded", r.uploaded)
        .end_object();
}

void write_json(json::Writer& w, const StateSummary& r) {
    w.begin_object()
        .field("torrents", r.torrents)
        .field("dl_speed", r.dl_speed)
        .field("ul_speed", r.ul_speed)
        .field("dl_limit", r.dl_limit)
        .field("ul_limit", r.ul_limit)
        .field("alt_enabled", r.alt_enabled)
        .field("listen_port", r.listen_port)
        .field("dht_nodes", r.dht_nodes)
        .field("revision", r.revision)
        .end_object();
}

void write_json(json::Writer& w, const SourceInfo& r) {
    w.begin_object()
        .field("name", r.name)
        .field("info_hash", r.info_hash)
        .field("size", r.size)
        .field("files", r.files)
        .field("is_magnet", r.is_magnet)
        .field("trackers", r.trackers)
        .field("duplicate", r.duplicate)
        .end_object();
}

void write_json(json::Writer& w, const PhoneRow& r) {
    w.begin_object().field("key", r.key).field("name", r.name).end_object();
}

void write_json(json::Writer& w, const RemoteStatus& r) {
    w.begin_object()
        .field("enabled", r.enabled)
        .field("connected", r.connected)
        .field("pc_name", r.pc_name)
        .field("phones", r.phones)
        .field("error", r.error)
        .end_object();
}

void write_json(json::Writer& w, const PairingOffer& r) {
    w.begin_object().field("link", r.link).field("svg", r.svg).end_object();
}

Result<void> read_json(json::Source& in, AddRequest& r) {
    return json::read_record(in, {"struct AddRequest"},
                             {{"source", r.source},
                              {"save_path", r.save_path},
                              {"skip_files", r.skip_files},
                              {"paused", r.paused},
                              {"category", r.category}});
}

}  // namespace qf

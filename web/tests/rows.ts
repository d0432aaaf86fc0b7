import type { TorrentSummary } from "../src/types";

/** A torrent row with every field filled; `fields` override. */
export function row(id: number, fields: Partial<TorrentSummary> = {}): TorrentSummary {
  return {
    id,
    name: `Torrent ${id}`,
    info_hash: String(id).padStart(40, "0"),
    size: 1048576,
    has_metadata: true,
    progress: 0.5,
    status: "downloading",
    error: null,
    complete: false,
    seeds: 1,
    peers: 2,
    swarm_seeds: null,
    swarm_peers: null,
    dl_speed: 0,
    ul_speed: 0,
    eta: null,
    ratio: 0,
    downloaded: 0,
    uploaded: 0,
    category: "",
    added_on: 1_700_000_000 + id,
    save_path: "/tmp",
    ...fields,
  };
}

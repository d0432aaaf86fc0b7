import { mockTorrent } from "../dev/mock";
import type { TorrentSummary } from "../src/types";

/** A downloading torrent row with every field filled; `fields` override. */
export function row(id: number, fields: Partial<TorrentSummary> = {}): TorrentSummary {
  return mockTorrent({ id, status: "downloading", size: 1048576, ...fields });
}

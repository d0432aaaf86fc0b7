// Records of the application core, read by their JSON keys. Numbers that the core could not write
// as finite values arrive as null; readers treat such a null as 0 (see `num` in format.ts).

export type TorrentStatusWord =
  | "metadata"
  | "checking"
  | "downloading"
  | "queued"
  | "seeding"
  | "paused"
  | "error";

export interface TorrentSummary {
  id: number;
  name: string;
  info_hash: string;
  size: number;
  has_metadata: boolean;
  progress: number;
  status: TorrentStatusWord;
  error: string | null;
  complete: boolean;
  seeds: number;
  peers: number;
  swarm_seeds: number | null;
  swarm_peers: number | null;
  dl_speed: number;
  ul_speed: number;
  eta: number | null;
  ratio: number;
  downloaded: number;
  uploaded: number;
  category: string;
  added_on: number;
  save_path: string;
}

export interface StateSummary {
  torrents: TorrentSummary[];
  dl_speed: number;
  ul_speed: number;
  dl_limit: number;
  ul_limit: number;
  alt_enabled: boolean;
  listen_port: number | null;
  dht_nodes: number;
  /** Names the answer; absent from answers that do not take `since` (the mock's). */
  revision?: number;
}

export interface TrackerRow {
  url: string;
  status: string;
  peers: number;
  seeders: number | null;
  leechers: number | null;
}

export interface PeerRow {
  addr: string;
  client: string;
  flags: string;
  progress: number;
  dl_speed: number;
  ul_speed: number;
  downloaded: number;
  uploaded: number;
}

export interface FileRow {
  index: number;
  path: string;
  size: number;
  progress: number;
  wanted: boolean;
}

export interface TorrentDetails {
  id: number;
  name: string;
  info_hash: string;
  save_path: string;
  size: number;
  pieces: number;
  piece_size: number;
  have_pieces: number;
  downloaded: number;
  uploaded: number;
  wasted: number;
  ratio: number;
  connections: number;
  hash_failures: number;
  added_on: number;
  completed_on: number | null;
  last_peer_error: string | null;
  magnet: string;
  trackers: TrackerRow[];
  peers: PeerRow[];
  files: FileRow[];
}

export interface SourceInfo {
  name: string;
  info_hash: string;
  size: number | null;
  files: FileRow[];
  is_magnet: boolean;
  trackers: number;
  duplicate: boolean;
  /** Listed already without its metadata: adding gives that torrent the metadata, and it keeps its
   * own save folder, category and state (and its file choices, when it has them). */
  listed_without_metadata: boolean;
  /** That torrent keeps file choices of its own, given as the files' `wanted`: adding leaves them. */
  keeps_file_choices: boolean;
}

export interface AddRequest {
  source: string;
  save_path: string;
  skip_files: number[];
  paused: boolean;
  category: string;
}

export interface Settings {
  download_dir: string;
  dl_limit: number;
  ul_limit: number;
  alt_dl_limit: number;
  alt_ul_limit: number;
  alt_enabled: boolean;
  listen_port: number;
  max_connections: number;
  ratio_limit: number;
  max_active_downloads: number;
  notify_on_complete: boolean;
  close_to_tray: boolean;
  start_paused: boolean;
  remote_enabled: boolean;
  remote_ask: boolean;
  remote_roots: string[];
  remote_relay: string;
}

/** Sets one field of a settings form. */
export type SetField = <K extends keyof Settings>(key: K, value: Settings[K]) => void;

export interface PhoneRow {
  key: string;
  name: string;
}

export interface RemoteStatus {
  enabled: boolean;
  connected: boolean;
  pc_name: string;
  phones: PhoneRow[];
  error: string | null;
}

export interface PairingOffer {
  link: string;
  svg: string;
}

/** One sample of the speed history that the main view keeps for the details pane's chart. */
export interface SpeedSample {
  t: number;
  dl: number;
  ul: number;
}

/** One source waiting for the add dialog; `seq` tells apart two entries with the same text. */
export interface QueuedSource {
  seq: number;
  text: string;
}

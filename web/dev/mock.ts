// An in-memory application core behind a bridge object of the shell's shape, for `--mode mock`
// builds (the dev server with `--mode mock`, the browser tests) and the unit tests. Tests drive it
// through `window.__qfMock`: events, drags, dialog answers, failed, delayed or held replies.
import type { BridgeObject } from "../src/bridge";
import type {
  AddRequest,
  FileRow,
  PairingOffer,
  PeerRow,
  RemoteStatus,
  Settings,
  SourceInfo,
  StateSummary,
  TorrentDetails,
  TorrentSummary,
  TrackerRow,
} from "../src/types";

export const COMMANDS = [
  "add_torrent",
  "get_details",
  "get_settings",
  "get_state",
  "inspect_source",
  "open_location",
  "pause",
  "remove",
  "remote_pair_start",
  "remote_pair_stop",
  "remote_status",
  "remote_unpair",
  "resume",
  "save_settings",
  "set_alt_speed",
  "set_category",
  "set_file_wanted",
  "take_pending_sources",
] as const;
export type CommandName = (typeof COMMANDS)[number];

/** A .torrent file that the mock's "disk" holds: `inspect_source` and `add_torrent` read it. */
export interface MockTorrentFile {
  name: string;
  info_hash: string;
  files: { path: string; size: number }[];
  trackers: number;
  /** When set, the file is not a valid torrent and this is the parser's text. */
  invalid?: string;
}

export interface MockTorrent extends TorrentSummary {
  files: FileRow[];
  peer_rows: PeerRow[];
  tracker_rows: TrackerRow[];
  magnet: string;
  completed_on: number | null;
  /** While it waits for its metadata: the file choices it keeps for when it comes (one per file). */
  kept_wanted?: boolean[];
}

export interface MockState {
  torrents: MockTorrent[];
  settings: Settings;
  pending: string[];
  files: Record<string, MockTorrentFile>;
  remote: RemoteStatus;
  listen_port: number | null;
  next_id: number;
  /** Paths that `remove` with deleteFiles reports as not deletable. */
  undeletable: string[];
  opened: number[];
}

export interface MockCall {
  name: string;
  args: Record<string, unknown>;
}

type Reply = { ok: boolean; json: string };
type Rule =
  | { kind: "fail"; error: unknown; times: number }
  | { kind: "delay"; ms: number }
  | { kind: "hold" };

export const DEFAULT_SETTINGS: Settings = {
  download_dir: "/home/user/Downloads",
  dl_limit: 0,
  ul_limit: 0,
  alt_dl_limit: 512,
  alt_ul_limit: 64,
  alt_enabled: false,
  listen_port: 6881,
  max_connections: 40,
  ratio_limit: 0,
  max_active_downloads: 0,
  notify_on_complete: true,
  close_to_tray: true,
  start_paused: false,
  remote_enabled: false,
  remote_ask: false,
  remote_roots: [],
  remote_relay: "wss://relay.invalid/quillfern-relay",
};

// A get_state with `wait`, as the program answers it: a look at the state every STATE_CHECK_MS,
// the first change, or null after STATE_WAIT_CHECKS looks.
export const STATE_CHECK_MS = 1000;
export const STATE_WAIT_CHECKS = 25;

const hex = (n: number) => (n >>> 0).toString(16).padStart(8, "0");
export function fakeHash(seed: number): string {
  let out = "";
  let x = seed * 2654435761 + 1;
  for (let i = 0; i < 5; i++) {
    x = Math.imul(x ^ (x >>> 15), 2246822519) + i;
    out += hex(x);
  }
  return out;
}

/** The listed torrent's own file choices for `file`: those it has, or those it keeps for its metadata. */
function keptChoices(listed: MockTorrent | undefined, file: MockTorrentFile): boolean[] | null {
  const kept = listed?.has_metadata ? listed.files.map((f) => f.wanted) : listed?.kept_wanted;
  return kept !== undefined && kept.length === file.files.length ? kept : null;
}

/** A torrent row with every field filled; `fields` override. */
export function mockTorrent(fields: Partial<MockTorrent> & { id: number }): MockTorrent {
  const info_hash = fields.info_hash ?? fakeHash(fields.id);
  const name = fields.name ?? `Torrent ${fields.id}`;
  const size = fields.size ?? 734_003_200;
  return {
    name,
    info_hash,
    size,
    has_metadata: true,
    progress: 0,
    status: "paused",
    error: null,
    complete: false,
    seeds: 0,
    peers: 0,
    swarm_seeds: null,
    swarm_peers: null,
    dl_speed: 0,
    ul_speed: 0,
    eta: null,
    ratio: 0,
    downloaded: 0,
    uploaded: 0,
    category: "",
    added_on: 1_765_000_000 + fields.id * 3600,
    save_path: "/home/user/Downloads",
    files: [{ index: 0, path: `${name}.bin`, size, progress: 0, wanted: true }],
    peer_rows: [],
    tracker_rows: [
      { url: "udp://tracker.example.org:6969/announce", status: "working", peers: 50, seeders: 12, leechers: 3 },
    ],
    magnet: `magnet:?xt=urn:btih:${info_hash}`,
    completed_on: null,
    ...fields,
  };
}

function demoTorrents(): MockTorrent[] {
  const now = Math.floor(Date.now() / 1000);
  const distro = [
    { path: "debian-12.5.0-amd64-DVD-1.iso", size: 3_994_091_520 },
    { path: "SHA256SUMS", size: 1_230 },
    { path: "SHA256SUMS.sign", size: 833 },
  ];
  return [
    mockTorrent({
      id: 1, name: "debian-12.5.0-amd64-DVD-1", size: 3_994_093_583, progress: 0.6421, status: "downloading",
      seeds: 14, peers: 6, swarm_seeds: 318, swarm_peers: 41, dl_speed: 6_815_744, ul_speed: 412_000,
      eta: 215, ratio: 0.08, downloaded: 2_564_000_000, uploaded: 205_000_000, category: "Linux",
      added_on: now - 3600 * 5,
      files: distro.map((f, index) => ({ index, ...f, progress: index === 0 ? 0.64 : 1, wanted: true })),
      peer_rows: [
        { addr: "198.51.100.23:51413", client: "Transmission 4.0.5", flags: "DUO", progress: 1, dl_speed: 2_400_000, ul_speed: 0, downloaded: 880_000_000, uploaded: 0 },
        { addr: "203.0.113.9:6881", client: "Quillfern 1.4.1", flags: "DUuO", progress: 0.72, dl_speed: 1_100_000, ul_speed: 250_000, downloaded: 301_000_000, uploaded: 90_000_000 },
        { addr: "[2001:db8::17]:40000", client: "libtorrent 2.0.9", flags: "dU", progress: 0.31, dl_speed: 640_000, ul_speed: 162_000, downloaded: 120_000_000, uploaded: 115_000_000 },
      ],
    }),
    mockTorrent({
      id: 2, name: "Big Buck Bunny (1080p)", size: 928_670_754, progress: 1, status: "seeding", complete: true,
      seeds: 0, peers: 3, swarm_seeds: 1204, swarm_peers: 87, ul_speed: 1_258_291, ratio: 2.41,
      downloaded: 928_670_754, uploaded: 2_238_096_517, category: "Video", added_on: now - 86_400 * 3,
      completed_on: now - 86_400 * 3 + 1200,
    }),
    mockTorrent({
      id: 3, name: "archlinux-2026.12.01-x86_64.iso", size: 1_234_567_168, progress: 1, status: "paused",
      complete: true, ratio: 1.02, downloaded: 1_234_567_168, uploaded: 1_259_258_511, category: "Linux",
      added_on: now - 86_400 * 9,
    }),
    mockTorrent({
      id: 4, name: "Sintel.2010.4K.mkv", has_metadata: false, size: 0, status: "metadata",
      peers: 2, dl_speed: 0, category: "Video", added_on: now - 600,
      files: [],
    }),
    mockTorrent({
      id: 5, name: "LibreOffice_25.8_Linux_x86-64_deb.tar.gz", size: 231_211_008, progress: 0.183,
      status: "error", error: "No space left on device (os error 28)", category: "",
      added_on: now - 86_400,
    }),
    mockTorrent({
      id: 6, name: "Project Gutenberg — Complete Shakespeare (EPUB)", size: 12_884_901, progress: 0.42,
      status: "queued", category: "Books", added_on: now - 7200,
    }),
    mockTorrent({
      id: 7, name: "ubuntu-24.04.1-desktop-amd64.iso", size: 6_203_355_136, progress: 0.0312,
      status: "downloading", seeds: 31, peers: 12, swarm_seeds: 2210, swarm_peers: 160,
      dl_speed: 11_534_336, ul_speed: 98_304, eta: 520, ratio: 0.01, category: "Linux",
      added_on: now - 90,
    }),
    mockTorrent({
      id: 8, name: "Creative Commons sample pack", size: 52_428_800, progress: 0.97, status: "checking",
      category: "", added_on: now - 30,
    }),
  ];
}

export function initialState(demo = false): MockState {
  return {
    torrents: demo ? demoTorrents() : [],
    settings: { ...DEFAULT_SETTINGS, remote_roots: [] },
    pending: [],
    files: demo
      ? {
          "/home/user/Downloads/fedora-41.torrent": {
            name: "Fedora-Workstation-Live-x86_64-41",
            info_hash: fakeHash(41),
            files: [
              { path: "Fedora-Workstation-Live-x86_64-41-1.4.iso", size: 2_295_853_056 },
              { path: "Fedora-Workstation-41-1.4-x86_64-CHECKSUM", size: 1_082 },
            ],
            trackers: 2,
          },
        }
      : {},
    remote: { enabled: false, connected: false, pc_name: "PC", phones: [], error: null },
    listen_port: 6881,
    next_id: demo ? 9 : 1,
    undeletable: [],
    opened: [],
  };
}

class CommandError {
  constructor(readonly text: string) {}
}

function need<T>(args: Record<string, unknown>, command: string, key: string, test: (v: unknown) => boolean): T {
  if (!(key in args)) throw new CommandError(`invalid arguments for command \`${command}\`: missing key \`${key}\``);
  const value = args[key];
  if (!test(value)) throw new CommandError(`invalid arguments for command \`${command}\`: key \`${key}\`: wrong type`);
  return value as T;
}
const isIds = (v: unknown) => Array.isArray(v) && v.every((x) => Number.isInteger(x) && x >= 0);
const isId = (v: unknown) => Number.isInteger(v) && (v as number) >= 0;
const isBool = (v: unknown) => typeof v === "boolean";
const isText = (v: unknown) => typeof v === "string";

function parseMagnet(link: string): { hash: string; name: string | null; size: number | null; trackers: number } {
  if (!link.startsWith("magnet:?")) throw new CommandError("Invalid magnet URI: missing 'magnet:?' prefix");
  const params = new URLSearchParams(link.slice("magnet:?".length));
  const xt = params.get("xt");
  if (!xt || !xt.startsWith("urn:btih:")) throw new CommandError("Missing xt parameter in magnet link");
  const hash = xt.slice("urn:btih:".length).toLowerCase();
  if (hash.length !== 40) throw new CommandError(`Unsupported info hash length ${hash.length} (expected 32 or 40)`);
  if (!/^[0-9a-f]{40}$/.test(hash)) throw new CommandError("Invalid hex hash: Invalid character");
  const xl = params.get("xl");
  return { hash, name: params.get("dn"), size: xl && /^\d+$/.test(xl) ? Number(xl) : null, trackers: params.getAll("tr").length };
}

function summary(t: MockTorrent): TorrentSummary {
  const { files: _f, peer_rows: _p, tracker_rows: _t, magnet: _m, completed_on: _c, kept_wanted: _k, ...row } = t;
  return row;
}

export class MockCore {
  state: MockState;
  private lastState = "";
  private revision = 0;
  // Revisions are never reused, not even by a core made afresh (reset): a page holding one
  // from the old core must not take the new core's state for it.
  private static revisions = 0;

  constructor(state: MockState) {
    this.state = state;
  }

  private find(id: number): MockTorrent {
    const t = this.state.torrents.find((x) => x.id === id);
    if (!t) throw new CommandError("torrent not found");
    return t;
  }

  private inForce() {
    const s = this.state.settings;
    return s.alt_enabled ? [s.alt_dl_limit, s.alt_ul_limit] : [s.dl_limit, s.ul_limit];
  }

  run(name: string, args: Record<string, unknown>): unknown {
    const st = this.state;
    switch (name as CommandName) {
      case "get_state": {
        const [dl, ul] = this.inForce();
        const result: StateSummary = {
          torrents: st.torrents.map(summary),
          dl_speed: st.torrents.reduce((a, t) => a + (t.dl_speed ?? 0), 0),
          ul_speed: st.torrents.reduce((a, t) => a + (t.ul_speed ?? 0), 0),
          dl_limit: dl,
          ul_limit: ul,
          alt_enabled: st.settings.alt_enabled,
          listen_port: st.listen_port,
          dht_nodes: 0,
        };
        // As the program does: a revision names each new answer, and a caller that holds the
        // answer in force (`since`) gets null.
        const text = JSON.stringify(result);
        if (text !== this.lastState) {
          this.lastState = text;
          this.revision = ++MockCore.revisions;
        }
        if (args.since === this.revision) return null;
        return { ...result, revision: this.revision };
      }
      case "get_details": {
        const t = this.find(need<number>(args, name, "id", isId));
        const piece = 4 * 1024 * 1024;
        const pieces = t.has_metadata ? Math.ceil(t.size / piece) : 0;
        const details: TorrentDetails = {
          id: t.id, name: t.name, info_hash: t.info_hash, save_path: t.save_path,
          size: t.has_metadata ? t.size : 0, pieces, piece_size: t.has_metadata ? piece : 0,
          have_pieces: Math.floor(pieces * (t.progress ?? 0)), downloaded: t.downloaded, uploaded: t.uploaded,
          wasted: 0, ratio: t.ratio, connections: t.peer_rows.length, hash_failures: 0,
          added_on: t.added_on, completed_on: t.completed_on, last_peer_error: null, magnet: t.magnet,
          trackers: t.tracker_rows, peers: [...t.peer_rows].sort((a, b) => b.dl_speed - a.dl_speed),
          files: t.has_metadata ? t.files : [],
        };
        return details;
      }
      case "inspect_source": {
        const source = need<string>(args, name, "source", isText).trim();
        if (source.startsWith("magnet:")) {
          const m = parseMagnet(source);
          const info: SourceInfo = {
            name: m.name ?? m.hash, info_hash: m.hash, size: m.size, files: [], is_magnet: true,
            trackers: m.trackers, duplicate: st.torrents.some((t) => t.info_hash === m.hash),
            listed_without_metadata: false, keeps_file_choices: false,
          };
          return info;
        }
        const file = st.files[source];
        if (!file) throw new CommandError(`Cannot read ${source}: No such file or directory (os error 2)`);
        if (file.invalid) throw new CommandError(`Not a valid torrent: ${file.invalid}`);
        const listed = st.torrents.find((t) => t.info_hash === file.info_hash);
        const waiting = listed?.has_metadata ? undefined : listed;
        const kept = keptChoices(listed, file);
        const info: SourceInfo = {
          name: file.name, info_hash: file.info_hash, size: file.files.reduce((a, f) => a + f.size, 0),
          files: file.files.map((f, index) => ({ index, path: f.path, size: f.size, progress: 0, wanted: kept ? kept[index] : true })),
          is_magnet: false, trackers: file.trackers,
          duplicate: listed?.has_metadata === true,
          listed_without_metadata: waiting !== undefined,
          keeps_file_choices: kept !== null,
        };
        return info;
      }
      case "add_torrent": {
        const req = need<AddRequest>(args, name, "req", (v) => typeof v === "object" && v !== null);
        const source = str(req.source).trim();
        const savePath = str(req.save_path).trim();
        if (!savePath) throw new CommandError("Choose a folder to save to.");
        let entry: MockTorrent;
        const id = st.next_id;
        if (source.startsWith("magnet:")) {
          const m = parseMagnet(source);
          entry = mockTorrent({
            id, name: m.name ?? `magnet ${m.hash.slice(0, 8)}`, info_hash: m.hash, has_metadata: false,
            size: m.size ?? 0, status: "metadata", files: [], magnet: source, tracker_rows: [],
          });
        } else {
          const file = st.files[source];
          if (!file) throw new CommandError(`cannot read ${source}: No such file or directory (os error 2)`);
          if (file.invalid) throw new CommandError(`${source} is not a valid torrent: ${file.invalid}`);
          const skip = new Set(Array.isArray(req.skip_files) ? req.skip_files : []);
          // A listed torrent without metadata takes it from the file and keeps the rest.
          const waiting = st.torrents.find((t) => t.info_hash === file.info_hash && !t.has_metadata);
          if (waiting) {
            // Its own choices, when it keeps them, stand; else those sent.
            const kept = keptChoices(waiting, file);
            waiting.has_metadata = true;
            waiting.name = file.name;
            waiting.size = file.files.reduce((a, f) => a + f.size, 0);
            waiting.files = file.files.map((f, index) => ({
              index, path: f.path, size: f.size, progress: 0, wanted: kept ? kept[index] : !skip.has(index),
            }));
            delete waiting.kept_wanted;
            return waiting.id;
          }
          entry = mockTorrent({
            id, name: file.name, info_hash: file.info_hash, size: file.files.reduce((a, f) => a + f.size, 0),
            status: "downloading",
            files: file.files.map((f, index) => ({ index, path: f.path, size: f.size, progress: 0, wanted: !skip.has(index) })),
          });
        }
        if (st.torrents.some((t) => t.info_hash === entry.info_hash)) throw new CommandError("This torrent is already in the list.");
        entry.save_path = savePath;
        entry.category = str(req.category).trim();
        entry.added_on = Math.floor(Date.now() / 1000);
        if (req.paused === true) entry.status = "paused";
        st.next_id += 1;
        st.torrents.push(entry);
        return id;
      }
      case "pause": {
        const ids = new Set(need<number[]>(args, name, "ids", isIds));
        for (const t of st.torrents) {
          if (!ids.has(t.id)) continue;
          if (t.status !== "error") t.status = "paused";
          t.dl_speed = 0;
          t.ul_speed = 0;
          t.eta = null;
          t.seeds = 0;
          t.peers = 0;
        }
        return null;
      }
      case "resume": {
        const ids = new Set(need<number[]>(args, name, "ids", isIds));
        for (const t of st.torrents) {
          if (!ids.has(t.id) || t.status === "error") continue;
          if (t.status === "paused" || t.status === "queued")
            t.status = !t.has_metadata ? "metadata" : t.complete ? "seeding" : "downloading";
        }
        return null;
      }
      case "remove": {
        const ids = new Set(need<number[]>(args, name, "ids", isIds));
        const deleteFiles = need<boolean>(args, name, "deleteFiles", isBool);
        const gone = st.torrents.filter((t) => ids.has(t.id));
        st.torrents = st.torrents.filter((t) => !ids.has(t.id));
        if (deleteFiles) {
          const failed = gone
            .map((t) => `${t.save_path}/${t.name}`)
            .filter((p) => st.undeletable.includes(p))
            .map((p) => `${p}: Permission denied (os error 13)`);
          if (failed.length) throw new CommandError(`Some files could not be deleted: ${failed.join("; ")}`);
        }
        return null;
      }
      case "set_category": {
        const ids = new Set(need<number[]>(args, name, "ids", isIds));
        const category = need<string>(args, name, "category", isText).trim();
        for (const t of st.torrents) if (ids.has(t.id)) t.category = category;
        return null;
      }
      case "set_file_wanted": {
        const id = need<number>(args, name, "id", isId);
        const indexes = new Set(need<number[]>(args, name, "indexes", isIds));
        const wanted = need<boolean>(args, name, "wanted", isBool);
        const t = st.torrents.find((x) => x.id === id);
        if (t) for (const f of t.files) if (indexes.has(f.index)) f.wanted = wanted;
        return null;
      }
      case "open_location": {
        const t = this.find(need<number>(args, name, "id", isId));
        st.opened.push(t.id);
        return null;
      }
      case "take_pending_sources": {
        const out = st.pending;
        st.pending = [];
        return out;
      }
      case "get_settings":
        return { ...st.settings };
      case "save_settings": {
        const given = need<Partial<Settings>>(args, name, "settings", (v) => typeof v === "object" && v !== null);
        const next = { ...DEFAULT_SETTINGS, ...given } as Settings;
        if (!str(next.download_dir).trim()) throw new CommandError("Download folder cannot be empty.");
        if (!(next.ratio_limit >= 0 && next.ratio_limit <= 1000)) throw new CommandError("Ratio limit must be between 0 and 1000.");
        st.settings = next;
        st.remote = { ...st.remote, enabled: next.remote_enabled, connected: next.remote_enabled, error: null };
        return null;
      }
      case "set_alt_speed": {
        st.settings = { ...st.settings, alt_enabled: need<boolean>(args, name, "enabled", isBool) };
        return null;
      }
      case "remote_status":
        return { ...st.remote, phones: [...st.remote.phones] };
      case "remote_pair_start": {
        if (!st.remote.enabled) throw new CommandError("Turn on remote downloads and save first.");
        const link = `quillfern://pair?relay=${encodeURIComponent(st.settings.remote_relay)}&key=${fakeHash(7)}${fakeHash(8)}&code=X7K2M9`;
        const offer: PairingOffer = {
          link,
          svg: '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 29 29"><rect width="29" height="29" fill="#fff"/><path d="M1 1h7v7H1zM21 1h7v7h-7zM1 21h7v7H1z" fill="#000"/></svg>',
        };
        return offer;
      }
      case "remote_pair_stop":
        return null;
      case "remote_unpair": {
        const key = need<string>(args, name, "key", isText);
        st.remote = { ...st.remote, phones: st.remote.phones.filter((p) => p.key !== key) };
        return null;
      }
      default:
        throw new CommandError(`command \`${name}\` not found`);
    }
  }

  /** One second of made-up progress, for the dev server. */
  tick() {
    for (const t of this.state.torrents) {
      if (t.status === "downloading" && t.has_metadata && t.size > 0) {
        const wobble = 0.85 + Math.random() * 0.3;
        t.dl_speed = Math.max(1, Math.round((t.dl_speed || 2_000_000) * wobble));
        t.ul_speed = Math.round((t.ul_speed || 50_000) * wobble);
        const left = t.size * (1 - t.progress);
        const step = Math.min(left, t.dl_speed);
        t.progress = Math.min(1, t.progress + step / t.size);
        t.downloaded += step;
        t.eta = t.progress >= 1 ? null : Math.round((t.size * (1 - t.progress)) / t.dl_speed);
        if (t.progress >= 1) {
          t.status = "seeding";
          t.complete = true;
          t.dl_speed = 0;
          t.completed_on = Math.floor(Date.now() / 1000);
        }
      } else if (t.status === "seeding") {
        t.ul_speed = Math.round((t.ul_speed || 300_000) * (0.8 + Math.random() * 0.4));
        t.uploaded += t.ul_speed;
        t.ratio = t.downloaded > 0 ? t.uploaded / t.downloaded : 0;
      }
    }
  }
}

function str(v: unknown): string {
  return typeof v === "string" ? v : "";
}

/** What tests reach through `window.__qfMock`. */
export interface MockControl {
  core: MockCore;
  readonly calls: MockCall[];
  readonly dialogCalls: unknown[];
  /** Starts over with a fresh state; `demo` fills the list with sample torrents. */
  reset(state?: Partial<MockState> & { demo?: boolean }): void;
  /** The next `times` calls of `command` fail with `error` (the value the page receives). */
  failNext(command: string, error: unknown, times?: number): void;
  /** Every reply of `command` is sent `ms` later (0 removes the delay). */
  delay(command: string, ms: number): void;
  /** Replies of `command` are held until `release`. */
  hold(command: string): void;
  /** Sends the held replies of `command` (in the order asked for) and stops holding. */
  release(command: string, order?: "fifo" | "lifo"): number;
  /** Sends an application event with a JSON payload. */
  emit(event: string, payload: unknown): void;
  /** A drag notification as the shell sends it. */
  drag(kind: "enter" | "over" | "drop" | "leave", paths?: string[], position?: { x: number; y: number }): void;
  /** Answers for the next open dialogs, in order; an `{error}` entry fails the dialog. */
  answerDialog(...answers: unknown[]): void;
  /** Runs the made-up progress once a second (the dev server does). */
  live(on: boolean): void;
  /** Calls made so far, by command name. */
  callsOf(command: string): Record<string, unknown>[];
}

export function createMock(demo = false): { object: BridgeObject; control: MockControl } {
  const replyHandlers: ((id: number, ok: boolean, json: string) => void)[] = [];
  const eventHandlers: ((name: string, payload: string) => void)[] = [];
  const rules = new Map<string, Rule[]>();
  const held = new Map<string, (() => void)[]>();
  const dialogAnswers: unknown[] = [];
  const calls: MockCall[] = [];
  const dialogCalls: unknown[] = [];
  let timer: ReturnType<typeof setInterval> | null = null;

  const sendReply = (id: number, reply: Reply) => {
    for (const h of replyHandlers) h(id, reply.ok, reply.json);
  };
  const dispatch = (key: string, id: number, reply: Reply) => {
    const list = rules.get(key) ?? [];
    if (list.some((r) => r.kind === "hold")) {
      const queue = held.get(key) ?? [];
      queue.push(() => sendReply(id, reply));
      held.set(key, queue);
      return;
    }
    const delay = list.find((r): r is Extract<Rule, { kind: "delay" }> => r.kind === "delay");
    if (delay && delay.ms > 0) setTimeout(() => sendReply(id, reply), delay.ms);
    else void Promise.resolve().then(() => sendReply(id, reply));
  };
  const takeFailure = (key: string): Reply | null => {
    const list = rules.get(key) ?? [];
    const fail = list.find((r): r is Extract<Rule, { kind: "fail" }> => r.kind === "fail");
    if (!fail) return null;
    fail.times -= 1;
    if (fail.times <= 0) rules.set(key, list.filter((r) => r !== fail));
    return { ok: false, json: JSON.stringify(fail.error) ?? "null" };
  };

  const control: MockControl = {
    core: new MockCore(initialState(demo)),
    calls,
    dialogCalls,
    reset(state = {}) {
      const { demo: withDemo, ...rest } = state;
      control.core = new MockCore({ ...initialState(withDemo ?? false), ...rest });
      rules.clear();
      held.clear();
      dialogAnswers.length = 0;
      calls.length = 0;
      dialogCalls.length = 0;
    },
    failNext(command, error, times = 1) {
      rules.set(command, [...(rules.get(command) ?? []), { kind: "fail", error, times }]);
    },
    delay(command, ms) {
      const others = (rules.get(command) ?? []).filter((r) => r.kind !== "delay");
      rules.set(command, ms > 0 ? [...others, { kind: "delay", ms }] : others);
    },
    hold(command) {
      rules.set(command, [...(rules.get(command) ?? []).filter((r) => r.kind !== "hold"), { kind: "hold" }]);
    },
    release(command, order = "fifo") {
      rules.set(command, (rules.get(command) ?? []).filter((r) => r.kind !== "hold"));
      const queue = held.get(command) ?? [];
      held.delete(command);
      (order === "lifo" ? [...queue].reverse() : queue).forEach((send) => send());
      return queue.length;
    },
    emit(event, payload) {
      const json = JSON.stringify(payload) ?? "null";
      for (const h of eventHandlers) h(event, json);
    },
    drag(kind, paths = [], position = { x: 100, y: 100 }) {
      const payload =
        kind === "enter" || kind === "drop" ? { paths, position } : kind === "over" ? { position } : null;
      control.emit(`drag-${kind}`, payload);
    },
    answerDialog(...answers) {
      dialogAnswers.push(...answers);
    },
    live(on) {
      if (timer) clearInterval(timer);
      timer = on ? setInterval(() => control.core.tick(), 1000) : null;
    },
    callsOf(command) {
      return calls.filter((c) => c.name === command).map((c) => c.args);
    },
  };

  const object: BridgeObject = {
    call(id, name, argsJson) {
      let args: Record<string, unknown>;
      try {
        args = JSON.parse(argsJson) as Record<string, unknown>;
      } catch {
        args = {};
      }
      calls.push({ name, args });
      const failure = takeFailure(name);
      if (failure) return dispatch(name, id, failure);
      const answer = (): Reply => {
        try {
          return { ok: true, json: JSON.stringify(control.core.run(name, args)) ?? "null" };
        } catch (error) {
          const text = error instanceof CommandError ? error.text : `command \`${name}\` failed: ${String(error)}`;
          return { ok: false, json: JSON.stringify(text) };
        }
      };
      if (name === "get_state" && args.wait === true) {
        // Held as the program holds it: a look each second, the first change or null at the last.
        // A failure set meanwhile (failNext) is that answer's.
        let checks = 0;
        const timer = setInterval(() => {
          const reply = answer();
          if (reply.json === "null" && ++checks < STATE_WAIT_CHECKS) return;
          clearInterval(timer);
          dispatch(name, id, takeFailure(name) ?? reply);
        }, STATE_CHECK_MS);
        return;
      }
      dispatch(name, id, answer());
    },
    openDialog(id, optionsJson) {
      dialogCalls.push(JSON.parse(optionsJson));
      const failure = takeFailure("openDialog");
      if (failure) return dispatch("openDialog", id, failure);
      const answer = dialogAnswers.length ? dialogAnswers.shift() : null;
      const failed = typeof answer === "object" && answer !== null && !Array.isArray(answer) && "error" in answer;
      dispatch("openDialog", id, failed
        ? { ok: false, json: JSON.stringify((answer as { error: unknown }).error) ?? "null" }
        : { ok: true, json: JSON.stringify(answer ?? null) });
    },
    ready() {},
    reply: { connect: (h) => void replyHandlers.push(h) },
    event: { connect: (h) => void eventHandlers.push(h) },
  };
  return { object, control };
}

declare global {
  interface Window {
    __qfMock?: MockControl;
  }
}

/** Puts the mock in place of the shell's object. The dev server gets sample torrents. */
export function installMock(): MockControl {
  const params = new URLSearchParams(window.location.search);
  const demo = !params.has("empty");
  const { object, control } = createMock(demo);
  if (demo) {
    control.core.state.pending = params.has("pending") ? ["/home/user/Downloads/fedora-41.torrent"] : [];
    control.live(!params.has("still"));
  }
  window.__qfBridgeObject = object;
  window.__qfMock = control;
  return control;
}

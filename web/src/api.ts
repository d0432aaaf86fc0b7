import { invoke, invokeText } from "./bridge";
import type {
  AddRequest,
  PairingOffer,
  RemoteStatus,
  Settings,
  SourceInfo,
  TorrentDetails,
} from "./types";

// One operation per command of the application core, with the argument keys the command layer
// reads. No retries, time-outs, caching or batching: callers decide what a failure means.
export const api = {
  /**
   * The answer's JSON text: the poll parses it only when it differs from the last (snapshot.ts).
   * With `since`, the revision of the state in hand, an unchanged state is answered `null`. With
   * `wait`, the program holds the answer until the state changes, looking once a second (so never
   * sooner than a second), and answers `null` if it has not after about 25 s.
   */
  state: (since?: number, wait = false) =>
    invokeText("get_state", { ...(since === undefined ? {} : { since }), ...(wait ? { wait } : {}) }),
  details: (id: number) => invoke<TorrentDetails>("get_details", { id }),
  inspect: (source: string) => invoke<SourceInfo>("inspect_source", { source }),
  add: (req: AddRequest) => invoke<number>("add_torrent", { req }),
  pause: (ids: number[]) => invoke<null>("pause", { ids }),
  resume: (ids: number[]) => invoke<null>("resume", { ids }),
  remove: (ids: number[], deleteFiles: boolean) => invoke<null>("remove", { ids, deleteFiles }),
  setFileWanted: (id: number, indexes: number[], wanted: boolean) =>
    invoke<null>("set_file_wanted", { id, indexes, wanted }),
  setCategory: (ids: number[], category: string) => invoke<null>("set_category", { ids, category }),
  openLocation: (id: number) => invoke<null>("open_location", { id }),
  settings: () => invoke<Settings>("get_settings"),
  saveSettings: (settings: Settings) => invoke<null>("save_settings", { settings }),
  setAltSpeed: (enabled: boolean) => invoke<null>("set_alt_speed", { enabled }),
  takePending: () => invoke<string[]>("take_pending_sources"),
  remoteStatus: () => invoke<RemoteStatus>("remote_status"),
  remotePairStart: () => invoke<PairingOffer>("remote_pair_start"),
  remotePairStop: () => invoke<null>("remote_pair_stop"),
  remoteUnpair: (key: string) => invoke<null>("remote_unpair", { key }),
};

export type Api = typeof api;

/**
 * The text shown for a failed call: a text as it is, an error object's message, anything else as
 * its JSON text. Values JSON cannot write (undefined, cyclic records, BigInt) give their string
 * form rather than nothing or a throw.
 */
export function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  try {
    const json = JSON.stringify(error);
    if (typeof json === "string") return json;
  } catch {
    // cyclic or BigInt: fall through
  }
  try {
    return String(error);
  } catch {
    return Object.prototype.toString.call(error);
  }
}

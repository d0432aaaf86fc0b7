// The program's state as the page holds it: the poll's latest snapshot and its speed samples, kept
// outside React state. Views read what they show through selector hooks, so a poll answered with
// the same state renders nothing, and a change renders only the views whose selection changed.
import { createContext, useContext, useSyncExternalStore } from "react";
import { api, errorText } from "./api";
import { takeFirstState } from "./firstState";
import { num } from "./format";
import { chainWhileVisible } from "./poll";
import { stateReader } from "./snapshot";
import { speedHistory, type SpeedHistory } from "./speedHistory";
import { toast } from "./toast";
import type { StateSummary, TorrentSummary } from "./types";

export const POLL_MS = 1000;
export const HISTORY_LIMIT = 300;

export interface PageStore {
  /** The latest state; null until the first answer. */
  snapshot(): StateSummary | null;
  /** Calls `listener` after each change of the snapshot. */
  subscribe(listener: () => void): () => void;
  /** The speeds of every poll's answer, changed or not. */
  readonly history: SpeedHistory;
  /**
   * Polls while the document is visible: one request at once, then held ones that the program
   * answers on a change. Answers the operation that stops; replies that come later change nothing.
   */
  start(): () => void;
  /** Between a start and its stop. */
  running(): boolean;
  /**
   * Sends a command; a failure shows its text, a success asks for the state at once (and a failure
   * of that shows too). True when the command succeeded. After a stop nothing shows.
   */
  run(command: () => Promise<unknown>): Promise<boolean>;
}

/** `showError` shows a failure's text (the page's toasts; a test passes its own). */
export function createPageStore(showError: (text: string) => void = (text) => toast.error(text)): PageStore {
  const read = stateReader();
  const history = speedHistory(HISTORY_LIMIT);
  const listeners = new Set<() => void>();
  let state: StateSummary | null = null;
  // The poll that is running: each start has its own, so that a stopped one's late answers (under
  // StrictMode's second mount, say) are told apart.
  let current: object | null = null;

  const publish = (next: StateSummary | null) => {
    if (next === state) return;
    state = next;
    for (const listener of Array.from(listeners)) listener();
  };

  const reload = async () => {
    const text = await api.state(read.since());
    if (current === null) return;
    const next = read(text);
    if (next) publish(next);
  };

  return {
    snapshot: () => state,
    subscribe(listener) {
      listeners.add(listener);
      return () => void listeners.delete(listener);
    },
    history,
    start() {
      const poll = {};
      current = poll;
      // The first step of the first start takes the answer asked for as the page's script began.
      const step = (first: boolean) =>
        ((first && state === null ? takeFirstState() : null) ?? api.state(read.since(), !first))
          .then((text) => {
            if (current !== poll) return;
            // null: the same answer as the last one, so the same speeds too.
            const next = read(text) ?? state;
            publish(next);
            history.add({ t: Date.now(), dl: num(next?.dl_speed), ul: num(next?.ul_speed) });
          })
          .catch((error) => {
            if (current === poll) console.error("get_state failed:", errorText(error));
          });
      const stopPolling = chainWhileVisible(step, POLL_MS);
      return () => {
        if (current === poll) current = null;
        stopPolling();
      };
    },
    running: () => current !== null,
    async run(command) {
      try {
        await command();
      } catch (error) {
        if (current !== null) showError(errorText(error));
        return false;
      }
      try {
        await reload();
      } catch (error) {
        if (current !== null) showError(errorText(error));
      }
      return true;
    },
  };
}

const StoreContext = createContext<PageStore | null>(null);
export const PageStoreProvider = StoreContext.Provider;

export function usePageStore(): PageStore {
  const store = useContext(StoreContext);
  if (!store) throw new Error("usePageStore outside a PageStoreProvider");
  return store;
}

/**
 * What `select` picks from the latest snapshot; the caller renders again only when that changes.
 * `select` must answer the same value for the same snapshot: a field or a `derived` selector, not
 * a new object each time.
 */
export function useSnapshot<T>(select: (state: StateSummary | null) => T): T {
  const store = usePageStore();
  return useSyncExternalStore(store.subscribe, () => select(store.snapshot()));
}

const noTorrents: TorrentSummary[] = [];
export const selectTorrents = (state: StateSummary | null): TorrentSummary[] => state?.torrents ?? noTorrents;

/**
 * A selector of something computed from the torrent list, once per list however many views ask.
 * The snapshot keeps the list while no row changed, so a poll that changed other fields computes
 * nothing.
 */
export function derived<T>(compute: (torrents: TorrentSummary[]) => T): (state: StateSummary | null) => T {
  const cache = new WeakMap<TorrentSummary[], { value: T }>();
  return (state) => {
    const torrents = selectTorrents(state);
    let entry = cache.get(torrents);
    if (!entry) {
      entry = { value: compute(torrents) };
      cache.set(torrents, entry);
    }
    return entry.value;
  };
}

// The state poll's answers turned into snapshots. At rest nearly every answer is the same text as
// the one before, and of a changed answer most rows are the same: an unchanged text is not parsed
// at all, and a changed one keeps the previous objects of the rows whose fields are all equal, so
// that the memoised views below see nothing new for them.
import type { StateSummary, TorrentSummary } from "./types";

/** Every field equal (one level deep: the rows hold plain values only). */
export function sameRow(a: TorrentSummary, b: TorrentSummary): boolean {
  if (a === b) return true;
  if (typeof a !== "object" || typeof b !== "object" || a === null || b === null) return false;
  for (const key in a) {
    if (a[key as keyof TorrentSummary] !== b[key as keyof TorrentSummary]) return false;
  }
  for (const key in b) if (!(key in a)) return false;
  return true;
}

/** `next` with the rows of `prev` that did not change, and `prev`'s list when no row did. */
export function reuseRows(prev: StateSummary | null, next: StateSummary): StateSummary {
  if (!prev || typeof next !== "object" || next === null) return next;
  const old = prev.torrents;
  const rows = next.torrents;
  if (!Array.isArray(old) || !Array.isArray(rows)) return next;
  const byId = new Map<unknown, TorrentSummary>();
  for (const t of old) if (typeof t === "object" && t !== null) byId.set(t.id, t);
  let all = rows.length === old.length;
  const kept = rows.map((t, i) => {
    const before = typeof t === "object" && t !== null ? byId.get(t.id) : undefined;
    const row = before !== undefined && sameRow(before, t) ? before : t;
    if (row !== old[i]) all = false;
    return row;
  });
  return { ...next, torrents: all ? old : kept };
}

export interface StateReader {
  /**
   * Null for an answer that says nothing changed (the same text as the last one read, or the
   * program's `null` for the revision asked about), else the parsed snapshot sharing what it can
   * with the last one. Throws on text that is not JSON (and then forgets nothing).
   */
  (text: string): StateSummary | null;
  /** The revision of the last snapshot read, for get_state's `since`; undefined before one. */
  since(): number | undefined;
}

export function stateReader(): StateReader {
  let lastText: string | null = null;
  let last: StateSummary | null = null;
  const read = (text: string) => {
    if (text === lastText || (text === "null" && last !== null)) return null;
    const next = reuseRows(last, JSON.parse(text) as StateSummary);
    lastText = text;
    last = next;
    return next;
  };
  return Object.assign(read, {
    since: () => {
      const revision = last !== null && typeof last === "object" ? last.revision : undefined;
      return typeof revision === "number" ? revision : undefined;
    },
  });
}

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

/**
 * A reader of get_state answers: null for an answer whose text equals the last one read, else
 * the parsed snapshot sharing what it can with the last one. Throws on text that is not JSON
 * (and then forgets nothing).
 */
export function stateReader(): (text: string) => StateSummary | null {
  let lastText: string | null = null;
  let last: StateSummary | null = null;
  return (text) => {
    if (text === lastText) return null;
    const next = reuseRows(last, JSON.parse(text) as StateSummary);
    lastText = text;
    last = next;
    return next;
  };
}

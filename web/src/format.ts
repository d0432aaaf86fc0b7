import type { TorrentStatusWord } from "./types";

/** A number read from the core: null, absent, non-finite or not a number reads as 0. */
export function num(value: unknown): number {
  return typeof value === "number" && Number.isFinite(value) ? value : 0;
}

/** A text read from the core: null or absent reads as empty; anything else as its string form. */
export function str(value: unknown): string {
  if (typeof value === "string") return value;
  if (value === null || value === undefined) return "";
  try {
    return String(value);
  } catch {
    return "";
  }
}

// Absent: null, undefined, NaN, or anything that is not a number at all.
const isAbsent = (value: unknown): value is null | undefined => typeof value !== "number" || Number.isNaN(value);

// Fixed point with `decimals` digits, half-way away from zero. toFixed rounds the exact binary
// value and takes the larger candidate on a tie, and it treats the sign apart, which is exactly
// that rule. Beyond 1e21 it switches to exponent form; no byte count gets there.
function fixed(value: number, decimals: number): string {
  return value.toFixed(decimals);
}

const UNITS = ["B", "KiB", "MiB", "GiB", "TiB"] as const;

export function formatSize(bytes: number | null | undefined): string {
  if (isAbsent(bytes)) return "?";
  let n = bytes;
  let unit = 0;
  while (n >= 1024 && unit < UNITS.length - 1) {
    n /= 1024;
    unit += 1;
  }
  if (unit === 0) return `${n} B`;
  return `${fixed(n, n >= 100 ? 0 : 1)} ${UNITS[unit]}`;
}

export function formatSpeed(rate: number | null | undefined): string {
  if (isAbsent(rate) || !(rate >= 1)) return "0 B/s";
  return `${formatSize(Math.round(rate))}/s`;
}

const ETA_LIMIT = 8_640_000; // 100 days

export function formatEta(seconds: number | null | undefined): string {
  if (isAbsent(seconds) || !(seconds < ETA_LIMIT)) return "∞";
  const s = Math.max(0, Math.floor(seconds));
  if (s >= 86_400) return `${Math.floor(s / 86_400)}d ${Math.floor((s % 86_400) / 3_600)}h`;
  if (s >= 3_600) return `${Math.floor(s / 3_600)}h ${Math.floor((s % 3_600) / 60)}m`;
  if (s >= 60) return `${Math.floor(s / 60)}m ${s % 60}s`;
  return `${s}s`;
}

const pad2 = (n: number) => String(n).padStart(2, "0");

// Local time as year-month-day and 24-hour time: the same in every locale, never ambiguous
// between day and month, and short enough for the list's column in wide fonts (DejaVu Sans).
export function formatDate(unixSeconds: number | null | undefined): string {
  if (isAbsent(unixSeconds) || unixSeconds === 0) return "-";
  const d = new Date(unixSeconds * 1000);
  if (Number.isNaN(d.getTime())) return "-";
  return `${d.getFullYear()}-${pad2(d.getMonth() + 1)}-${pad2(d.getDate())} ${pad2(d.getHours())}:${pad2(d.getMinutes())}`;
}

/** Progress as a percentage clamped to 0..100 (NaN and null read as 0). */
export function percent(value: number | null | undefined): number {
  return Math.min(1, Math.max(0, num(value))) * 100;
}

export function formatPercent(value: number | null | undefined): string {
  return `${fixed(percent(value), 1)}%`;
}

export function formatRatio(value: number | null | undefined): string {
  return fixed(num(value), 2);
}

export const statusLabels: Record<TorrentStatusWord, string> = {
  // "Fetching metadata" does not fit the list's status column in DejaVu Sans.
  metadata: "Fetching info",
  checking: "Checking",
  downloading: "Downloading",
  queued: "Queued",
  seeding: "Seeding",
  paused: "Paused",
  error: "Errored",
};

/** The label of a status word; a word the page does not know shows as itself. */
export function statusLabel(status: unknown): string {
  const word = str(status);
  return Object.prototype.hasOwnProperty.call(statusLabels, word)
    ? statusLabels[word as TorrentStatusWord]
    : word;
}

export type ClassPart = string | false | null | undefined | 0;

export function classNames(...parts: ClassPart[]): string {
  return parts.filter(Boolean).join(" ");
}

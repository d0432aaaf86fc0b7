import { describe, expect, it } from "vitest";
import { reuseRows, stateReader } from "../src/snapshot";
import { speedHistory } from "../src/speedHistory";
import type { StateSummary, TorrentSummary } from "../src/types";
import type { MockTorrent } from "../dev/mock";
import { row as mockRow } from "./rows";

// A row as get_state writes it: plain values only.
function row(id: number, fields: Partial<TorrentSummary> = {}): TorrentSummary {
  const { files, peer_rows, tracker_rows, magnet, completed_on, ...summary } = mockRow(id, fields) as MockTorrent;
  void [files, peer_rows, tracker_rows, magnet, completed_on];
  return summary;
}

const state = (torrents: TorrentSummary[], more: Partial<StateSummary> = {}): StateSummary => ({
  torrents, dl_speed: 0, ul_speed: 0, dl_limit: 0, ul_limit: 0, alt_enabled: false, listen_port: 6881, dht_nodes: 0, ...more,
});
const copy = <T,>(x: T): T => JSON.parse(JSON.stringify(x)) as T;

describe("reuseRows", () => {
  const prev = state([row(1), row(2), row(3)]);
  it.each<[string, (t: TorrentSummary[]) => TorrentSummary[], boolean[], boolean]>([
    // [what, next rows from copies of prev's, which next rows are prev's objects, whether the list is prev's]
    ["equal values", (t) => t, [true, true, true], true],
    ["one field of one row", (t) => (t[1].ul_speed = 5, t), [true, false, true], false],
    ["a field more on a row", (t) => (Object.assign(t[2], { extra: 1 }), t), [true, true, false], false],
    ["a field less on a row", (t) => (delete (t[0] as Partial<TorrentSummary>).eta, t), [false, true, true], false],
    ["the same rows in another order", (t) => [t[2], t[0], t[1]], [true, true, true], false],
    ["a row gone", (t) => [t[0], t[2]], [true, true], false],
    ["a row added", (t) => [...t, row(4)], [true, true, true, false], false],
    ["an id reused by another torrent", (t) => (t[0].name = "other", t), [false, true, true], false],
  ])("%s", (_, change, kept, sameList) => {
    const next = reuseRows(prev, state(change(copy(prev.torrents))));
    const byId = new Map(prev.torrents.map((t) => [t.id, t]));
    expect(next.torrents.map((t) => byId.get(t.id) === t)).toEqual(kept);
    expect(next.torrents === prev.torrents).toBe(sameList);
  });

  it("takes the new figures beside the rows, and survives answers of another shape", () => {
    const next = reuseRows(prev, state(copy(prev.torrents), { dl_speed: 7, listen_port: null }));
    expect(next).toMatchObject({ dl_speed: 7, listen_port: null });
    expect(next.torrents).toBe(prev.torrents);
    for (const odd of [null, 3, "x", { torrents: null }, { torrents: [null, 7, row(1)] }] as unknown as StateSummary[]) {
      expect(() => reuseRows(prev, odd)).not.toThrow();
    }
    expect(reuseRows(prev, { torrents: [null, row(2)] } as unknown as StateSummary).torrents[1]).toBe(prev.torrents[1]);
  });
});

describe("stateReader", () => {
  it("parses a text once: the same text again is null, a changed one shares its unchanged rows", () => {
    const read = stateReader();
    const text = JSON.stringify(state([row(1), row(2)]));
    const first = read(text)!;
    expect(first.torrents.map((t) => t.id)).toEqual([1, 2]);
    expect(read(text)).toBeNull();
    const second = read(JSON.stringify(state([row(1), row(2, { progress: 0.9 })])))!;
    expect(second.torrents[0]).toBe(first.torrents[0]);
    expect(second.torrents[1]).not.toBe(first.torrents[1]);
    // Back to the first text: it differs from the last one read, so it counts as a change.
    expect(read(text)).not.toBeNull();
  });

  it("knows the revision it holds; the program's null for it is no change", () => {
    const read = stateReader();
    expect(read.since()).toBeUndefined();
    read(JSON.stringify({ ...state([row(1)]), revision: 4 }));
    expect(read.since()).toBe(4);
    expect(read("null")).toBeNull();
    expect(read.since()).toBe(4);
    expect(read(JSON.stringify({ ...state([row(1), row(2)]), revision: 5 }))!.torrents).toHaveLength(2);
    expect(read.since()).toBe(5);
    const old = stateReader();
    old(JSON.stringify(state([row(1)])));
    expect(old.since()).toBeUndefined();
  });

  it("a text that is not JSON throws and leaves the last answer as it was", () => {
    const read = stateReader();
    const text = JSON.stringify(state([row(1)]));
    read(text);
    expect(() => read("{not json")).toThrow();
    expect(read(text)).toBeNull();
  });
});

describe("speedHistory", () => {
  const s = (t: number) => ({ t, dl: t, ul: 0 });
  it("keeps the last samples up to its limit, oldest first, and tells subscribers until they leave", () => {
    const h = speedHistory(3);
    const seen: number[] = [];
    const leave = h.subscribe(() => seen.push(h.samples().length));
    const before = h.samples();
    for (const t of [1, 2, 3, 4, 5]) h.add(s(t));
    expect(h.samples()).toEqual([s(3), s(4), s(5)]);
    expect(before).toEqual([]);
    expect(seen).toEqual([1, 2, 3, 3, 3]);
    leave();
    h.add(s(6));
    expect(seen).toHaveLength(5);
    expect(h.samples().map((x) => x.t)).toEqual([4, 5, 6]);
  });
});

describe("speedHistory fills the seconds a held answer spans", () => {
  type Op = ["add" | "carry", number];
  it.each<[string, number, Op[], number[]]>([
    // [what, limit, adds and carries in order, the samples' times after]
    ["answers a second apart: no fill", 10, [["add", 0], ["add", 1000], ["add", 2000]], [0, 1000, 2000]],
    ["a late answer (1.9 s) is no gap", 10, [["add", 0], ["add", 1900]], [0, 1900]],
    ["a 4 s hold: the last sample for the 3 s between", 10, [["add", 0], ["add", 4000]], [0, 1000, 2000, 3000, 4000]],
    ["a hold longer than the history keeps its newest", 3, [["add", 0], ["add", 60_000]], [58_000, 59_000, 60_000]],
    ["a shown chart carries the last sample to now", 10, [["add", 0], ["carry", 2500]], [0, 1000, 2000]],
    ["carried seconds are not filled again", 10, [["add", 0], ["carry", 2000], ["add", 3000]], [0, 1000, 2000, 3000]],
    ["nothing to carry before the first sample", 10, [["carry", 5000], ["add", 6000]], [6000]],
  ])("%s", (_, limit, ops, times) => {
    const h = speedHistory(limit);
    for (const [op, t] of ops) {
      if (op === "add") h.add({ t, dl: t, ul: 0 });
      else h.carry(t);
    }
    expect(h.samples().map((x) => x.t)).toEqual(times);
  });

  it("repeats the speeds of the last sample, and tells subscribers once per change", () => {
    const h = speedHistory(10);
    const seen: number[] = [];
    h.subscribe(() => seen.push(h.samples().length));
    h.add({ t: 0, dl: 5, ul: 6 });
    h.add({ t: 3000, dl: 1, ul: 2 });
    h.carry(3500);
    expect(h.samples()).toEqual([
      { t: 0, dl: 5, ul: 6 },
      { t: 1000, dl: 5, ul: 6 },
      { t: 2000, dl: 5, ul: 6 },
      { t: 3000, dl: 1, ul: 2 },
    ]);
    expect(seen).toEqual([1, 4]);
  });
});

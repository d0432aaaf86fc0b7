import { describe, expect, it } from "vitest";
import { appendSamples, reuseRows, stateReader } from "../src/snapshot";
import type { StateSummary, TorrentSummary } from "../src/types";
import type { MockTorrent } from "../src/mock";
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

  it("a text that is not JSON throws and leaves the last answer as it was", () => {
    const read = stateReader();
    const text = JSON.stringify(state([row(1)]));
    read(text);
    expect(() => read("{not json")).toThrow();
    expect(read(text)).toBeNull();
  });
});

describe("appendSamples", () => {
  const s = (t: number, dl = 0, ul = 0) => ({ t, dl, ul });
  it.each<[string, ReturnType<typeof s>[], number[], number, ReturnType<typeof s>[]]>([
    ["a change right after a change", [s(1, 5, 6)], [], 4, [s(1, 5, 6), s(2, 9, 9)]],
    ["unchanged answers repeat the newest sample at their times", [s(1, 5, 6)], [2, 3], 4, [s(1, 5, 6), s(2, 5, 6), s(3, 5, 6), s(4, 9, 9)]],
    ["the oldest go past the limit", [s(0), s(1, 5, 6)], [2, 3], 3, [s(2, 5, 6), s(3, 5, 6), s(4, 9, 9)]],
    ["no history: nothing to repeat", [], [2, 3], 4, [s(4, 9, 9)]],
  ])("%s", (_, history, unchanged, limit, expected) => {
    const at = expected[expected.length - 1].t;
    expect(appendSamples(history, unchanged, s(at, 9, 9), limit)).toEqual(expected);
  });
});

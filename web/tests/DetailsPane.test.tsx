import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, render, screen } from "@testing-library/react";
import { resetBridgeForTests } from "../src/bridge";
import { createMock, mockTorrent, type MockControl } from "../dev/mock";
import { DetailsPane, peerCells, trackerCells } from "../src/views/DetailsPane";
import { GeneralTab, generalPairs } from "../src/views/GeneralTab";
import { SpeedChart, chartPath, chartPeak } from "../src/views/SpeedChart";
import { toast } from "../src/toast";
import { speedHistory } from "../src/speedHistory";
import { flush, user } from "./settle";
import type { PeerRow, SpeedSample, TorrentDetails, TrackerRow } from "../src/types";

vi.mock("../src/toast", () => ({ toast: { success: vi.fn(), error: vi.fn(), info: vi.fn() } }));

let mock: MockControl;
const noHistory = speedHistory(300);
async function tick(ms = 1000) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
  resetBridgeForTests();
  const created = createMock(false);
  mock = created.control;
  window.__qfBridgeObject = created.object;
  mock.core.state.torrents = [
    mockTorrent({
      id: 1,
      name: "Alpha",
      files: [
        { index: 0, path: "A/x", size: 10, progress: 0, wanted: true },
        { index: 1, path: "A/y", size: 10, progress: 0, wanted: true },
        { index: 2, path: "z", size: 10, progress: 0, wanted: true },
      ],
    }),
    mockTorrent({ id: 2, name: "Beta" }),
  ];
  vi.mocked(toast.success).mockClear();
  vi.mocked(toast.error).mockClear();
});

afterEach(() => {
  vi.useRealTimers();
  delete window.__qfBridgeObject;
});

const detailsCalls = () => mock.callsOf("get_details").map((a) => a.id);
const shownName = () => document.querySelector(".gt-name")?.textContent ?? null;

describe("DetailsPane polling", () => {
  it("nothing selected: no get_details, every tab says so, Speed shows the chart above it", async () => {
    render(<DetailsPane id={null} history={noHistory} />);
    await tick(3000);
    expect(detailsCalls()).toEqual([]);
    for (const tab of ["General", "Trackers", "Peers", "Content"]) {
      await user().click(screen.getByRole("tab", { name: tab }));
      expect(screen.getByRole("tabpanel").textContent).toBe("Select a torrent to see its details.");
    }
    await user().click(screen.getByRole("tab", { name: "Speed" }));
    const panel = screen.getByRole("tabpanel");
    expect(panel.querySelector("svg")).not.toBeNull();
    expect(panel.lastElementChild!.textContent).toBe("Select a torrent to see its details.");
  });

  it("asks at once and every second, on every tab", async () => {
    render(<DetailsPane id={1} history={noHistory} />);
    await flush();
    expect(shownName()).toBe("Alpha");
    await user().click(screen.getByRole("tab", { name: "Speed" }));
    await tick(3000);
    expect(detailsCalls()).toEqual([1, 1, 1, 1]);
  });

  it("switch A→B keeps A until B answers; a late A reply is dropped", async () => {
    const { rerender } = render(<DetailsPane id={1} history={noHistory} />);
    await flush();
    mock.hold("get_details");
    await tick(); // an A poll goes out and is held
    rerender(<DetailsPane id={2} history={noHistory} />);
    await flush();
    expect(shownName()).toBe("Alpha");
    // B's reply first, then A's late one.
    await act(async () => void mock.release("get_details", "lifo"));
    await flush();
    expect(shownName()).toBe("Beta");
    expect(detailsCalls()).toEqual([1, 1, 2]);
  });

  it("a failure clears silently and the next reply brings the figures back", async () => {
    render(<DetailsPane id={1} history={noHistory} />);
    await flush();
    mock.failNext("get_details", "torrent not found");
    await tick();
    expect(shownName()).toBeNull();
    expect(screen.getByRole("tabpanel").textContent).toBe("");
    expect(toast.error).not.toHaveBeenCalled();
    await tick();
    expect(shownName()).toBe("Alpha");
  });

  it("id becoming none clears at once and stops polling", async () => {
    const { rerender } = render(<DetailsPane id={1} history={noHistory} />);
    await flush();
    rerender(<DetailsPane id={null} history={noHistory} />);
    await tick(3000);
    expect(shownName()).toBeNull();
    expect(detailsCalls()).toEqual([1]);
  });
});

describe("Content tab", () => {
  it("unticking a folder sends one set_file_wanted with its files, then shows the reload", async () => {
    render(<DetailsPane id={1} history={noHistory} />);
    await flush();
    await user().click(screen.getByRole("tab", { name: "Content" }));
    await user().click(screen.getByRole("checkbox", { name: "A" }));
    await flush();
    expect(mock.callsOf("set_file_wanted")).toEqual([{ id: 1, indexes: [0, 1], wanted: false }]);
    expect(detailsCalls()).toEqual([1, 1]);
    expect(screen.getByRole("checkbox", { name: "A" })).toHaveAttribute("aria-checked", "false");
    expect(screen.getByRole("checkbox", { name: "A/x" }).closest(".ft-row")).toHaveTextContent("Skip");
  });

  it("the reload after a toggle is dropped when the selection moved on", async () => {
    const { rerender } = render(<DetailsPane id={1} history={noHistory} />);
    await flush();
    await user().click(screen.getByRole("tab", { name: "Content" }));
    mock.hold("get_details");
    await user().click(screen.getByRole("checkbox", { name: "z" }));
    await flush();
    rerender(<DetailsPane id={2} history={noHistory} />);
    await flush();
    // B's first reply, then the reload of A.
    await act(async () => void mock.release("get_details", "lifo"));
    await flush();
    expect(detailsCalls()).toEqual([1, 1, 2]);
    expect(screen.getByRole("checkbox", { name: "Beta.bin" })).toBeInTheDocument();
    expect(screen.queryByRole("checkbox", { name: "z" })).toBeNull();
  });

  it("a failed toggle is an error toast and the tree keeps the last details", async () => {
    mock.failNext("set_file_wanted", "torrent not found");
    render(<DetailsPane id={1} history={noHistory} />);
    await flush();
    await user().click(screen.getByRole("tab", { name: "Content" }));
    await user().click(screen.getByRole("checkbox", { name: "z" }));
    await flush();
    expect(toast.error).toHaveBeenCalledWith("torrent not found");
    expect(screen.getByRole("checkbox", { name: "z" })).toHaveAttribute("aria-checked", "true");
  });

  it("no metadata yet: the waiting text", async () => {
    mock.core.state.torrents[1] = { ...mock.core.state.torrents[1], has_metadata: false, files: [] };
    render(<DetailsPane id={2} history={noHistory} />);
    await flush();
    await user().click(screen.getByRole("tab", { name: "Content" }));
    expect(screen.getByRole("tabpanel").textContent).toBe("The file list appears once metadata has been fetched from peers.");
  });
});

const details = (fields: Partial<TorrentDetails> = {}): TorrentDetails => ({
  id: 1, name: "N", info_hash: "ab".repeat(20), save_path: "/s", size: 3 * 1024 * 1024, pieces: 12, piece_size: 262_144,
  have_pieces: 5, downloaded: 1024, uploaded: 0, wasted: 16_384, ratio: 1.5, connections: 4, hash_failures: 1,
  added_on: 1_765_000_000, completed_on: null, last_peer_error: null, magnet: "magnet:?xt=urn:btih:ab",
  trackers: [], peers: [], files: [], ...fields,
});

describe("cells", () => {
  it("General pairs, in reading order", () => {
    expect(generalPairs(details()).map((p) => [p.label, p.value])).toEqual([
      ["Size", "3.0 MiB"],
      ["Pieces", "5 / 12 (256 KiB each)"],
      ["Downloaded", "1.0 KiB"],
      ["Uploaded", "0 B"],
      ["Wasted", "16.0 KiB (1 hash fails)"],
      ["Share ratio", "1.50"],
      ["Connections", "4"],
      ["Added on", "2025-12-06 05:46"],
      ["Completed on", "-"],
      ["Save path", "/s"],
      ["Info hash", "ab".repeat(20)],
    ]);
    expect(generalPairs(details({ pieces: 0, have_pieces: 0 }))[1].value).toBe("-");
  });

  // The tab reads the details record, not the list's row: its size is the record's (0 before the
  // metadata, where the list says "?") and its bar the share of all pieces had (the list's bar is
  // the share of the wanted bytes).
  it.each<[string, Partial<TorrentDetails>, string, string]>([
    ["a magnet without metadata", { size: 0, pieces: 0, have_pieces: 0, piece_size: 0 }, "0 B", "0.0%"],
    ["finished with skipped files", { size: 20 * 262_144, pieces: 20, have_pieces: 17 }, "5.0 MiB", "85.0%"],
  ])("General tab of %s: size and bar", (_, fields, size, bar) => {
    render(<GeneralTab details={details(fields)} />);
    expect(screen.getByText("Size:").nextElementSibling!.textContent).toBe(size);
    expect(screen.getByRole("progressbar").textContent).toContain(bar);
  });

  it.each<[string, Partial<TrackerRow>, (string | number)[]]>([
    ["answered", { seeders: 12, leechers: 3 }, ["udp://t:1", "working", 50, 12, 3]],
    ["never answered", { status: "not contacted", peers: 0, seeders: null, leechers: null }, ["udp://t:1", "not contacted", 0, "-", "-"]],
  ])("tracker %s", (_, fields, cells) => {
    expect(trackerCells({ url: "udp://t:1", status: "working", peers: 50, seeders: 1, leechers: 1, ...fields })).toEqual(cells);
  });

  it.each<[Partial<PeerRow>, (string | number)[]]>([
    [{ progress: 0.4213, dl_speed: 0.4, ul_speed: 2048 }, ["1.2.3.4:5", "Cl", "DU", "42.1%", "0 B/s", "2.0 KiB/s", "1.0 MiB", "0 B"]],
    [{ progress: 1, dl_speed: 1_048_576, ul_speed: 0 }, ["1.2.3.4:5", "Cl", "DU", "100.0%", "1.0 MiB/s", "0 B/s", "1.0 MiB", "0 B"]],
  ])("peer %o", (fields, cells) => {
    expect(peerCells({ addr: "1.2.3.4:5", client: "Cl", flags: "DU", progress: 0, dl_speed: 0, ul_speed: 0, downloaded: 1_048_576, uploaded: 0, ...fields })).toEqual(cells);
  });

  it("empty tables keep the head; no peers with a last error reads it out", async () => {
    mock.core.state.torrents[0].tracker_rows = [];
    render(<DetailsPane id={1} history={noHistory} />);
    await flush();
    await user().click(screen.getByRole("tab", { name: "Trackers" }));
    expect(screen.getAllByRole("columnheader").map((c) => c.textContent)).toEqual(["URL", "Status", "Peers", "Seeds", "Leeches"]);
    expect(screen.getByText("No trackers. Peers come from magnet metadata exchange or direct connections.")).toBeInTheDocument();
    mock.core.run = ((orig) => (name: string, args: Record<string, unknown>) => {
      const out = orig(name, args);
      return name === "get_details" ? { ...(out as object), last_peer_error: "<b>refused</b>" } : out;
    })(mock.core.run.bind(mock.core));
    await tick();
    await user().click(screen.getByRole("tab", { name: "Peers" }));
    expect(document.querySelector(".dp-none")!.textContent).toBe("No connected peers. Last error: <b>refused</b>");
    expect(document.querySelector(".dp-none b")).toBeNull();
  });

  it("Copy magnet link writes the link and toasts; a refused write toasts the error", async () => {
    const writeText = vi.fn().mockResolvedValueOnce(undefined).mockRejectedValueOnce(new Error("Write permission denied."));
    const u = user(); // before the stub: the test library puts a clipboard of its own in place
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    render(<DetailsPane id={1} history={noHistory} />);
    await flush();
    await u.click(screen.getByRole("button", { name: "Copy magnet link" }));
    await flush();
    expect(writeText).toHaveBeenCalledWith(mock.core.state.torrents[0].magnet);
    expect(toast.success).toHaveBeenCalledWith("Magnet link copied");
    await u.click(screen.getByRole("button", { name: "Copy magnet link" }));
    await flush();
    expect(toast.error).toHaveBeenCalledWith("Write permission denied.");
  });
});

const samples = (...pairs: [number, number][]): SpeedSample[] => pairs.map(([dl, ul], t) => ({ t, dl, ul }));

describe("SpeedChart", () => {
  it.each<[string, SpeedSample[], number, string]>([
    ["no samples", [], 1024, ""],
    ["one sample", samples([512, 0]), 1024, "M0.0,95.0"],
    ["two samples", samples([0, 0], [2048, 0]), 2048, "M0.0,180.0 L800.0,10.0"],
    ["all zero", samples([0, 0], [0, 0], [0, 0]), 1024, "M0.0,180.0 L400.0,180.0 L800.0,180.0"],
  ])("%s", (_, history, peak, dlPath) => {
    expect(chartPeak(history)).toBe(peak);
    expect(chartPath(history.map((s) => s.dl), peak)).toBe(dlPath);
  });

  it("300 samples: 800 / 299 apart, the newest at the right edge", () => {
    const history = samples(...Array.from({ length: 300 }, (_, i): [number, number] => [i * 100, 0]));
    const path = chartPath(history.map((s) => s.dl), chartPeak(history));
    const points = path.split(" ");
    expect(points).toHaveLength(300);
    expect(points[1]).toBe(`L${(800 / 299).toFixed(1)},${(180 - (100 / 29_900) * 170).toFixed(1)}`);
    expect(points[299]).toBe("L800.0,10.0");
  });

  it.each<[string, SpeedSample[], number, string, boolean]>([
    ["empty", [], 0, "Download | Upload | peak 1.0 KiB/s · last 0 s", true],
    ["one", samples([2048, 512]), 0, "Download 2.0 KiB/s | Upload 512 B/s | peak 2.0 KiB/s · last 1 s", true],
    ["two", samples([0, 0], [3_145_728, 1024]), 2, "Download 3.0 MiB/s | Upload 1.0 KiB/s | peak 3.0 MiB/s · last 2 s", false],
  ])("%s: lines, legend and note", (_, history, lines, legend, note) => {
    const { container } = render(<SpeedChart history={history} />);
    expect(container.querySelectorAll("path")).toHaveLength(lines);
    expect(Array.from(container.querySelectorAll(".speed-legend > span"), (e) => e.textContent!.trim()).join(" | ")).toBe(legend);
    expect(screen.queryByText("Collecting samples...") !== null).toBe(note);
    const svg = screen.getByRole("img", { name: "Transfer speed chart" });
    expect(svg).toHaveAttribute("viewBox", "0 0 800 180");
    expect(svg).toHaveAttribute("preserveAspectRatio", "none");
    for (const p of Array.from(container.querySelectorAll("path, line"))) expect(p).toHaveAttribute("vector-effect", "non-scaling-stroke");
    expect(Array.from(container.querySelectorAll("line")).map((l) => l.getAttribute("y1"))).toEqual(["45", "90", "135"]);
  });
});

import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { Profiler, StrictMode } from "react";
import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import fc from "fast-check";
import * as Tooltip from "@radix-ui/react-tooltip";
import { resetBridgeForTests } from "../src/bridge";
import { createMock, mockTorrent, type MockControl, type MockTorrent } from "../dev/mock";
import { MainView } from "../src/views/MainView";
import { toast } from "../src/toast";
import { ProgressBar } from "../src/components/ui";
import type { SpeedHistory } from "../src/speedHistory";

// The dialogs and the details pane of other parts are replaced by probes that show what the main
// view hands them and call its call-backs.
vi.mock("../src/toast", () => ({ toast: { success: vi.fn(), error: vi.fn(), info: vi.fn() } }));
vi.mock("../src/views/AddTorrentDialog", () => ({
  AddTorrentDialog: (p: { source: { seq: number; text: string } | null; remaining: number; defaultDir: string; startPaused: boolean; categories: string[]; onNext: (a: boolean) => void }) =>
    p.source ? (
      <div role="dialog" data-testid="add">
        <span data-testid="add-source">{`${p.source.seq}:${p.source.text}`}</span>
        <span data-testid="add-info">{`${p.remaining}|${p.defaultDir}|${p.startPaused}|${p.categories.join(",")}`}</span>
        <button type="button" onClick={() => p.onNext(true)}>next</button>
      </div>
    ) : null,
}));
vi.mock("../src/views/MagnetLinksDialog", () => ({
  MagnetLinksDialog: (p: { open: boolean; onClose: () => void; onSubmit: (l: string[]) => void }) =>
    p.open ? (
      <div role="dialog" data-testid="magnet">
        <button type="button" onClick={() => p.onSubmit(["magnet:?one", "magnet:?two"])}>submit links</button>
      </div>
    ) : null,
}));
vi.mock("../src/views/SettingsDialog", () => ({
  SettingsDialog: (p: { open: boolean; onClose: () => void }) =>
    p.open ? (
      <div role="dialog" data-testid="settings">
        <button type="button" onClick={p.onClose}>close settings</button>
      </div>
    ) : null,
}));
// Every torrent row draws one progress bar: its calls tell which rows were drawn again.
vi.mock("../src/components/ui", async (importOriginal) => {
  const ui = await importOriginal<typeof import("../src/components/ui")>();
  return { ...ui, ProgressBar: vi.fn(ui.ProgressBar) };
});
// The probe keeps the speed history it is given; it does not subscribe, as the real pane does
// only while its Speed tab shows.
let history: SpeedHistory | null = null;
vi.mock("../src/views/DetailsPane", () => ({
  DetailsPane: (p: { id: number | null; history: SpeedHistory }) => {
    history = p.history;
    return <div data-testid="details">{`${p.id ?? "none"}`}</div>;
  },
}));
const samples = () => history?.samples().length ?? 0;

let mock: MockControl;

function torrents(...list: MockTorrent[]) {
  mock.core.state.torrents = list;
}

/** Lets pending replies and the effects they cause run. */
async function flush() {
  await act(async () => {
    for (let i = 0; i < 5; i++) await Promise.resolve();
  });
}

async function tick(ms = 1000) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

let commits = 0;

function mount(strict = false) {
  const tree = (
    <Tooltip.Provider delayDuration={400}>
      <Profiler id="main" onRender={() => void commits++}>
        <MainView />
      </Profiler>
    </Tooltip.Provider>
  );
  return render(strict ? <StrictMode>{tree}</StrictMode> : tree);
}

const user = () => userEvent.setup({ delay: null });
const statusBar = () => document.querySelector(".status-bar")!.textContent;
const filter = (group: string, label: string) =>
  within(screen.getByText(group, { selector: ".filter-title" }).parentElement!).getByRole("button", { name: new RegExp(`^${label.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}\\d+$`) });
const count = (group: string, label: string) => filter(group, label).querySelector(".filter-count")!.textContent;
const rowOf = (id: number) => document.querySelector(`[data-id="${id}"]`) as HTMLElement;
const shown = () => Array.from(document.querySelectorAll("[data-id]")).map((r) => Number(r.getAttribute("data-id")));
const toolbar = (label: string) => screen.getByRole("button", { name: label }) as HTMLButtonElement;

beforeEach(() => {
  // Only the poll's interval is faked: the components and the test library wait on real timeouts.
  vi.useFakeTimers({ toFake: ["setInterval", "clearInterval", "Date"] });
  vi.setSystemTime(new Date("2026-12-14T12:00:00Z"));
  resetBridgeForTests();
  const created = createMock(false);
  mock = created.control;
  window.__qfBridgeObject = created.object;
  vi.mocked(toast.success).mockClear();
  vi.mocked(toast.error).mockClear();
});

afterEach(() => {
  vi.useRealTimers();
  delete window.__qfBridgeObject;
});

describe("start and polling", () => {
  it("before the first reply: loading, not empty; zero counts, no port guess, 'Alt speed' that turns it on", async () => {
    mock.hold("get_state");
    mount();
    await flush();
    expect(statusBar()).toContain("0 torrents");
    expect(statusBar()).toContain("DHT: 0 nodes (not supported yet)");
    expect(statusBar()).not.toContain("Port");
    expect(statusBar()!.match(/0 B\/s/g)).toHaveLength(2);
    expect(statusBar()).not.toContain("[");
    for (const label of ["All", "Downloading", "Seeding", "Completed", "Paused", "Errored"]) expect(count("Status", label)).toBe("0");
    expect(screen.getByRole("status").textContent).toBe("Loading torrents...");
    expect(screen.getByRole("grid")).toHaveAttribute("aria-busy", "true");
    expect(screen.queryByText("No torrents here")).toBeNull();
    await user().click(toolbar("Alt speed"));
    await flush();
    expect(mock.callsOf("set_alt_speed")).toEqual([{ enabled: true }]);
    // The first answer, even an empty list, ends the loading.
    await act(async () => {
      mock.release("get_state");
    });
    await flush();
    expect(screen.getByText("No torrents here")).toBeInTheDocument();
    expect(screen.queryByRole("status")).toBeNull();
    expect(statusBar()).toMatch(/Port \d+/);
  });

  it("asks for the state at once, then one held request at a time; settings and pending sources once", async () => {
    torrents(mockTorrent({ id: 1 }));
    mock.core.state.pending = ["magnet:?xt=urn:btih:a"];
    mount();
    await flush();
    // The first answer at once, then a request that names it and waits for a change.
    const [first, held] = mock.callsOf("get_state");
    expect(first).toEqual({});
    expect(held).toEqual({ since: expect.any(Number), wait: true });
    expect(mock.callsOf("get_settings")).toHaveLength(1);
    expect(mock.callsOf("take_pending_sources")).toHaveLength(1);
    expect(screen.getByTestId("add-source").textContent).toMatch(/:magnet:\?xt=urn:btih:a$/);
    await tick(3000);
    expect(mock.callsOf("get_state")).toHaveLength(2);
    expect(screen.getByTestId("details").textContent).toBe("none");
    expect(samples()).toBe(1);
    // A change is seen within a second, and the seconds it was held still count as samples.
    torrents(mockTorrent({ id: 1 }), mockTorrent({ id: 2 }));
    await tick();
    await flush();
    expect(statusBar()).toContain("2 torrents");
    expect(mock.callsOf("get_state")).toHaveLength(3);
    expect(mock.callsOf("get_state")[2]).toEqual({ since: expect.any(Number), wait: true });
    expect(mock.callsOf("get_state")[2].since).not.toBe(held.since);
    expect(samples()).toBe(5);
  });

  it("a poll and a reload that overlap: the later reply stays until the held poll, a second on, mends it", async () => {
    mock.hold("get_state");
    mount();
    await flush();
    torrents(mockTorrent({ id: 1 }), mockTorrent({ id: 2 }));
    await user().click(toolbar("Alt speed"));
    await flush();
    expect(mock.callsOf("get_state")).toHaveLength(2);
    // Replies arrive newest first: the oldest (no torrents) lands last and stays.
    await act(async () => {
      mock.release("get_state", "lifo");
    });
    await flush();
    expect(statusBar()).toContain("0 torrents");
    // The poll then names that older state, which the program answers at its first look.
    await tick();
    await flush();
    expect(statusBar()).toContain("2 torrents");
  });

  it("a failed poll keeps the snapshot and goes on", async () => {
    const consoleError = vi.spyOn(console, "error").mockImplementation(() => {});
    torrents(mockTorrent({ id: 1 }), mockTorrent({ id: 2 }));
    mount();
    await flush();
    expect(statusBar()).toContain("2 torrents");
    // The held request sees the change and fails.
    mock.failNext("get_state", "core is busy");
    torrents();
    await tick();
    await flush();
    expect(statusBar()).toContain("2 torrents");
    expect(consoleError).toHaveBeenCalledWith("get_state failed:", "core is busy");
    expect(toast.error).not.toHaveBeenCalled();
    await tick();
    await flush();
    expect(statusBar()).toContain("0 torrents");
    consoleError.mockRestore();
  });

  it("replies that arrive after the view has gone change nothing", async () => {
    const consoleError = vi.spyOn(console, "error").mockImplementation(() => {});
    mock.hold("get_state");
    mock.hold("get_settings");
    const view = mount();
    await flush();
    view.unmount();
    mock.failNext("get_settings", "late");
    await act(async () => {
      mock.release("get_state");
      mock.release("get_settings");
    });
    await flush();
    await tick(3000);
    expect(mock.callsOf("get_state")).toHaveLength(1);
    expect(consoleError).not.toHaveBeenCalled();
    expect(toast.error).not.toHaveBeenCalled();
    consoleError.mockRestore();
  });

  it("under StrictMode's double mount: one poll, one subscription each, all undone at the end", async () => {
    torrents(mockTorrent({ id: 1, name: "Film" }));
    const view = mount(true);
    await flush();
    mock.emit("torrent-completed", "Film");
    await flush();
    expect(toast.success).toHaveBeenCalledTimes(1);
    expect(toast.success).toHaveBeenCalledWith("Download complete: Film");
    // One chain of held requests: a change is answered once and asked for again once.
    const before = mock.callsOf("get_state").length;
    torrents(mockTorrent({ id: 1, name: "Film" }), mockTorrent({ id: 2 }));
    await tick(2000);
    await flush();
    expect(mock.callsOf("get_state").length - before).toBe(1);
    view.unmount();
    await flush();
    mock.emit("torrent-completed", "Film");
    mock.emit("open-sources", ["magnet:?late"]);
    torrents();
    await tick(2000);
    await flush();
    expect(toast.success).toHaveBeenCalledTimes(1);
    expect(mock.callsOf("get_state").length - before).toBe(1);
  });

  it("a phone's add whose list could not be saved is shown as an error", async () => {
    mount();
    await flush();
    const text = "The torrent was added, but the torrent list could not be saved: No space left on device (os error 28)";
    mock.emit("remote-add-failed", text);
    await flush();
    expect(toast.error).toHaveBeenCalledWith(text);
  });

  it("a failed get_settings shows its error; the add dialog then gets an empty folder", async () => {
    mock.failNext("get_settings", "settings unreadable");
    mock.core.state.pending = ["/a.torrent"];
    mount();
    await flush();
    expect(toast.error).toHaveBeenCalledWith("settings unreadable");
    expect(screen.getByTestId("add-info").textContent).toBe("1||false|");
  });
});

describe("at rest", () => {
  const stateParses = (parse: { mock: { calls: unknown[][] } }) =>
    parse.mock.calls.filter(([text]) => typeof text === "string" && text.startsWith('{"torrents"')).length;

  it("an unchanged answer is not parsed and renders nothing; a changed row alone is drawn again", async () => {
    torrents(...[1, 2, 3].map((id) => mockTorrent({ id, progress: id / 10 })));
    mount();
    await flush();
    await tick();
    const parse = vi.spyOn(JSON, "parse");
    const drawnRows = vi.mocked(ProgressBar);
    const before = commits;
    drawnRows.mockClear();
    await tick(30000);
    // The held request names the state in hand; unchanged, it is answered null after its last
    // look, and the next one names the same state.
    const held = mock.callsOf("get_state").slice(1);
    expect(held).toEqual([{ since: held[0].since, wait: true }, { since: held[0].since, wait: true }]);
    expect(held[0].since).toEqual(expect.any(Number));
    expect(stateParses(parse)).toBe(0);
    expect(commits).toBe(before);
    expect(drawnRows).not.toHaveBeenCalled();

    mock.core.state.torrents[1].progress = 0.75;
    await tick();
    await waitFor(() => expect(rowOf(2).querySelector('[role="progressbar"]')).toHaveAttribute("aria-valuenow", "75"));
    expect(stateParses(parse)).toBe(1);
    expect(drawnRows.mock.calls.map(([props]) => props.value)).toEqual([0.75]);
    parse.mockRestore();
  });

  it("no poll while the page is hidden; one at once when it is shown again", async () => {
    const hidden = (on: boolean) => {
      Object.defineProperty(document, "hidden", { configurable: true, get: () => on });
      act(() => void document.dispatchEvent(new Event("visibilitychange")));
    };
    torrents(mockTorrent({ id: 1 }));
    mount();
    await flush();
    expect(mock.callsOf("get_state")).toHaveLength(2);
    hidden(true);
    // The request under way answers the change; no other is sent while hidden.
    torrents(mockTorrent({ id: 1 }), mockTorrent({ id: 2 }));
    await tick(5000);
    await flush();
    expect(statusBar()).toContain("2 torrents");
    torrents(mockTorrent({ id: 1 }), mockTorrent({ id: 2 }), mockTorrent({ id: 3 }));
    await tick(30000);
    await flush();
    expect(mock.callsOf("get_state")).toHaveLength(2);
    expect(statusBar()).toContain("2 torrents");
    // Shown: a request answered at once, then a held one.
    hidden(false);
    await flush();
    expect(mock.callsOf("get_state").slice(2)).toEqual([{ since: expect.any(Number) }, { since: expect.any(Number), wait: true }]);
    expect(statusBar()).toContain("3 torrents");
    await tick(2000);
    expect(mock.callsOf("get_state")).toHaveLength(4);
    delete (document as { hidden?: boolean }).hidden;
  });
});

describe("the queue of sources", () => {
  it("de-duplicates by text against the queue, keeps a link twice within one batch, and drops the head on next", async () => {
    torrents(mockTorrent({ id: 1, category: "Linux" }));
    mock.core.state.settings.download_dir = "/dl";
    mock.core.state.settings.start_paused = true;
    mount();
    await flush();
    mock.emit("open-sources", ["magnet:?a", "magnet:?b", "magnet:?a"]);
    await flush();
    expect(screen.getByTestId("add-source").textContent).toBe("1:magnet:?a");
    expect(screen.getByTestId("add-info").textContent).toBe("3|/dl|true|Linux");
    mock.emit("open-sources", ["magnet:?b", "magnet:?c", 7]);
    await flush();
    expect(screen.getByTestId("add-info").textContent).toMatch(/^4\|/);
    const seen: string[] = [];
    for (let i = 0; i < 4; i++) {
      seen.push(screen.getByTestId("add-source").textContent!);
      await user().click(screen.getByRole("button", { name: "next" }));
    }
    expect(seen).toEqual(["1:magnet:?a", "2:magnet:?b", "3:magnet:?a", "4:magnet:?c"]);
    expect(screen.queryByTestId("add")).toBeNull();
  });

  it("Add file, Ctrl+O and the empty list's link open the picker; its choice is queued", async () => {
    mount();
    await flush();
    mock.answerDialog(["/x/a.torrent", "/x/b.torrent"]);
    await user().click(toolbar("Add file"));
    await flush();
    expect(mock.dialogCalls[0]).toEqual({ multiple: true, title: "Open torrent files", filters: [{ name: "Torrent files", extensions: ["torrent"] }] });
    expect(screen.getByTestId("add-info").textContent).toMatch(/^2\|/);
    // Ctrl+O is ignored while a dialog is open...
    fireEvent.keyDown(document, { key: "o", ctrlKey: true });
    await flush();
    expect(mock.dialogCalls).toHaveLength(1);
    await user().click(screen.getByRole("button", { name: "next" }));
    await user().click(screen.getByRole("button", { name: "next" }));
    // ...and works once none is; a single path and a cancel.
    mock.answerDialog("/x/c.torrent", null, { error: "no portal" });
    fireEvent.keyDown(document, { key: "o", ctrlKey: true });
    await flush();
    expect(screen.getByTestId("add-source").textContent).toMatch(/:\/x\/c\.torrent$/);
    await user().click(screen.getByRole("button", { name: "next" }));
    await user().click(screen.getByRole("button", { name: "add a torrent or magnet link" }));
    await flush();
    await user().click(toolbar("Add file"));
    await flush();
    expect(mock.dialogCalls).toHaveLength(4);
    expect(screen.queryByTestId("add")).toBeNull();
    expect(toast.error).not.toHaveBeenCalled();
  });

  it("magnet links from their dialog join the queue", async () => {
    mount();
    await flush();
    await user().click(toolbar("Add link"));
    await user().click(screen.getByRole("button", { name: "submit links" }));
    expect(screen.queryByTestId("magnet")).toBeNull();
    expect(screen.getByTestId("add-source").textContent).toBe("1:magnet:?one");
  });

  it.each<[string, string[], string[] | null]>([
    ["only other files", ["/a.txt", "/b.iso"], null],
    ["an upper-case .TORRENT beside a text file", ["/A.TORRENT", "/b.txt"], ["/A.TORRENT"]],
    ["several torrents", ["/a.torrent", "/b.Torrent"], ["/a.torrent", "/b.Torrent"]],
  ])("a drop of %s", async (_, paths, queued) => {
    mount();
    await flush();
    mock.drag("enter", paths);
    await flush();
    expect(document.querySelector(".drop-overlay")!.textContent).toBe("Drop .torrent files to add them");
    mock.drag("over");
    mock.drag("drop", paths);
    await flush();
    expect(document.querySelector(".drop-overlay")).toBeNull();
    if (queued === null) {
      expect(toast.error).toHaveBeenCalledWith("Only .torrent files can be dropped here.");
      expect(screen.queryByTestId("add")).toBeNull();
    } else {
      expect(screen.getByTestId("add-info").textContent).toMatch(new RegExp(`^${queued.length}\\|`));
      expect(screen.getByTestId("add-source").textContent).toBe(`1:${queued[0]}`);
    }
  });

  it("a drag that leaves hides the overlay", async () => {
    mount();
    await flush();
    mock.drag("enter", ["/a.torrent"]);
    await flush();
    expect(document.querySelector(".drop-overlay")).not.toBeNull();
    mock.drag("leave");
    await flush();
    expect(document.querySelector(".drop-overlay")).toBeNull();
  });
});

describe("filters and counts", () => {
  const list = () => [
    mockTorrent({ id: 1, name: "Ubuntu ISO", status: "queued", category: "linux" }),
    mockTorrent({ id: 2, name: "Film", status: "paused", complete: true, category: "Video" }),
    mockTorrent({ id: 3, name: "ubuntu docs", status: "seeding", complete: true, category: "" }),
    mockTorrent({ id: 4, name: "Broken", status: "error", error: "x", category: "Linux" }),
    mockTorrent({ id: 5, name: "Magnet", status: "metadata", category: "" }),
    mockTorrent({ id: 6, name: "Check", status: "checking", category: "Video" }),
  ];

  it("counts every status over all torrents, whatever the filters", async () => {
    torrents(...list());
    mount();
    await flush();
    const counts = () => ["All", "Downloading", "Seeding", "Completed", "Paused", "Errored"].map((l) => count("Status", l));
    expect(counts()).toEqual(["6", "3", "1", "2", "1", "1"]);
    await user().click(filter("Categories", "Video"));
    await user().type(screen.getByRole("textbox", { name: "Filter torrent names" }), "zzz");
    expect(counts()).toEqual(["6", "3", "1", "2", "1", "1"]);
    expect(shown()).toEqual([]);
  });

  it("lists categories by code unit with their counts, and filters by them exactly", async () => {
    torrents(...list());
    mount();
    await flush();
    const items = within(screen.getByText("Categories", { selector: ".filter-title" }).parentElement!).getAllByRole("button");
    expect(items.map((b) => b.querySelector(".filter-label")!.textContent)).toEqual(["All", "Uncategorized", "Linux", "Video", "linux"]);
    expect(items.map((b) => b.querySelector(".filter-count")!.textContent)).toEqual(["6", "2", "1", "2", "1"]);
    await user().click(filter("Categories", "linux"));
    expect(shown()).toEqual([1]);
    expect(filter("Categories", "linux")).toHaveAttribute("aria-current", "true");
    await user().click(filter("Categories", "Uncategorized"));
    expect(shown()).toEqual([3, 5]);
  });

  it("combines status, category and a trimmed, case-blind name filter", async () => {
    torrents(...list());
    mount();
    await flush();
    await user().type(screen.getByRole("textbox", { name: "Filter torrent names" }), "  UBUNTU ");
    expect(shown()).toEqual([1, 3]);
    await user().click(filter("Status", "Downloading"));
    expect(shown()).toEqual([1]);
    await user().click(filter("Status", "Completed"));
    expect(shown()).toEqual([3]);
  });

  it("the active category's item goes with its last torrent and the list stays empty", async () => {
    torrents(...list());
    mount();
    await flush();
    await user().click(filter("Categories", "linux"));
    torrents(...list().filter((t) => t.id !== 1));
    await tick();
    expect(screen.queryByRole("button", { name: /^linux\d/ })).toBeNull();
    expect(within(screen.getByText("Categories", { selector: ".filter-title" }).parentElement!).queryAllByRole("button", { current: true })).toHaveLength(0);
    expect(shown()).toEqual([]);
  });

  it("status bar: the number of all torrents, port and speeds with limits", async () => {
    torrents(mockTorrent({ id: 1, dl_speed: 1536, ul_speed: 0.5 }));
    mock.core.state.settings.dl_limit = 512;
    mock.core.state.listen_port = 51413;
    mount();
    await flush();
    expect(statusBar()).toContain("1 torrents");
    expect(statusBar()).toContain("Port 51413");
    expect(statusBar()).toContain("1.5 KiB/s [512 KiB/s]");
    expect(statusBar()).toMatch(/0 B\/s$/);
  });
});

describe("selection and actions", () => {
  it.each<[string, string[], boolean, boolean]>([
    ["all running", ["downloading", "seeding", "checking", "metadata", "queued"], false, true],
    ["all paused", ["paused", "paused"], true, false],
    ["an errored one", ["error"], true, true],
    ["paused and seeding", ["paused", "seeding"], true, true],
  ])("toolbar with %s", async (_, statuses, canResume, canPause) => {
    torrents(...statuses.map((status, i) => mockTorrent({ id: i + 1, status: status as MockTorrent["status"] })));
    mount();
    await flush();
    expect(toolbar("Resume")).toBeDisabled();
    expect(toolbar("Pause")).toBeDisabled();
    expect(toolbar("Delete")).toBeDisabled();
    screen.getByRole("grid").focus();
    await user().keyboard("{Control>}a{/Control}");
    expect(toolbar("Resume").disabled).toBe(!canResume);
    expect(toolbar("Pause").disabled).toBe(!canPause);
    expect(toolbar("Delete").disabled).toBe(false);
  });

  it("runAction: a successful command reloads at once; a failed one shows its text and does not", async () => {
    torrents(mockTorrent({ id: 1, status: "downloading" }), mockTorrent({ id: 2, status: "downloading" }));
    mount();
    await flush();
    await user().click(rowOf(2));
    const polls = mock.callsOf("get_state").length;
    await user().click(toolbar("Pause"));
    await flush();
    expect(mock.callsOf("pause")).toEqual([{ ids: [2] }]);
    expect(mock.callsOf("get_state")).toHaveLength(polls + 1);
    expect(rowOf(2).textContent).toContain("Paused");
    mock.failNext("resume", "torrent not found");
    await user().click(toolbar("Resume"));
    await flush();
    expect(toast.error).toHaveBeenCalledWith("torrent not found");
    expect(mock.callsOf("get_state")).toHaveLength(polls + 1);
    mock.failNext("get_state", "reload failed");
    await user().dblClick(rowOf(1));
    await flush();
    expect(mock.callsOf("open_location")).toEqual([{ id: 1 }]);
    expect(toast.error).toHaveBeenLastCalledWith("reload failed");
  });

  it("selection upkeep drops vanished torrents; actions never send them", async () => {
    const running = (id: number) => mockTorrent({ id, status: "downloading" });
    torrents(running(1), running(2), running(3));
    mount();
    await flush();
    screen.getByRole("grid").focus();
    await user().keyboard("{Control>}a{/Control}");
    torrents(running(1), running(3));
    await tick();
    await user().click(toolbar("Pause"));
    await flush();
    expect(mock.callsOf("pause")).toEqual([{ ids: [1, 3] }]);
    torrents();
    await tick();
    expect(toolbar("Delete")).toBeDisabled();
    screen.getByRole("grid").focus();
    await user().keyboard("{Delete}");
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("the details pane: the one selected torrent, the last one alone when several, none when none", async () => {
    torrents(mockTorrent({ id: 1 }), mockTorrent({ id: 2 }), mockTorrent({ id: 3 }));
    mount();
    await flush();
    const details = () => screen.getByTestId("details").textContent!;
    const u = user();
    expect(details()).toBe("none");
    await u.click(rowOf(2));
    expect(details()).toBe("2");
    await u.keyboard("{Control>}");
    await u.click(rowOf(3));
    expect(details()).toBe("2");
    await u.click(rowOf(2));
    expect(details()).toBe("3");
    await u.click(rowOf(3));
    await u.keyboard("{/Control}");
    expect(details()).toBe("none");
  });

  it("the details pane never names a torrent that left the selection or the list: the first selected instead", async () => {
    torrents(mockTorrent({ id: 1 }), mockTorrent({ id: 2 }), mockTorrent({ id: 3 }), mockTorrent({ id: 4 }));
    mount();
    await flush();
    const details = () => screen.getByTestId("details").textContent!;
    const u = user();
    // Several selected, none of them ever alone: the first in selection order.
    screen.getByRole("grid").focus();
    await u.keyboard("{Control>}a{/Control}");
    expect(details()).toBe("1");
    await u.click(rowOf(3));
    await u.keyboard("{Control>}");
    await u.click(rowOf(4));
    await u.click(rowOf(2));
    expect(details()).toBe("3");
    // The remembered torrent deselected while several stay selected.
    await u.click(rowOf(3));
    await u.keyboard("{/Control}");
    expect(details()).toBe("4");
    // The remembered torrent removed (by another window action, a phone, the ratio rule).
    await u.click(rowOf(2));
    await u.keyboard("{Control>}");
    await u.click(rowOf(1));
    await u.click(rowOf(4));
    await u.keyboard("{/Control}");
    expect(details()).toBe("2");
    torrents(mockTorrent({ id: 1 }), mockTorrent({ id: 3 }), mockTorrent({ id: 4 }));
    await tick();
    expect(details()).toBe("1");
  });

  it("the alternative speed button follows the snapshot", async () => {
    mount();
    await flush();
    await user().click(toolbar("Alt speed"));
    await flush();
    expect(toolbar("Alt speed on")).toHaveClass("active");
    await user().click(toolbar("Alt speed on"));
    await flush();
    expect(mock.callsOf("set_alt_speed")).toEqual([{ enabled: true }, { enabled: false }]);
    expect(toolbar("Alt speed")).not.toHaveClass("active");
  });

  it("Settings opens its dialog and its close call-back closes it", async () => {
    mount();
    await flush();
    await user().click(toolbar("Settings"));
    expect(screen.getByTestId("settings")).toBeInTheDocument();
    await user().click(screen.getByRole("button", { name: "close settings" }));
    expect(screen.queryByTestId("settings")).toBeNull();
  });
});

describe("splitter", () => {
  it.each<[number, number[], number]>([
    [820, [-100], 360],
    [820, [-1000], 560],
    [820, [1000], 120],
    [820, [-50, 30], 280],
    [370, [-10], 120],
  ])("window %i px high, dragged by %j: %i px", async (innerHeight, moves, height) => {
    Object.defineProperty(window, "innerHeight", { value: innerHeight, configurable: true });
    mount();
    await flush();
    const splitter = screen.getByRole("separator", { name: "Resize details" });
    const box = () => (document.querySelector(".details-box") as HTMLElement).style.height;
    expect(box()).toBe("260px");
    fireEvent.mouseDown(splitter, { clientY: 500 });
    let y = 500;
    for (const dy of moves) fireEvent.mouseMove(window, { clientY: (y += dy) });
    fireEvent.mouseUp(window);
    expect(box()).toBe(`${height}px`);
    fireEvent.mouseMove(window, { clientY: 0 });
    expect(box()).toBe(`${height}px`);
  });
});

describe("remove and category dialogs", () => {
  it.each<[number, string, string]>([
    [1, "Remove torrent?", "T1"],
    [7, "Remove 7 torrents?", "T1, T2, T3, T4, T5"],
  ])("removing %i asks %s and names at most five", async (n, title, names) => {
    torrents(...Array.from({ length: n }, (_, i) => mockTorrent({ id: i + 1, name: `T${i + 1}` })));
    mount();
    await flush();
    screen.getByRole("grid").focus();
    await user().keyboard("{Control>}a{/Control}{Delete}");
    const dialog = screen.getByRole("dialog");
    expect(within(dialog).getByRole("heading", { hidden: true, name: title })).toBeInTheDocument();
    expect(dialog.querySelector(".remove-names")!.textContent).toBe(names);
  });

  it.each<[boolean, string, string]>([
    [false, "Remove", "Removed"],
    [true, "Remove and delete files", "Removed and deleted files"],
  ])("confirming with files %s", async (files, button, message) => {
    torrents(mockTorrent({ id: 1 }), mockTorrent({ id: 2 }));
    mount();
    await flush();
    await user().click(rowOf(2));
    await user().click(toolbar("Delete"));
    if (files) await user().click(screen.getByText("Also delete the downloaded files from disk"));
    expect(screen.getByRole("checkbox", { name: "Also delete files" })).toHaveAttribute("aria-checked", String(files));
    await user().click(screen.getByRole("button", { name: button }));
    expect(screen.queryByRole("dialog")).toBeNull();
    await flush();
    expect(mock.callsOf("remove")).toEqual([{ ids: [2], deleteFiles: files }]);
    expect(toast.success).toHaveBeenCalledWith(message);
    expect(shown()).toEqual([1]);
  });

  it("a remove that fails on files shows only the error; the next poll shows the torrents gone", async () => {
    torrents(mockTorrent({ id: 1, name: "Film", save_path: "/d" }));
    mock.core.state.undeletable = ["/d/Film"];
    mount();
    await flush();
    await user().click(rowOf(1));
    await user().click(toolbar("Delete"));
    await user().click(screen.getByRole("checkbox", { name: "Also delete files" }));
    await user().click(screen.getByRole("button", { name: "Remove and delete files" }));
    await flush();
    expect(toast.error).toHaveBeenCalledWith("Some files could not be deleted: /d/Film: Permission denied (os error 13)");
    expect(toast.success).not.toHaveBeenCalled();
    await tick();
    expect(shown()).toEqual([]);
  });

  it("Cancel and Escape close without a command", async () => {
    torrents(mockTorrent({ id: 1 }));
    mount();
    await flush();
    await user().click(rowOf(1));
    await user().click(toolbar("Delete"));
    await user().click(screen.getByRole("button", { name: "Cancel" }));
    expect(screen.queryByRole("dialog")).toBeNull();
    await user().click(toolbar("Delete"));
    await user().keyboard("{Escape}");
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(mock.callsOf("remove")).toEqual([]);
  });

  it("Set category starts from the first selected torrent's category and saves the text as typed", async () => {
    torrents(mockTorrent({ id: 1, category: "Linux" }), mockTorrent({ id: 2, category: "Video" }));
    mount();
    await flush();
    screen.getByRole("grid").focus();
    await user().keyboard("{Control>}a{/Control}");
    fireEvent.contextMenu(rowOf(2));
    await user().click(await screen.findByRole("menuitem", { name: "Set category..." }));
    const input = screen.getByRole("combobox", { name: "Category" });
    expect((input as HTMLInputElement).value).toBe("Linux");
    expect(input).toHaveFocus();
    await user().clear(input);
    await user().type(input, " Distros ");
    await user().click(screen.getByRole("button", { name: "Save" }));
    expect(screen.queryByRole("dialog")).toBeNull();
    await flush();
    expect(mock.callsOf("set_category")).toEqual([{ ids: [1, 2], category: " Distros " }]);
    expect(count("Categories", "Distros")).toBe("2");
  });

  it("an empty category removes it: the torrents count as uncategorized", async () => {
    torrents(mockTorrent({ id: 1, category: "Linux" }));
    mount();
    await flush();
    fireEvent.mouseDown(rowOf(1), { button: 2 });
    fireEvent.contextMenu(rowOf(1));
    await user().click(await screen.findByRole("menuitem", { name: "Set category..." }));
    await user().clear(screen.getByRole("combobox", { name: "Category" }));
    await user().click(screen.getByRole("button", { name: "Save" }));
    await flush();
    expect(mock.callsOf("set_category")).toEqual([{ ids: [1], category: "" }]);
    expect(count("Categories", "Uncategorized")).toBe("1");
  });

  // The toolbar, the context menu and the list's keys offer the same actions: each place sends the
  // same command for the same selection.
  it.each<[string, string, string | null, Record<string, unknown>]>([
    ["Resume", "resume", "Resume", { ids: [1, 2] }],
    ["Pause", "pause", "Pause", { ids: [1, 2] }],
    ["Open destination folder", "open_location", null, { id: 1 }],
  ])("%s sends %s alike from each place that offers it", async (menuLabel, command, toolbarLabel, args) => {
    torrents(mockTorrent({ id: 1, status: "paused" }), mockTorrent({ id: 2, status: "downloading" }));
    mount();
    await flush();
    screen.getByRole("grid").focus();
    await user().keyboard("{Control>}a{/Control}");
    if (toolbarLabel) {
      await user().click(toolbar(toolbarLabel));
      await flush();
    }
    fireEvent.contextMenu(rowOf(2));
    await user().click(await screen.findByRole("menuitem", { name: menuLabel }));
    await flush();
    expect(mock.callsOf(command)).toEqual(toolbarLabel ? [args, args] : [args]);
  });

  it.each<[string, () => Promise<void>]>([
    ["the toolbar", () => user().click(toolbar("Delete"))],
    ["the menu", async () => {
      fireEvent.contextMenu(rowOf(2));
      await user().click(await screen.findByRole("menuitem", { name: "Delete..." }));
    }],
    ["the Delete key", async () => {
      screen.getByRole("grid").focus();
      await user().keyboard("{Delete}");
    }],
  ])("Delete from %s asks about the whole selection", async (_, remove) => {
    torrents(mockTorrent({ id: 1, name: "T1" }), mockTorrent({ id: 2, name: "T2" }));
    mount();
    await flush();
    screen.getByRole("grid").focus();
    await user().keyboard("{Control>}a{/Control}");
    await remove();
    const dialog = screen.getByRole("dialog");
    expect(within(dialog).getByRole("heading", { hidden: true, name: "Remove 2 torrents?" })).toBeInTheDocument();
    expect(dialog.querySelector(".remove-names")!.textContent).toBe("T1, T2");
  });

  it("the context menu acts on a selection that filters partly hide", async () => {
    torrents(mockTorrent({ id: 1, status: "paused", category: "A" }), mockTorrent({ id: 2, status: "paused", category: "B" }));
    mount();
    await flush();
    screen.getByRole("grid").focus();
    await user().keyboard("{Control>}a{/Control}");
    await user().click(filter("Categories", "A"));
    fireEvent.mouseDown(rowOf(1), { button: 2 });
    fireEvent.contextMenu(rowOf(1));
    await user().click(await screen.findByRole("menuitem", { name: "Resume" }));
    await flush();
    expect(mock.callsOf("resume")).toEqual([{ ids: [1, 2] }]);
    fireEvent.contextMenu(rowOf(1));
    await user().click(await screen.findByRole("menuitem", { name: "Open destination folder" }));
    await flush();
    expect(mock.callsOf("open_location")).toEqual([{ id: 1 }]);
  });
});

describe("hostile snapshots", () => {
  it("random torrents with hostile strings and nulls never throw through filters, counts and the list", async () => {
    const text = fc.oneof(fc.string(), fc.constantFrom("<b>x</b>", "javascript:alert(1)", "\u202Eevil", "__proto__", "\u0000all"), fc.constant(null));
    const number = fc.oneof(fc.double(), fc.constant(null), fc.constant(-1));
    const hostile = fc.record({
      id: fc.nat(50),
      name: text,
      status: fc.oneof(fc.constantFrom("downloading", "paused", "error", "queued"), text),
      complete: fc.oneof(fc.boolean(), fc.constant(null)),
      category: text,
      error: text,
      size: number,
      progress: number,
      eta: number,
      dl_speed: number,
      ratio: number,
      added_on: number,
    });
    const consoleError = vi.spyOn(console, "error");
    mount();
    await flush();
    await user().click(filter("Categories", "All"));
    const samples = fc.sample(fc.uniqueArray(hostile, { selector: (t) => t.id, maxLength: 10 }), { numRuns: 25, seed: 13 });
    for (const list of samples) {
      mock.core.state.torrents = list as unknown as MockTorrent[];
      await tick();
      expect(statusBar()).toContain(`${list.length} torrents`);
      expect(document.querySelectorAll("[data-id]")).toHaveLength(list.length);
    }
    expect(consoleError).not.toHaveBeenCalled();
    consoleError.mockRestore();
  });
});

import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useState } from "react";
import { act, render, screen } from "@testing-library/react";
import * as Tooltip from "@radix-ui/react-tooltip";
import { resetBridgeForTests } from "../src/bridge";
import { createMock, fakeHash, mockTorrent, type MockControl } from "../dev/mock";
import { AddTorrentDialog } from "../src/views/AddTorrentDialog";
import { MagnetLinksDialog } from "../src/views/MagnetLinksDialog";
import { firstCodePoints, parseMagnetLinks } from "../src/views/MagnetLinksDialog";
import { toast } from "../src/toast";
import { flush, user } from "./settle";
import type { QueuedSource } from "../src/types";

vi.mock("../src/toast", () => ({ toast: { success: vi.fn(), error: vi.fn(), info: vi.fn() } }));

let mock: MockControl;

const TORRENT = "/t/set.torrent";
const MAGNET = `magnet:?xt=urn:btih:${fakeHash(7)}&dn=Seven`;

beforeEach(() => {
  resetBridgeForTests();
  const created = createMock(false);
  mock = created.control;
  window.__qfBridgeObject = created.object;
  mock.core.state.files[TORRENT] = {
    name: "Set",
    info_hash: fakeHash(3),
    trackers: 2,
    files: [
      { path: "Set/a.bin", size: 1024 },
      { path: "Set/sub/b.bin", size: 2048 },
      { path: "readme.txt", size: 10 },
    ],
  };
  mock.core.state.files["/t/other.torrent"] = { name: "Other", info_hash: fakeHash(4), trackers: 0, files: [{ path: "o", size: 5 }] };
  mock.core.state.files["/t/bad.torrent"] = { name: "", info_hash: "", trackers: 0, files: [], invalid: "missing info" };
  vi.mocked(toast.success).mockClear();
  vi.mocked(toast.error).mockClear();
});

afterEach(() => {
  delete window.__qfBridgeObject;
});

interface Props {
  queue: string[];
  defaultDir?: string;
  startPaused?: boolean;
  onNext?: (added: boolean) => void;
}

/** The main view's side: a queue of entries, its head shown, onNext dropping the head. */
function Queue({ queue, defaultDir = "/dl", startPaused = false, onNext }: Props) {
  const [entries, setEntries] = useState<QueuedSource[]>(() => queue.map((text, i) => ({ seq: i + 1, text })));
  return (
    <Tooltip.Provider>
      <AddTorrentDialog
        source={entries[0] ?? null}
        remaining={entries.length}
        defaultDir={defaultDir}
        startPaused={startPaused}
        categories={["Books", "Linux"]}
        onNext={(added) => {
          onNext?.(added);
          setEntries((q) => q.slice(1));
        }}
      />
    </Tooltip.Provider>
  );
}

const title = () => document.querySelector(".modal-title")?.textContent ?? null;
const addButton = () => screen.getByRole("button", { name: "Add torrent" });
const folderInput = () => screen.getByLabelText("Save files to") as HTMLInputElement;

describe("AddTorrentDialog states", () => {
  it("reading, then preview of a .torrent with its facts, tree and 'more waiting'", async () => {
    mock.hold("inspect_source");
    render(<Queue queue={[TORRENT, MAGNET, "/t/other.torrent"]} />);
    await flush();
    expect(title()).toBe("Add torrent");
    expect(screen.getByText("Reading torrent...")).toBeInTheDocument();
    expect(screen.getByText("2 more waiting after this one")).toBeInTheDocument();
    expect(addButton()).toBeDisabled();
    await act(async () => void mock.release("inspect_source"));
    await flush();
    expect(title()).toBe("Set");
    expect(document.querySelector(".add-facts")!.textContent).toBe(
      `Size3.0 KiB selected of 3.0 KiBInfo hash${fakeHash(3)}Trackers2`,
    );
    expect(screen.getByRole("checkbox", { name: "Set/sub/b.bin" })).toBeInTheDocument();
    expect(folderInput().value).toBe("/dl");
    expect(addButton()).not.toBeDisabled();
  });

  it("a failed inspection shows its text in the body; only Cancel goes on", async () => {
    const onNext = vi.fn();
    render(<Queue queue={["/t/bad.torrent", "/t/missing.torrent"]} onNext={onNext} />);
    await flush();
    expect(document.querySelector(".tint-danger")!.textContent).toBe("Not a valid torrent: missing info");
    expect(addButton()).toBeDisabled();
    await user().click(screen.getByRole("button", { name: "Cancel" }));
    await flush();
    expect(onNext).toHaveBeenCalledWith(false);
    expect(document.querySelector(".tint-danger")!.textContent).toMatch(/^Cannot read \/t\/missing.torrent/);
    expect(mock.callsOf("add_torrent")).toHaveLength(0);
  });

  it("a magnet link: size unknown, the note, no tree, an empty skip_files", async () => {
    render(<Queue queue={[MAGNET]} startPaused />);
    await flush();
    expect(document.querySelector(".add-facts")!.textContent).toContain("SizeUnknown until metadata arrives");
    expect(screen.getByText(/The file list is downloaded from peers/)).toBeInTheDocument();
    expect(document.querySelector(".file-tree")).toBeNull();
    await user().click(addButton());
    await flush();
    expect(mock.callsOf("add_torrent")).toEqual([
      { req: { source: MAGNET, save_path: "/dl", skip_files: [], paused: true, category: "" } },
    ]);
    expect(toast.success).toHaveBeenCalledWith("Added Seven");
  });

  it("sends the exact request: texts untrimmed, skipped files in list order, paused flag", async () => {
    const onNext = vi.fn();
    render(<Queue queue={[TORRENT]} onNext={onNext} />);
    await flush();
    const u = user();
    await u.clear(folderInput());
    await u.type(folderInput(), "  /data/x ");
    await u.type(screen.getByPlaceholderText("None"), " Books ");
    await u.click(screen.getByRole("checkbox", { name: "readme.txt" }));
    await u.click(screen.getByRole("checkbox", { name: "Set/a.bin" }));
    await u.click(screen.getByText("Do not start the download"));
    expect(document.querySelector(".add-facts dd")!.textContent).toBe("2.0 KiB selected of 3.0 KiB");
    await u.click(addButton());
    await flush();
    expect(mock.callsOf("add_torrent")).toEqual([
      { req: { source: TORRENT, save_path: "  /data/x ", skip_files: [0, 2], paused: true, category: " Books " } },
    ]);
    expect(toast.success).toHaveBeenCalledWith("Added Set");
    expect(onNext).toHaveBeenCalledTimes(1);
    expect(onNext).toHaveBeenCalledWith(true);
  });

  it("an add failure is an error toast; the dialog stays with every field as it was", async () => {
    mock.failNext("add_torrent", "Cannot use /nope: Permission denied");
    const onNext = vi.fn();
    render(<Queue queue={[TORRENT]} onNext={onNext} />);
    await flush();
    const u = user();
    await u.type(screen.getByPlaceholderText("None"), "Linux");
    await u.click(screen.getByRole("checkbox", { name: "readme.txt" }));
    await u.click(addButton());
    await flush();
    expect(toast.error).toHaveBeenCalledWith("Cannot use /nope: Permission denied");
    expect(onNext).not.toHaveBeenCalled();
    expect(title()).toBe("Set");
    expect((screen.getByPlaceholderText("None") as HTMLInputElement).value).toBe("Linux");
    expect(screen.getByRole("checkbox", { name: "readme.txt" })).toHaveAttribute("aria-checked", "false");
    expect(addButton()).not.toBeDisabled();
  });

  it.each<[string, (u: ReturnType<typeof user>) => Promise<void>]>([
    ["untick every file", async (u) => {
      await u.click(screen.getByRole("checkbox", { name: "Set" }));
      await u.click(screen.getByRole("checkbox", { name: "readme.txt" }));
    }],
    ["a folder of blanks", async (u) => {
      await u.clear(folderInput());
      await u.type(folderInput(), "   ");
    }],
  ])("%s disables 'Add torrent'", async (_, act) => {
    render(<Queue queue={[TORRENT]} />);
    await flush();
    await act(user());
    expect(addButton()).toBeDisabled();
  });

  it("unticking all reads 0 B selected; ticking one enables again", async () => {
    render(<Queue queue={[TORRENT]} />);
    await flush();
    const u = user();
    await u.click(screen.getByRole("checkbox", { name: "Set" }));
    await u.click(screen.getByRole("checkbox", { name: "readme.txt" }));
    expect(document.querySelector(".add-facts dd")!.textContent).toBe("0 B selected of 3.0 KiB");
    await u.click(screen.getByRole("checkbox", { name: "readme.txt" }));
    expect(addButton()).not.toBeDisabled();
  });

  it("a duplicate shows the notice, the listed torrent's own file choices read-only, and keeps 'Add torrent' disabled", async () => {
    const wanted = [true, false, true];
    const files = mock.core.state.files[TORRENT].files.map((f, index) => ({ index, ...f, progress: 0, wanted: wanted[index] }));
    mock.core.state.torrents = [mockTorrent({ id: 1, info_hash: fakeHash(3), files })];
    render(<Queue queue={[TORRENT]} />);
    await flush();
    expect(screen.getByText("This torrent is already in your list.")).toBeInTheDocument();
    expect(addButton()).toBeDisabled();
    const boxes = ["Set/a.bin", "Set/sub/b.bin", "readme.txt"].map((n) => screen.getByRole("checkbox", { name: n }));
    expect(boxes.map((b) => b.getAttribute("aria-checked"))).toEqual(wanted.map(String));
    for (const box of [...boxes, screen.getByRole("checkbox", { name: "Set" })]) expect(box).toBeDisabled();
    expect(screen.getByText(/selected of/).textContent).toBe("1.0 KiB selected of 3.0 KiB");
  });

  it("a listed torrent waiting for its metadata takes it from the file, without a folder or category to choose", async () => {
    mock.core.state.torrents = [mockTorrent({ id: 4, info_hash: fakeHash(3), has_metadata: false, category: "Films" })];
    render(<Queue queue={[TORRENT]} />);
    await flush();
    expect(screen.getByText(/This torrent is in your list, waiting for its metadata/)).toBeInTheDocument();
    expect(screen.queryByText("Save files to")).toBeNull();
    expect(screen.queryByText("Do not start the download")).toBeNull();
    await user().click(screen.getByRole("checkbox", { name: "readme.txt" }));
    await user().click(addButton());
    await flush();
    expect(mock.core.state.torrents).toHaveLength(1);
    const [mended] = mock.core.state.torrents;
    expect([mended.id, mended.name, mended.category, mended.has_metadata]).toEqual([4, "Set", "Films", true]);
    expect(mended.files.map((f) => f.wanted)).toEqual([true, true, false]);
  });

  // The tree shows what adding the file does: the listed torrent's own choices, read-only, when it
  // keeps them; else live boxes whose choices are sent and applied.
  it.each([
    { keeps: "its own choices", kept: [true, false, true], live: false, note: /the file choices shown below/,
      shown: [true, false, true], size: "1.0 KiB selected of 3.0 KiB", after: [true, false, true] },
    { keeps: "choices that skip every file", kept: [false, false, false], live: false,
      note: /the file choices shown below/, shown: [false, false, false], size: "0 B selected of 3.0 KiB",
      after: [false, false, false] },
    { keeps: "no choices", kept: undefined, live: true, note: /downloads the files ticked below/,
      shown: [true, true, true], size: "3.0 KiB selected of 3.0 KiB", after: [true, true, false] },
  ])("a listed torrent waiting for its metadata that keeps $keeps", async (c) => {
    mock.core.state.torrents = [
      mockTorrent({ id: 4, info_hash: fakeHash(3), has_metadata: false, files: [], kept_wanted: c.kept }),
    ];
    render(<Queue queue={[TORRENT]} />);
    await flush();
    expect(screen.getByText(c.note)).toBeInTheDocument();
    const boxes = () => ["Set/a.bin", "Set/sub/b.bin", "readme.txt"].map((n) => screen.getByRole("checkbox", { name: n }));
    expect(boxes().map((b) => b.getAttribute("aria-checked"))).toEqual(c.shown.map(String));
    for (const box of [...boxes(), screen.getByRole("checkbox", { name: "Set" })]) {
      if (c.live) expect(box).not.toBeDisabled();
      else expect(box).toBeDisabled();
    }
    // A click on readme.txt unticks it only where the choice is the dialog's.
    await user().click(boxes()[2]);
    expect(screen.getByText(/selected of/).textContent).toBe(c.size);
    expect(addButton()).not.toBeDisabled();
    await user().click(addButton());
    await flush();
    expect(mock.core.state.torrents).toHaveLength(1);
    expect(mock.core.state.torrents[0].files.map((f) => f.wanted)).toEqual(c.after);
  });

  it("a late inspection answer for a cancelled entry is dropped", async () => {
    mock.hold("inspect_source");
    render(<Queue queue={[TORRENT, "/t/other.torrent"]} />);
    await flush();
    await user().click(screen.getByRole("button", { name: "Cancel" }));
    await flush();
    // The other entry's answer first, then the cancelled one's.
    await act(async () => void mock.release("inspect_source", "lifo"));
    await flush();
    expect(title()).toBe("Other");
    expect(screen.queryByRole("checkbox", { name: "Set/a.bin" })).toBeNull();
  });

  it("the same text queued twice is inspected twice, with its own file choice", async () => {
    render(<Queue queue={[TORRENT, TORRENT]} />);
    await flush();
    const u = user();
    await u.click(screen.getByRole("checkbox", { name: "readme.txt" }));
    await u.click(screen.getByRole("button", { name: "Cancel" }));
    await flush();
    expect(mock.callsOf("inspect_source")).toEqual([{ source: TORRENT }, { source: TORRENT }]);
    expect(screen.getByRole("checkbox", { name: "readme.txt" })).toHaveAttribute("aria-checked", "true");
  });

  it("while adding: Cancel disabled, Escape and close ignored; the end steps on once", async () => {
    mock.hold("add_torrent");
    const onNext = vi.fn();
    render(<Queue queue={[TORRENT, "/t/other.torrent"]} onNext={onNext} />);
    await flush();
    const u = user();
    await u.click(addButton());
    await flush();
    expect(screen.getByRole("button", { name: "Cancel" })).toBeDisabled();
    expect(addButton()).toHaveAttribute("aria-busy", "true");
    await u.keyboard("{Escape}");
    await u.click(screen.getByRole("button", { name: "Close" }));
    expect(onNext).not.toHaveBeenCalled();
    await act(async () => void mock.release("add_torrent"));
    await flush();
    expect(onNext).toHaveBeenCalledTimes(1);
    expect(title()).toBe("Other");
  });

  it("Escape and the close button dismiss without a request", async () => {
    const onNext = vi.fn();
    render(<Queue queue={[TORRENT, "/t/other.torrent", MAGNET]} onNext={onNext} />);
    await flush();
    const u = user();
    await u.keyboard("{Escape}");
    await flush();
    await u.click(screen.getByRole("button", { name: "Close" }));
    await flush();
    expect(onNext.mock.calls).toEqual([[false], [false]]);
    expect(title()).toBe("Seven");
    expect(screen.queryByText(/more waiting/)).toBeNull();
    expect(mock.callsOf("add_torrent")).toHaveLength(0);
  });

  it("settings arriving re-read the source with the loaded folder and paused flag", async () => {
    const { rerender } = render(<Queue queue={[TORRENT]} defaultDir="" />);
    await flush();
    expect(addButton()).toBeDisabled();
    await user().click(screen.getByRole("checkbox", { name: "readme.txt" }));
    rerender(<Queue queue={[TORRENT]} defaultDir="/home/me/Downloads" startPaused />);
    await flush();
    expect(mock.callsOf("inspect_source")).toHaveLength(2);
    expect(folderInput().value).toBe("/home/me/Downloads");
    expect(screen.getByRole("checkbox", { name: "Start paused" })).toHaveAttribute("aria-checked", "true");
    expect(screen.getByRole("checkbox", { name: "readme.txt" })).toHaveAttribute("aria-checked", "true");
  });

  it("the category is kept for the next source; suggestions come from a datalist", async () => {
    render(<Queue queue={[TORRENT, "/t/other.torrent"]} />);
    await flush();
    const u = user();
    await u.type(screen.getByPlaceholderText("None"), "Linux");
    await u.click(screen.getByRole("button", { name: "Cancel" }));
    await flush();
    const input = screen.getByPlaceholderText("None") as HTMLInputElement;
    expect(input.value).toBe("Linux");
    const list = document.getElementById(input.getAttribute("list")!)!;
    expect(Array.from(list.querySelectorAll("option")).map((o) => o.value)).toEqual(["Books", "Linux"]);
  });

  it("Browse: the picker starts in the folder text; an answer replaces it, a cancel keeps it", async () => {
    render(<Queue queue={[TORRENT]} />);
    await flush();
    const u = user();
    mock.answerDialog("/picked/place", null);
    await u.click(screen.getByRole("button", { name: "Browse for folder" }));
    await flush();
    expect(folderInput().value).toBe("/picked/place");
    await u.click(screen.getByRole("button", { name: "Browse for folder" }));
    await flush();
    expect(folderInput().value).toBe("/picked/place");
    await u.clear(folderInput());
    await u.type(folderInput(), "  ");
    await u.click(screen.getByRole("button", { name: "Browse for folder" }));
    await flush();
    expect(mock.dialogCalls).toEqual([
      { directory: true, defaultPath: "/dl", title: "Save files to" },
      { directory: true, defaultPath: "/picked/place", title: "Save files to" },
      { directory: true, title: "Save files to" },
    ]);
  });
});

describe("MagnetLinksDialog", () => {
  const a = "magnet:?xt=urn:btih:aaaa";
  const b = "magnet:?xt=urn:btih:bbbb";
  it.each<[string, string, string[], string | null]>([
    ["two links on one line", `${a} ${b}`, [a, b], null],
    ["tabs, blank lines and padding", `\n\t ${a}\n\n  ${b}\t\n`, [a, b], null],
    ["a link pasted twice stays twice", `${a}\n${a}`, [a, a], null],
    ["a capital M is invalid", `${a}\nMagnet:?xt=1`, [a, "Magnet:?xt=1"], "Magnet:?xt=1"],
    ["the first invalid one is named", `http://x\nftp://y`, ["http://x", "ftp://y"], "http://x"],
    ["blank text", "  \n\t ", [], null],
  ])("%s", (_, text, links, invalid) => {
    expect(parseMagnetLinks(text)).toEqual({ links, invalid });
  });

  it("cuts the error line at 60 code points, never inside a pair", () => {
    const emoji = "😀".repeat(70);
    expect(Array.from(firstCodePoints(emoji, 60))).toHaveLength(60);
    expect(firstCodePoints("short", 60)).toBe("short");
  });

  function Host({ onSubmit }: { onSubmit: (l: string[]) => void }) {
    const [open, setOpen] = useState(true);
    return (
      <>
        <button type="button" onClick={() => setOpen(true)}>
          reopen
        </button>
        <MagnetLinksDialog open={open} onClose={() => setOpen(false)} onSubmit={onSubmit} />
      </>
    );
  }

  it("focus on the text; Continue only for valid links; the error line; text kept after Cancel", async () => {
    const onSubmit = vi.fn();
    render(<Host onSubmit={onSubmit} />);
    const area = () => screen.getByRole("textbox", { name: "Magnet links" });
    const go = () => screen.getByRole("button", { name: "Continue" });
    expect(area()).toHaveFocus();
    expect(go()).toBeDisabled();
    const u = user();
    await u.type(area(), `${a} x${"é".repeat(80)}`);
    expect(go()).toBeDisabled();
    expect(document.querySelector(".magnet-error")!.textContent).toBe(`Not a magnet link: x${"é".repeat(59)}`);
    await u.click(screen.getByRole("button", { name: "Cancel" }));
    await u.click(screen.getByRole("button", { name: "reopen" }));
    expect((area() as HTMLTextAreaElement).value).toBe(`${a} x${"é".repeat(80)}`);
    await u.clear(area());
    await u.type(area(), `${a}\n${b}`);
    await u.click(go());
    expect(onSubmit).toHaveBeenCalledWith([a, b]);
    expect((area() as HTMLTextAreaElement).value).toBe("");
  });
});

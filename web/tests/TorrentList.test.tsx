import { describe, expect, it, vi } from "vitest";
import { useState } from "react";
import { act, fireEvent, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import fc from "fast-check";
import { TorrentList, sortRows, type ColumnKey, type TorrentListProps } from "../src/views/TorrentList";
import type { TorrentSummary } from "../src/types";
import { row } from "./rows";

type Callbacks = Omit<TorrentListProps, "rows" | "selected" | "onSelect" | "loading">;

/** The names of the actions the list asked for, in order. */
const asked = (onAction: Callbacks["onAction"]) => vi.mocked(onAction).mock.calls.map(([action]) => action.name);

function renderList(rows: TorrentSummary[], initial: number[] = []) {
  const callbacks: Callbacks = {
    onOpen: vi.fn(),
    onAction: vi.fn(),
    onAddClick: vi.fn(),
  };
  const onSelect = vi.fn();
  let setRows: (r: TorrentSummary[]) => void = () => {};
  let current: number[] = initial;
  function Host() {
    const [selected, setSelected] = useState(initial);
    const [shown, setShown] = useState(rows);
    setRows = setShown;
    current = selected;
    return (
      <TorrentList
        rows={shown}
        selected={selected}
        onSelect={(ids) => {
          onSelect(ids);
          setSelected(ids);
        }}
        {...callbacks}
      />
    );
  }
  const utils = render(<Host />);
  return {
    ...utils,
    callbacks,
    onSelect,
    selected: () => current,
    setRows: (r: TorrentSummary[]) => act(() => setRows(r)),
    shownIds: () => screen.queryAllByRole("row").slice(1).map((r) => Number(r.getAttribute("data-id"))),
    rowOf: (id: number) => document.querySelector(`[data-id="${id}"]`) as HTMLElement,
    header: (label: string) => screen.getByRole("columnheader", { name: label }),
  };
}

describe("sorting", () => {
  const rows = [
    row(1, { name: "beta", status: "seeding", eta: null, ratio: 1 }),
    row(2, { name: "Alpha", status: "downloading", eta: 50, ratio: 1 }),
    row(3, { name: "alpha", status: "paused", complete: true, eta: null, ratio: 2 }),
    row(4, { name: "Gamma", status: "error", eta: 10, ratio: 0 }),
    row(5, { name: "delta", status: "metadata", eta: null, ratio: 1 }),
    row(6, { name: "epsilon", status: "queued", eta: 50, ratio: 1 }),
    row(7, { name: "zeta", status: "checking", eta: null, ratio: 1 }),
    row(8, { name: "Eta", status: "paused", eta: null, ratio: null as unknown as number }),
  ];
  it.each<[ColumnKey, 1 | -1, number[]]>([
    ["added_on", 1, [1, 2, 3, 4, 5, 6, 7, 8]],
    ["name", 1, [2, 3, 1, 5, 6, 8, 4, 7]],
    ["name", -1, [7, 4, 8, 6, 5, 1, 3, 2]],
    ["status", 1, [7, 2, 4, 5, 3, 8, 6, 1]],
    ["eta", 1, [4, 2, 6, 1, 3, 5, 7, 8]],
    ["eta", -1, [8, 7, 5, 3, 1, 6, 2, 4]],
    ["ratio", 1, [4, 8, 1, 2, 5, 6, 7, 3]],
  ])("by %s in direction %s", (key, dir, ids) => {
    expect(sortRows(rows, { key, dir }).map((r) => r.id)).toEqual(ids);
  });

  it("a header click sorts ascending, a second descending, a third ascending again", async () => {
    const list = renderList([row(1, { size: 30 }), row(2, { size: 10 }), row(3, { size: 20 })]);
    expect(list.header("Added On")).toHaveAttribute("aria-sort", "ascending");
    await userEvent.click(list.header("Size"));
    expect(list.shownIds()).toEqual([2, 3, 1]);
    expect(list.header("Size")).toHaveAttribute("aria-sort", "ascending");
    expect(list.header("Added On")).toHaveAttribute("aria-sort", "none");
    await userEvent.click(list.header("Size"));
    expect(list.shownIds()).toEqual([1, 3, 2]);
    expect(list.header("Size")).toHaveAttribute("aria-sort", "descending");
    await userEvent.click(list.header("Size"));
    expect(list.shownIds()).toEqual([2, 3, 1]);
  });
});

describe("selection by mouse", () => {
  const five = [1, 2, 3, 4, 5].map((id) => row(id));
  it("click, Ctrl-click, Shift-click from the anchor", async () => {
    const user = userEvent.setup();
    const list = renderList(five);
    await user.click(list.rowOf(2));
    expect(list.selected()).toEqual([2]);
    await user.keyboard("{Control>}");
    await user.click(list.rowOf(4));
    await user.keyboard("{/Control}");
    expect(list.selected()).toEqual([2, 4]);
    await user.keyboard("{Shift>}");
    await user.click(list.rowOf(5));
    expect(list.selected()).toEqual([4, 5]);
    await user.click(list.rowOf(1)); // same anchor (4) for the second Shift-click
    await user.keyboard("{/Shift}");
    expect(list.selected()).toEqual([1, 2, 3, 4]);
    expect(list.rowOf(3)).toHaveAttribute("aria-selected", "true");
    expect(list.rowOf(5)).toHaveAttribute("aria-selected", "false");
  });

  it("Shift-click with no anchor acts as a plain click and sets the anchor", async () => {
    const user = userEvent.setup();
    const list = renderList(five, [1, 2]);
    await user.keyboard("{Shift>}");
    await user.click(list.rowOf(3));
    expect(list.selected()).toEqual([3]);
    await user.click(list.rowOf(5));
    await user.keyboard("{/Shift}");
    expect(list.selected()).toEqual([3, 4, 5]);
  });

  it("Ctrl-click on the only selected row empties the selection and anchors there", async () => {
    const user = userEvent.setup();
    const list = renderList(five);
    await user.click(list.rowOf(3));
    await user.keyboard("{Control>}");
    await user.click(list.rowOf(3));
    await user.keyboard("{/Control}");
    expect(list.selected()).toEqual([]);
    await user.keyboard("{Shift>}");
    await user.click(list.rowOf(1));
    await user.keyboard("{/Shift}");
    expect(list.selected()).toEqual([1, 2, 3]);
  });

  it("Shift-click whose anchor is no longer shown acts as a plain click", async () => {
    const user = userEvent.setup();
    const list = renderList(five);
    await user.click(list.rowOf(2));
    list.setRows(five.filter((r) => r.id !== 2));
    await user.keyboard("{Shift>}");
    await user.click(list.rowOf(4));
    await user.keyboard("{/Shift}");
    expect(list.selected()).toEqual([4]);
  });

  it("double-click opens the row", async () => {
    const user = userEvent.setup();
    const list = renderList(five);
    await user.dblClick(within(list.rowOf(4)).getByText("Torrent 4"));
    expect(list.callbacks.onOpen).toHaveBeenCalledWith(4);
    expect(list.selected()).toEqual([4]);
  });
});

describe("keyboard", () => {
  const four = [1, 2, 3, 4].map((id) => row(id));
  it.each<[string, number[], string, number[]]>([
    ["ArrowDown with nothing selected", [], "{ArrowDown}", [1]],
    ["ArrowUp with nothing selected", [], "{ArrowUp}", [1]],
    ["ArrowDown moves on", [2], "{ArrowDown}", [3]],
    ["ArrowUp at the first row", [1], "{ArrowUp}", [1]],
    ["ArrowDown at the last row", [4], "{ArrowDown}", [4]],
    ["ArrowDown from the last id of a selection", [3, 1], "{ArrowDown}", [2]],
    ["Ctrl+A selects every shown row", [2], "{Control>}a{/Control}", [1, 2, 3, 4]],
    ["ArrowDown after Ctrl+A", [], "{Control>}a{/Control}{ArrowDown}", [4]],
    ["ArrowUp after Ctrl+A", [], "{Control>}a{/Control}{ArrowUp}", [3]],
    ["a selection hidden by filters counts as none", [9], "{ArrowDown}", [1]],
    ["Shift+ArrowDown is a plain ArrowDown", [1], "{Shift>}{ArrowDown}{/Shift}", [2]],
  ])("%s", async (_, initial, keys, expected) => {
    const list = renderList(four, initial);
    screen.getByRole("grid").focus();
    await userEvent.keyboard(keys);
    expect(list.selected()).toEqual(expected);
  });

  it("Delete asks the main view; keys do nothing while no row is shown", async () => {
    const list = renderList(four, [2]);
    screen.getByRole("grid").focus();
    await userEvent.keyboard("{Delete}");
    expect(asked(list.callbacks.onAction)).toEqual(["delete"]);
    list.setRows([]);
    await userEvent.keyboard("{Delete}{ArrowDown}{Control>}a{/Control}");
    expect(asked(list.callbacks.onAction)).toEqual(["delete"]);
    expect(list.onSelect).not.toHaveBeenCalled();
  });
});

describe("context menu", () => {
  it("a right-click on an unselected row selects it alone; on a selected row keeps the selection", async () => {
    const list = renderList([1, 2, 3].map((id) => row(id)), [1, 2]);
    fireEvent.mouseDown(list.rowOf(2), { button: 2 });
    expect(list.selected()).toEqual([1, 2]);
    fireEvent.mouseDown(list.rowOf(3), { button: 2 });
    expect(list.selected()).toEqual([3]);
  });

  it.each<[string, string]>([
    ["Resume", "resume"],
    ["Pause", "pause"],
    ["Open destination folder", "reveal"],
    ["Set category...", "category"],
    ["Delete...", "delete"],
  ])("%s asks for %s", async (label, name) => {
    const list = renderList([row(1, { status: "paused" })], [1]);
    fireEvent.contextMenu(list.rowOf(1));
    const menu = await screen.findByRole("menu");
    expect(within(menu).getAllByRole("menuitem").map((m) => m.textContent)).toEqual([
      "Resume",
      "Pause",
      "Open destination folder",
      "Set category...",
      "Delete...",
    ]);
    await userEvent.click(within(menu).getByRole("menuitem", { name: label }));
    expect(asked(list.callbacks.onAction)).toEqual([name]);
    expect(screen.queryByRole("menu")).toBeNull();
  });
});

describe("cells", () => {
  const cells = (r: TorrentSummary) => {
    renderList([r]);
    return Array.from(document.querySelectorAll<HTMLElement>('[data-id] [role="gridcell"]'));
  };
  const col = (name: string) =>
    ["Name", "Size", "Progress", "Status", "Seeds", "Peers", "Down", "Up", "ETA", "Ratio", "Category", "Added"].indexOf(name);

  it.each<[string, Partial<TorrentSummary>, string, string]>([
    ["no metadata shows ? as size", { has_metadata: false, size: 12345 }, "Size", "?"],
    ["size", { size: 1536 }, "Size", "1.5 KiB"],
    ["speed 0 is empty", { dl_speed: 0 }, "Down", ""],
    ["speed below 1 B/s", { dl_speed: 0.5 }, "Down", "0 B/s"],
    ["upload speed", { ul_speed: 1536 }, "Up", "1.5 KiB/s"],
    ["downloading without ETA", { status: "downloading", eta: null }, "ETA", "∞"],
    ["downloading with ETA", { status: "downloading", eta: 61 }, "ETA", "1m 1s"],
    ["seeding has no ETA", { status: "seeding", eta: 61 }, "ETA", ""],
    ["swarm seeds 0", { seeds: 3, swarm_seeds: 0 }, "Seeds", "3 (0)"],
    ["no swarm seeds", { seeds: 3, swarm_seeds: null }, "Seeds", "3"],
    ["swarm peers", { peers: 4, swarm_peers: 120 }, "Peers", "4 (120)"],
    ["ratio 0", { ratio: 0 }, "Ratio", "0.00"],
    ["ratio rounds", { ratio: 1.005 }, "Ratio", "1.00"],
    ["null ratio", { ratio: null as unknown as number }, "Ratio", "0.00"],
    ["added 0", { added_on: 0 }, "Added", "-"],
    ["added", { added_on: 1_700_000_000 }, "Added", "2023-11-14 22:13"],
    ["paused complete", { status: "paused", complete: true }, "Status", "Completed"],
    ["queued", { status: "queued" }, "Status", "Queued"],
    ["metadata", { status: "metadata" }, "Status", "Fetching info"],
    ["category as given", { category: " Linux " }, "Category", " Linux "],
  ])("%s", (_, fields, column, text) => {
    expect(cells(row(1, fields))[col(column)].textContent).toBe(text);
  });

  it.each<[Partial<TorrentSummary>, string, string]>([
    [{ status: "error", complete: true, error: "disk full" }, "tone-danger", "st-error"],
    [{ status: "paused", complete: true }, "tone-muted", ""],
    [{ status: "seeding", complete: true }, "tone-up", "st-up"],
    [{ status: "downloading" }, "tone-down", "st-down"],
    [{ status: "queued" }, "tone-down", ""],
  ])("%j: bar %s, status %s", (fields, tone, statusClass) => {
    const c = cells(row(1, fields));
    expect(c[col("Progress")].querySelector(`.${tone}`)).not.toBeNull();
    const status = c[col("Status")];
    for (const cls of ["st-error", "st-up", "st-down"]) expect(status.classList.contains(cls)).toBe(cls === statusClass);
  });

  it("an errored torrent's error is the hover text of name and status", () => {
    const c = cells(row(1, { status: "error", error: "No space left" }));
    expect(c[col("Name")].title).toBe("No space left");
    expect(c[col("Status")].title).toBe("No space left");
    expect(c[col("Status")].textContent).toBe("Errored");
  });

  it("without an error the name is its own hover text and the status has none", () => {
    const c = cells(row(1, { name: "Ubuntu" }));
    expect(c[col("Name")].title).toBe("Ubuntu");
    expect(c[col("Status")].hasAttribute("title")).toBe(false);
  });

  it("a cell its column cuts short shows its whole text on hover, until it fits again; own hover texts stay", () => {
    const c = cells(
      row(1, { status: "error", error: "No space left", name: "Ubuntu", category: "A rather long category", seeds: 3, swarm_seeds: 12345 }),
    );
    // jsdom lays nothing out: the widths are set by hand, as the window would measure them.
    const widths = (cell: HTMLElement, scroll: number, client: number) => {
      Object.defineProperty(cell, "scrollWidth", { configurable: true, value: scroll });
      Object.defineProperty(cell, "clientWidth", { configurable: true, value: client });
    };
    const category = c[col("Category")];
    widths(category, 150, 80);
    fireEvent.mouseOver(category);
    expect(category.title).toBe("A rather long category");
    widths(category, 80, 80);
    fireEvent.mouseOver(category);
    expect(category.hasAttribute("title")).toBe(false);
    for (const own of [c[col("Name")], c[col("Status")]]) {
      widths(own, 150, 80);
      fireEvent.mouseOver(own);
      expect(own.title).toBe("No space left");
    }
    // The pointer on a part of a cell (the faint swarm count) counts for the whole cell.
    const seeds = c[col("Seeds")];
    widths(seeds, 150, 54);
    fireEvent.mouseOver(seeds.querySelector(".faint")!);
    expect(seeds.title).toBe("3 (12345)");
  });
});

describe("empty state", () => {
  it("shows the header and the invitation; the link adds; header clicks still sort", async () => {
    const list = renderList([]);
    expect(screen.getAllByRole("columnheader")).toHaveLength(12);
    expect(screen.getByText("No torrents here")).toBeInTheDocument();
    await userEvent.click(screen.getByRole("button", { name: "add a torrent or magnet link" }));
    expect(list.callbacks.onAddClick).toHaveBeenCalled();
    await userEvent.click(list.header("Name"));
    expect(list.header("Name")).toHaveAttribute("aria-sort", "ascending");
  });
});

describe("hostile snapshots", () => {
  const hostileText = fc.oneof(
    fc.string(),
    fc.constantFrom("<img src=x onerror=alert(1)>", "javascript:alert(1)", "\u202Eevil", "__proto__", "constructor"),
    fc.constant(null),
  );
  const hostileNumber = fc.oneof(fc.double(), fc.integer(), fc.constant(null), fc.constant(-1));
  const hostileRow = fc.record({
    id: fc.nat(1000),
    name: hostileText,
    info_hash: hostileText,
    size: hostileNumber,
    has_metadata: fc.oneof(fc.boolean(), fc.constant(null)),
    progress: hostileNumber,
    status: fc.oneof(fc.constantFrom("metadata", "checking", "downloading", "queued", "seeding", "paused", "error"), hostileText),
    error: hostileText,
    complete: fc.oneof(fc.boolean(), fc.constant(null)),
    seeds: hostileNumber,
    peers: hostileNumber,
    swarm_seeds: hostileNumber,
    swarm_peers: hostileNumber,
    dl_speed: hostileNumber,
    ul_speed: hostileNumber,
    eta: hostileNumber,
    ratio: hostileNumber,
    category: hostileText,
    added_on: hostileNumber,
  });

  it("random rows with hostile strings and nulls sort and draw without throwing", () => {
    const keys: ColumnKey[] = ["name", "size", "progress", "status", "seeds", "peers", "dl_speed", "ul_speed", "eta", "ratio", "category", "added_on"];
    fc.assert(
      fc.property(fc.uniqueArray(hostileRow, { selector: (r) => r.id, maxLength: 12 }), fc.constantFrom(...keys), (rows, key) => {
        const list = rows as unknown as TorrentSummary[];
        const sorted = sortRows(list, { key, dir: 1 });
        expect(sorted).toHaveLength(list.length);
        const { unmount } = render(
          <TorrentList rows={list} selected={[]} onSelect={() => {}} onOpen={() => {}} onAction={() => {}} onAddClick={() => {}} />,
        );
        expect(document.querySelectorAll("[data-id]")).toHaveLength(list.length);
        expect(document.querySelector("[role=grid] img")).toBeNull();
        unmount();
      }),
      { numRuns: 60 },
    );
  });
});

describe("a long list draws only the rows in view", () => {
  const many = (n: number) => Array.from({ length: n }, (_, i) => row(i + 1, { size: ((i * 7919) % n) + 1 }));
  const VIEW = 300; // px of list, header included
  const ROW = 29.5;

  // jsdom lays nothing out: the list gets a height, and a scroll is a scrollTop and its event.
  function sized(list: ReturnType<typeof renderList>) {
    const grid = screen.getByRole("grid");
    Object.defineProperty(grid, "clientHeight", { configurable: true, value: VIEW });
    fireEvent.scroll(grid);
    const scrollTo = (top: number) => {
      grid.scrollTop = top;
      fireEvent.scroll(grid);
    };
    return { ...list, grid, scrollTo };
  }
  const rowIndexes = () => screen.queryAllByRole("row").map((r) => Number(r.getAttribute("aria-rowindex")));

  it("5,000 rows: a window of them in the document, with row count and indexes for assistive technology", () => {
    const list = sized(renderList(many(5000)));
    expect(list.grid).toHaveAttribute("aria-rowcount", "5001");
    const drawn = list.shownIds();
    expect(drawn.length).toBeGreaterThan(VIEW / ROW);
    expect(drawn.length).toBeLessThan(40);
    expect(drawn.slice(0, 3)).toEqual([1, 2, 3]);
    expect(rowIndexes().slice(0, 3)).toEqual([1, 2, 3]); // the header is row 1
    list.scrollTo(2500 * ROW);
    const ids = list.shownIds();
    expect(ids).toContain(2501);
    expect(ids).not.toContain(1);
    expect(ids.length).toBeLessThan(60);
    // Indexes follow the shown order, whatever ids the rows have.
    const rows = screen.queryAllByRole("row").slice(1);
    for (const r of rows) expect(Number(r.getAttribute("aria-rowindex"))).toBe(Number(r.getAttribute("data-id")) + 1);
    expect(document.querySelector(".tl-body")!.getAttribute("style")).toContain(`height: ${5000 * ROW}px`);
  });

  it("sorting 5,000 rows draws the first of the new order", async () => {
    const list = sized(renderList(many(5000)));
    await userEvent.click(list.header("Size"));
    const bySize = sortRows(many(5000), { key: "size", dir: 1 }).map((r) => r.id);
    expect(list.shownIds().slice(0, 5)).toEqual(bySize.slice(0, 5));
    await userEvent.click(list.header("Size"));
    expect(list.shownIds().slice(0, 5)).toEqual(bySize.slice(-5).reverse());
  });

  it("Shift-click takes in the rows scrolled past; Ctrl+A takes every row, drawn or not", async () => {
    const user = userEvent.setup();
    const list = sized(renderList(many(5000)));
    await user.click(list.rowOf(3));
    list.scrollTo(1000 * ROW);
    await user.keyboard("{Shift>}");
    await user.click(list.rowOf(1003));
    await user.keyboard("{/Shift}");
    expect(list.selected()).toEqual(Array.from({ length: 1001 }, (_, i) => i + 3));
    expect(list.rowOf(1003)).toHaveAttribute("aria-selected", "true");
    list.grid.focus();
    await user.keyboard("{Control>}a{/Control}");
    expect(list.selected()).toHaveLength(5000);
  });

  it.each<[string, number, number, string, number, (top: number) => boolean]>([
    // Row id n is at position n - 1; the view holds 9.2 rows below the 28 px header.
    ["ArrowDown past the bottom of the view scrolls just enough", 0, 8, "{ArrowDown}{ArrowDown}{ArrowDown}", 11, (top) => top === 11 * ROW - (VIEW - 28)],
    ["ArrowUp above the view scrolls back to the row", 100 * ROW, 50, "{ArrowUp}", 49, (top) => top === 48 * ROW],
    ["ArrowDown far from a scrolled-away selection brings it back", 3000 * ROW, 10, "{ArrowDown}", 11, (top) => top === 10 * ROW],
    ["a row already in view does not scroll", 0, 2, "{ArrowDown}", 3, (top) => top === 0],
  ])("%s", async (_, startTop, startId, keys, selectedId, topOk) => {
    const list = sized(renderList(many(5000), [startId]));
    list.scrollTo(startTop);
    list.grid.focus();
    await userEvent.keyboard(keys);
    expect(list.selected()).toEqual([selectedId]);
    expect(topOk(list.grid.scrollTop)).toBe(true);
    expect(list.rowOf(selectedId)).toHaveAttribute("aria-selected", "true");
  });

  it("the context menu works on a row far down the list", async () => {
    const list = sized(renderList(many(5000), [1]));
    list.scrollTo(4990 * ROW);
    fireEvent.mouseDown(list.rowOf(4995), { button: 2 });
    expect(list.selected()).toEqual([4995]);
    fireEvent.contextMenu(list.rowOf(4995));
    const menu = await screen.findByRole("menu");
    await userEvent.click(within(menu).getByRole("menuitem", { name: "Delete..." }));
    expect(asked(list.callbacks.onAction)).toEqual(["delete"]);
  });
});

describe("loading", () => {
  it("says it is loading instead of empty until rows come; keys do nothing meanwhile", async () => {
    const onSelect = vi.fn();
    const props = { selected: [], onSelect, onOpen: vi.fn(), onAction: vi.fn(), onAddClick: vi.fn() };
    const { rerender } = render(<TorrentList rows={[]} loading {...props} />);
    expect(screen.getByRole("status").textContent).toBe("Loading torrents...");
    expect(screen.queryByText("No torrents here")).toBeNull();
    expect(screen.getAllByRole("columnheader")).toHaveLength(12);
    screen.getByRole("grid").focus();
    await userEvent.keyboard("{ArrowDown}{Control>}a{/Control}");
    expect(onSelect).not.toHaveBeenCalled();
    rerender(<TorrentList rows={[]} {...props} />);
    expect(screen.queryByRole("status")).toBeNull();
    expect(screen.getByText("No torrents here")).toBeInTheDocument();
  });
});

import { describe, expect, it, vi } from "vitest";
import { useState } from "react";
import { render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import fc from "fast-check";
import {
  FileTree,
  buildFileTree,
  collectFiles,
  folderCheck,
  folderProgress,
  treeRows,
  type FolderNode,
} from "../src/views/FileTree";
import type { FileRow } from "../src/types";

const file = (index: number, path: string, size = 100, fields: Partial<FileRow> = {}): FileRow => ({
  index,
  path,
  size,
  progress: 0,
  wanted: true,
  ...fields,
});
const files = (...paths: string[]) => paths.map((p, i) => file(i, p));

/** The drawn order as "d:<path>@depth" / "f:<index>@depth". */
const order = (list: FileRow[], collapsed: string[] = []) =>
  treeRows(buildFileTree(list), new Set(collapsed)).map((r) => `${r.key}@${r.depth}`);

describe("buildFileTree and the drawn rows", () => {
  it.each<[string, string[], string[]]>([
    ["flat files: no folder row", ["a.iso", "b.txt"], ["f:0@0", "f:1@0"]],
    ["folders in first-occurrence order, before files", ["a/x", "b/y", "a/c/z"], ["d:/a@0", "d:/a/c@1", "f:2@2", "f:0@1", "d:/b@0", "f:1@1"]],
    ["files at the top come after the folders", ["top", "d/f"], ["d:/d@0", "f:1@1", "f:0@0"]],
    ["names are case-sensitive", ["A/x", "a/y"], ["d:/A@0", "f:0@1", "d:/a@0", "f:1@1"]],
    ["an empty component makes a folder with an empty name", ["a//x"], ["d:/a@0", "d:/a/@1", "f:0@2"]],
    ["a leading slash makes an empty top folder", ["/x"], ["d:/@0", "f:0@1"]],
    ["__proto__ and constructor are plain folders", ["__proto__/a", "constructor/b", "__proto__/c"], ["d:/__proto__@0", "f:0@1", "f:2@1", "d:/constructor@0", "f:1@1"]],
  ])("%s", (_, paths, expected) => {
    expect(order(files(...paths))).toEqual(expected);
  });

  it("collapsing hides everything below the folder but keeps its row", () => {
    expect(order(files("a/x", "b/y", "a/c/z"), ["/a"])).toEqual(["d:/a@0", "d:/b@0", "f:1@1"]);
    expect(order(files("a/x", "b/y", "a/c/z"), ["/a/c"])).toEqual(["d:/a@0", "d:/a/c@1", "f:0@1", "d:/b@0", "f:1@1"]);
  });

  it("sums sizes, progress and wanted counts over every file under a folder", () => {
    const root = buildFileTree([
      file(0, "a/x", 300, { progress: 1 }),
      file(1, "a/c/z", 100, { progress: 0.5, wanted: false }),
      file(2, "b/y", 0),
    ]);
    const [a, b] = root.dirs;
    expect([a.size, a.fileCount, a.wantedCount]).toEqual([400, 2, 1]);
    expect(folderProgress(a)).toBeCloseTo(350 / 400);
    expect(folderCheck(a)).toBe("indeterminate");
    expect(folderProgress(b)).toBe(1); // zero bytes read as done
    expect(folderCheck(a.dirs[0])).toBe(false);
    expect(collectFiles(a).map((f) => f.index)).toEqual([0, 1]);
    expect(collectFiles(root).map((f) => f.index)).toEqual([0, 1, 2]);
  });

  it("a path of 10,000 components builds, collects and draws without recursion", () => {
    const parts = Array.from({ length: 10_000 }, (_, i) => `d${i}`);
    const list = [file(0, parts.join("/"), 5), file(1, "d0/d1/d2/other", 7)];
    const root = buildFileTree(list);
    expect(collectFiles(root).map((f) => f.index)).toEqual([1, 0]);
    expect(root.dirs[0].size).toBe(12);
    expect(treeRows(root, new Set()).length).toBe(9_999 + 2);
    expect(treeRows(root, new Set(["/d0/d1/d2"])).map((r) => r.key)).toEqual(["d:/d0", "d:/d0/d1", "d:/d0/d1/d2"]);
  });

  it("20,000 files in 200 folders build and draw in one pass", () => {
    const list = Array.from({ length: 20_000 }, (_, i) => file(i, `f${i % 200}/n${i}`, 1));
    const root = buildFileTree(list);
    expect(root.dirs.length).toBe(200);
    expect(root.size).toBe(20_000);
    expect(treeRows(root, new Set()).length).toBe(20_200);
  });

  it("property: every file appears once, folder sizes are sums, nothing throws", () => {
    const component = fc.constantFrom("a", "b", "", "__proto__", "constructor", "toString", "é", "x y");
    const paths = fc.array(fc.array(component, { minLength: 1, maxLength: 6 }).map((c) => c.join("/")), { maxLength: 40 });
    fc.assert(
      fc.property(paths, fc.array(fc.nat(1000), { minLength: 40, maxLength: 40 }), (list, sizes) => {
        const rows = list.map((p, i) => file(i, p, sizes[i]));
        const root = buildFileTree(rows);
        expect(collectFiles(root).map((f) => f.index).sort((x, y) => x - y)).toEqual(rows.map((f) => f.index));
        const drawn = treeRows(root, new Set()).filter((r) => r.kind === "file").map((r) => r.key);
        expect(new Set(drawn).size).toBe(rows.length);
        const stack: FolderNode[] = [root];
        while (stack.length) {
          const node = stack.pop()!;
          expect(node.size).toBe(collectFiles(node).reduce((s, f) => s + f.size, 0));
          stack.push(...node.dirs);
        }
      }),
    );
  });
});

/** Holds the files and applies every toggle, as the add dialog does. */
function Owner({ initial, onToggle, showProgress }: { initial: FileRow[]; onToggle?: (i: number[], w: boolean) => void; showProgress?: boolean }) {
  const [list, setList] = useState(initial);
  return (
    <>
      <button type="button" onClick={() => setList((l) => l.map((f) => ({ ...f, progress: 0.5 })))}>
        new list
      </button>
      <FileTree
        files={list}
        showProgress={showProgress}
        onToggle={(indexes, wanted) => {
          onToggle?.(indexes, wanted);
          setList((l) => l.map((f) => (indexes.includes(f.index) ? { ...f, wanted } : f)));
        }}
      />
    </>
  );
}

describe("FileTree", () => {
  it("tri-state: untick all files of a folder, tick one back (mixed), click mixed ticks all", async () => {
    const onToggle = vi.fn();
    render(<Owner initial={files("a/x", "a/c/z", "b/y")} onToggle={onToggle} />);
    const box = (name: string) => screen.getByRole("checkbox", { name });
    expect(box("a")).toHaveAttribute("aria-checked", "true");
    await userEvent.click(box("a"));
    expect(onToggle).toHaveBeenLastCalledWith([0, 1], false);
    expect(box("a")).toHaveAttribute("aria-checked", "false");
    expect(box("c")).toHaveAttribute("aria-checked", "false");
    await userEvent.click(box("a/c/z"));
    expect(onToggle).toHaveBeenLastCalledWith([1], true);
    expect(box("a")).toHaveAttribute("aria-checked", "mixed");
    await userEvent.click(box("a"));
    expect(onToggle).toHaveBeenLastCalledWith([0, 1], true);
    expect(box("a")).toHaveAttribute("aria-checked", "true");
  });

  it("collapse survives a new file list; expand brings the rows back", async () => {
    render(<Owner initial={files("a/x", "a/c/z", "b/y")} />);
    const aRow = screen.getByRole("checkbox", { name: "a" }).closest(".ft-row") as HTMLElement;
    await userEvent.click(within(aRow).getByRole("button", { name: "Collapse" }));
    expect(screen.queryByRole("checkbox", { name: "a/x" })).toBeNull();
    expect(aRow).toHaveTextContent("200 B");
    await userEvent.click(screen.getByRole("button", { name: "new list" }));
    expect(screen.queryByRole("checkbox", { name: "a/x" })).toBeNull();
    await userEvent.click(within(aRow).getByRole("button", { name: "Expand" }));
    expect(screen.getByRole("checkbox", { name: "a/x" })).toBeInTheDocument();
  });

  it("with progress: a zero-byte folder reads 100.0%; an unwanted file is dimmed and reads Skip", () => {
    const { container } = render(
      <FileTree
        files={[file(0, "empty/z", 0), file(1, "big", 10, { wanted: false, progress: 0.25 })]}
        onToggle={() => {}}
        showProgress
      />,
    );
    const rows = container.querySelectorAll(".ft-window .ft-row");
    expect(rows[0]).toHaveTextContent("100.0%");
    expect(rows[0]).toHaveTextContent("Normal");
    expect(rows[2]).toHaveClass("dim");
    expect(rows[2]).toHaveTextContent("25.0%");
    expect(rows[2]).toHaveTextContent("Skip");
    expect(container.querySelector(".ft-head")).toHaveTextContent("NameSizeProgressPriority");
  });

  it("hostile names are text and a 20,000-file list draws only a window of rows", () => {
    const list = Array.from({ length: 20_000 }, (_, i) => file(i, i === 0 ? '<img src=x onerror="alert(1)">' : `n${i}`, 1));
    const { container } = render(<FileTree files={list} onToggle={() => {}} />);
    expect(container.querySelector("img")).toBeNull();
    expect(screen.getByRole("checkbox", { name: '<img src=x onerror="alert(1)">' })).toBeInTheDocument();
    expect(container.querySelectorAll(".ft-window .ft-row").length).toBeLessThan(200);
  });
});

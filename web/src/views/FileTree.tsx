import { memo, useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { ChevronDown, ChevronRight, File as FileIcon, Folder } from "lucide-react";
import { useRowWindow } from "../components/rowWindow";
import { CheckBox, ProgressBar, classNames } from "../components/ui";
import { formatSize, num, str } from "../format";
import type { FileRow } from "../types";
import "./FileTree.css";

// File paths come from .torrent files, which anyone can write: a folder may be called `__proto__`,
// a path may have thousands of components and a torrent tens of thousands of files. So child
// folders live in a Map, every walk below uses its own stack instead of recursion, and the tree
// is drawn as one flat list of rows of which only the visible part is in the document.

export interface FolderNode {
  /** One path component; empty for the root. */
  name: string;
  /** The parent's path, "/" and the name; empty for the root. */
  path: string;
  /** Child folders in order of first occurrence. */
  dirs: FolderNode[];
  /** Files directly in this folder, in input order. */
  files: FileRow[];
  /** Sums over every file under the folder. */
  size: number;
  /** Sum of size × progress over every file under the folder. */
  doneBytes: number;
  fileCount: number;
  wantedCount: number;
}

interface BuildNode extends FolderNode {
  children: Map<string, BuildNode>;
  parent: BuildNode | null;
}

function newNode(name: string, path: string, parent: BuildNode | null): BuildNode {
  return { name, path, dirs: [], files: [], size: 0, doneBytes: 0, fileCount: 0, wantedCount: 0, children: new Map(), parent };
}

export function buildFileTree(files: readonly FileRow[]): FolderNode {
  const root = newNode("", "", null);
  const created: BuildNode[] = [];
  for (const file of files) {
    const parts = str(file.path).split("/");
    let node = root;
    for (let i = 0; i < parts.length - 1; i++) {
      const name = parts[i];
      let child = node.children.get(name);
      if (!child) {
        child = newNode(name, `${node.path}/${name}`, node);
        node.children.set(name, child);
        node.dirs.push(child);
        created.push(child);
      }
      node = child;
    }
    node.files.push(file);
    const size = Math.max(0, num(file.size));
    node.size += size;
    node.doneBytes += size * Math.min(1, Math.max(0, num(file.progress)));
    node.fileCount += 1;
    if (file.wanted) node.wantedCount += 1;
  }
  // A folder is always created after its parent, so going backwards adds every folder's sums to
  // its parent only once they are complete.
  for (let i = created.length - 1; i >= 0; i--) {
    const node = created[i];
    const parent = node.parent!;
    parent.size += node.size;
    parent.doneBytes += node.doneBytes;
    parent.fileCount += node.fileCount;
    parent.wantedCount += node.wantedCount;
  }
  return root;
}

/** The folder's own files, then each child folder's files in turn (depth first). */
export function collectFiles(folder: FolderNode): FileRow[] {
  const out: FileRow[] = [];
  const stack: { node: FolderNode; next: number }[] = [{ node: folder, next: -1 }];
  while (stack.length) {
    const top = stack[stack.length - 1];
    if (top.next < 0) {
      for (const f of top.node.files) out.push(f);
      top.next = 0;
    }
    if (top.next < top.node.dirs.length) stack.push({ node: top.node.dirs[top.next++], next: -1 });
    else stack.pop();
  }
  return out;
}

export type TreeRow =
  | { key: string; kind: "dir"; depth: number; node: FolderNode; expanded: boolean }
  | { key: string; kind: "file"; depth: number; file: FileRow };

/** The rows shown: at every level folders (each followed by its rows when expanded) before files. */
export function treeRows(root: FolderNode, collapsed: ReadonlySet<string>): TreeRow[] {
  const rows: TreeRow[] = [];
  // Paths can be long; comparing lengths first keeps the set from hashing every one of them.
  const lengths = new Set<number>();
  for (const p of collapsed) lengths.add(p.length);
  const isCollapsed = (p: string) => lengths.has(p.length) && collapsed.has(p);
  const stack: { node: FolderNode; depth: number; next: number }[] = [{ node: root, depth: 0, next: 0 }];
  while (stack.length) {
    const top = stack[stack.length - 1];
    if (top.next < top.node.dirs.length) {
      const dir = top.node.dirs[top.next++];
      const expanded = !isCollapsed(dir.path);
      rows.push({ key: `d:${dir.path}`, kind: "dir", depth: top.depth, node: dir, expanded });
      if (expanded) stack.push({ node: dir, depth: top.depth + 1, next: 0 });
    } else {
      for (const file of top.node.files) rows.push({ key: `f:${file.index}`, kind: "file", depth: top.depth, file });
      stack.pop();
    }
  }
  return rows;
}

/** Tick state of a folder's box: every file wanted, some, or none. */
export function folderCheck(node: FolderNode): boolean | "indeterminate" {
  if (node.wantedCount === 0) return false;
  return node.wantedCount === node.fileCount ? true : "indeterminate";
}

/** A folder's progress: done bytes over its size, or 1 when its files hold no bytes. */
export function folderProgress(node: FolderNode): number {
  return node.size > 0 ? node.doneBytes / node.size : 1;
}

function lastComponent(path: string): string {
  const at = path.lastIndexOf("/");
  return at < 0 ? path : path.slice(at + 1);
}

export interface FileTreeRowProps {
  depth: number;
  check: ReactNode;
  icon: ReactNode;
  name: string;
  size: number;
  progress: number;
  showProgress: boolean;
  dim: boolean;
}

export const ROW_HEIGHT = 28;
const INDENT_BASE = 8;
const INDENT_STEP = 18;

export function FileTreeRow(props: FileTreeRowProps) {
  const { depth, check, icon, name, size, progress, showProgress, dim } = props;
  return (
    <div className={classNames("ft-row", dim && "dim")} role="row">
      <div className="ft-cell ft-name" role="gridcell" style={{ paddingLeft: INDENT_BASE + INDENT_STEP * depth }} title={name}>
        {check}
        {icon}
        <span className="ft-label">{name}</span>
      </div>
      <div className="ft-cell ft-size tabular" role="gridcell">
        {formatSize(size)}
      </div>
      {showProgress && (
        <>
          <div className="ft-cell ft-progress" role="gridcell">
            <ProgressBar value={progress} tone={dim ? "muted" : "down"} />
          </div>
          <div className="ft-cell ft-priority" role="gridcell">
            {dim ? "Skip" : "Normal"}
          </div>
        </>
      )}
    </div>
  );
}

interface TreeLineProps {
  at: number;
  folder: boolean;
  depth: number;
  label: string;
  name: string;
  check: boolean | "indeterminate";
  expanded: boolean;
  size: number;
  progress: number;
  showProgress: boolean;
  readOnly: boolean;
  onCheck: (at: number, on: boolean) => void;
  onFlip: (at: number) => void;
}

// One drawn row from plain values, so that a refresh that changes nothing on it skips it.
const TreeLine = memo(function TreeLine(p: TreeLineProps) {
  const check = (
    <CheckBox checked={p.check} label={p.label} disabled={p.readOnly} onChange={(on) => p.onCheck(p.at, on)} />
  );
  const icon = p.folder ? (
    <button
      type="button"
      className="ft-expander"
      aria-label={p.expanded ? "Collapse" : "Expand"}
      aria-expanded={p.expanded}
      onClick={() => p.onFlip(p.at)}
    >
      {p.expanded ? <ChevronDown size={14} aria-hidden="true" /> : <ChevronRight size={14} aria-hidden="true" />}
      <Folder size={14} aria-hidden="true" className="ft-folder-icon" />
    </button>
  ) : (
    <FileIcon size={14} aria-hidden="true" className="ft-file-icon" />
  );
  return (
    <FileTreeRow
      depth={p.depth}
      check={check}
      icon={icon}
      name={p.name}
      size={p.size}
      progress={p.progress}
      showProgress={p.showProgress}
      dim={!p.folder && p.check !== true}
    />
  );
});

export interface FileTreeProps {
  files: readonly FileRow[];
  onToggle: (indexes: number[], wanted: boolean) => void;
  showProgress?: boolean;
  /** The choices are shown, not offered: every check box is disabled. */
  readOnly?: boolean;
}

export function FileTree({ files, onToggle, showProgress = false, readOnly = false }: FileTreeProps) {
  const [collapsed, setCollapsed] = useState<ReadonlySet<string>>(() => new Set());
  const tree = useMemo(() => buildFileTree(files), [files]);
  const rows = useMemo(() => treeRows(tree, collapsed), [tree, collapsed]);

  const { scroller, onScroll, first, last } = useRowWindow<HTMLDivElement>(rows.length, ROW_HEIGHT);

  // The owner's callback may change on every render, and every refresh brings new row records:
  // the lines get stable handlers that find their row by its position in the latest rows.
  const latest = useRef({ onToggle, rows });
  useEffect(() => {
    latest.current = { onToggle, rows };
  });
  const onCheck = useCallback((at: number, on: boolean) => {
    const row = latest.current.rows[at];
    if (!row) return;
    if (row.kind === "dir") {
      latest.current.onToggle(
        collectFiles(row.node).map((f) => f.index),
        folderCheck(row.node) !== true,
      );
    } else {
      latest.current.onToggle([row.file.index], on);
    }
  }, []);
  const onFlip = useCallback((at: number) => {
    const row = latest.current.rows[at];
    if (!row || row.kind !== "dir") return;
    const path = row.node.path;
    setCollapsed((set) => {
      const next = new Set(set);
      if (next.has(path)) next.delete(path);
      else next.add(path);
      return next;
    });
  }, []);

  const drawn: ReactNode[] = [];
  for (let i = first; i < last; i++) {
    const row = rows[i];
    if (row.kind === "dir") {
      const node = row.node;
      drawn.push(
        <TreeLine
          key={row.key}
          at={i}
          folder
          depth={row.depth}
          label={node.name}
          name={node.name}
          check={folderCheck(node)}
          expanded={row.expanded}
          size={node.size}
          progress={folderProgress(node)}
          showProgress={showProgress}
          readOnly={readOnly}
          onCheck={onCheck}
          onFlip={onFlip}
        />,
      );
    } else {
      const file = row.file;
      const path = str(file.path);
      drawn.push(
        <TreeLine
          key={row.key}
          at={i}
          folder={false}
          depth={row.depth}
          label={path}
          name={lastComponent(path)}
          check={file.wanted === true}
          expanded={false}
          size={num(file.size)}
          progress={num(file.progress)}
          showProgress={showProgress}
          readOnly={readOnly}
          onCheck={onCheck}
          onFlip={onFlip}
        />,
      );
    }
  }

  return (
    <div
      className={classNames("file-tree", showProgress && "with-progress")}
      ref={scroller}
      onScroll={onScroll}
      role="grid"
      aria-label="Files"
      aria-rowcount={rows.length + 1}
    >
      <div className="ft-row ft-head" role="row">
        <div className="ft-cell ft-name" role="columnheader">
          Name
        </div>
        <div className="ft-cell ft-size" role="columnheader">
          Size
        </div>
        {showProgress && (
          <>
            <div className="ft-cell ft-progress" role="columnheader">
              Progress
            </div>
            <div className="ft-cell ft-priority" role="columnheader">
              Priority
            </div>
          </>
        )}
      </div>
      <div className="ft-rows" role="rowgroup" style={{ height: rows.length * ROW_HEIGHT }}>
        <div className="ft-window" style={{ transform: `translateY(${first * ROW_HEIGHT}px)` }}>
          {drawn}
        </div>
      </div>
    </div>
  );
}

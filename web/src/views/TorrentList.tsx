import { Fragment, memo, useCallback, useMemo, useRef, useState, type KeyboardEvent, type MouseEvent, type ReactNode } from "react";
import * as ContextMenu from "@radix-ui/react-context-menu";
import { ArrowDown, ArrowUp } from "lucide-react";
import { actionForKey, torrentActions, type TorrentAction } from "../actions";
import { useRowWindow } from "../components/rowWindow";
import { ProgressBar, type ProgressTone } from "../components/ui";
import { classNames, formatDate, formatEta, formatRatio, formatSize, formatSpeed, num, statusLabel, str } from "../format";
import { sameRow } from "../snapshot";
import type { TorrentSummary } from "../types";

export type ColumnKey =
  | "name"
  | "size"
  | "progress"
  | "status"
  | "seeds"
  | "peers"
  | "dl_speed"
  | "ul_speed"
  | "eta"
  | "ratio"
  | "category"
  | "added_on";

export interface Column {
  key: ColumnKey;
  label: string;
  width: string;
  align?: "right";
}

export const torrentColumns: Column[] = [
  { key: "name", label: "Name", width: "minmax(220px, 3fr)" },
  { key: "size", label: "Size", width: "84px", align: "right" },
  { key: "progress", label: "Progress", width: "130px" },
  { key: "status", label: "Status", width: "122px" },
  { key: "seeds", label: "Seeds", width: "70px", align: "right" },
  { key: "peers", label: "Peers", width: "70px", align: "right" },
  { key: "dl_speed", label: "Down Speed", width: "96px", align: "right" },
  { key: "ul_speed", label: "Up Speed", width: "90px", align: "right" },
  { key: "eta", label: "ETA", width: "74px", align: "right" },
  { key: "ratio", label: "Ratio", width: "58px", align: "right" },
  { key: "category", label: "Category", width: "96px" },
  { key: "added_on", label: "Added On", width: "150px" },
];

const columnTemplate = torrentColumns.map((c) => c.width).join(" ");
// The narrowest the columns get: every fixed width plus the name column's minimum.
const minTableWidth = torrentColumns.reduce((sum, c) => sum + (parseInt(c.width.replace("minmax(", ""), 10) || 0), 0);

const NO_ETA = 9007199254740991;

// Every row is one line of cells, so all have this height (styles.css sets it too): only the rows
// in view are drawn.
export const ROW_HEIGHT = 29.5;
const HEAD_HEIGHT = 28;

/** A text in lower case by the default (locale-independent) mapping. */
const lower = (text: string) => text.toLowerCase();

export function sortValue(row: TorrentSummary, key: ColumnKey): number | string {
  switch (key) {
    case "eta":
      return row.eta === null || row.eta === undefined ? NO_ETA : num(row.eta);
    case "status":
      return statusLabel(row.status);
    case "name":
    case "category":
      return lower(str(row[key]));
    default:
      return num(row[key]);
  }
}

export interface SortState {
  key: ColumnKey;
  dir: 1 | -1;
}

export function sortRows(rows: TorrentSummary[], sort: SortState): TorrentSummary[] {
  const keyed = rows.map((row) => ({ row, value: sortValue(row, sort.key), id: num(row.id) }));
  keyed.sort((a, b) => {
    const c = a.value < b.value ? -1 : a.value > b.value ? 1 : a.id - b.id;
    return c * sort.dir;
  });
  return keyed.map((k) => k.row);
}

function progressTone(row: TorrentSummary): ProgressTone {
  if (row.status === "error") return "danger";
  if (row.status === "paused") return "muted";
  return row.complete ? "up" : "down";
}

function statusText(row: TorrentSummary): string {
  return row.status === "paused" && row.complete === true ? "Completed" : statusLabel(row.status);
}

const statusClass: Partial<Record<string, string>> = {
  error: "st-error",
  downloading: "st-down",
  seeding: "st-up",
};

export function TorrentCell({
  children,
  right,
  className,
  title,
}: {
  children?: ReactNode;
  right?: boolean;
  className?: string;
  title?: string;
}) {
  return (
    <div
      role="gridcell"
      className={classNames("tl-cell", "selectable", right && "right", className)}
      title={title}
      data-own-title={title === undefined ? undefined : ""}
    >
      {children}
    </div>
  );
}

/**
 * Gives a cell that its column cuts short its whole text as hover text, and takes it away again
 * once the text fits. Cells with a hover text of their own keep it.
 */
export function titleCutCell(cell: HTMLElement) {
  if (cell.hasAttribute("data-own-title")) return;
  if (cell.scrollWidth > cell.clientWidth) cell.title = cell.textContent ?? "";
  else cell.removeAttribute("title");
}

function withSwarm(count: unknown, swarm: number | null | undefined) {
  return (
    <>
      {num(count)}
      {swarm !== null && swarm !== undefined && <span className="faint"> ({num(swarm)})</span>}
    </>
  );
}

interface RowProps {
  row: TorrentSummary;
  selected: boolean;
  /** Position among the shown rows, from 0. */
  at: number;
}

const TorrentRow = memo(
  function TorrentRow({ row, selected, at }: RowProps) {
    const error = typeof row.error === "string" ? row.error : null;
    const name = str(row.name);
    const dl = num(row.dl_speed);
    const ul = num(row.ul_speed);
    return (
      <div
        role="row"
        aria-rowindex={at + 2}
        aria-selected={selected}
        data-id={row.id}
        className={classNames("tl-row", selected && "selected")}
      >
        <TorrentCell className="tl-name" title={error ?? name}>
          {name}
        </TorrentCell>
        <TorrentCell right>{row.has_metadata === true ? formatSize(num(row.size)) : "?"}</TorrentCell>
        <div role="gridcell" className="tl-cell tl-progress">
          <ProgressBar value={num(row.progress)} tone={progressTone(row)} />
        </div>
        <TorrentCell className={statusClass[str(row.status)]} title={error ?? undefined}>
          {statusText(row)}
        </TorrentCell>
        <TorrentCell right>{withSwarm(row.seeds, row.swarm_seeds)}</TorrentCell>
        <TorrentCell right>{withSwarm(row.peers, row.swarm_peers)}</TorrentCell>
        <TorrentCell right className="tl-down">{dl > 0 ? formatSpeed(dl) : ""}</TorrentCell>
        <TorrentCell right className="tl-up">{ul > 0 ? formatSpeed(ul) : ""}</TorrentCell>
        <TorrentCell right>{row.status === "downloading" ? formatEta(row.eta === null ? null : num(row.eta)) : ""}</TorrentCell>
        <TorrentCell right>{formatRatio(row.ratio)}</TorrentCell>
        <TorrentCell>{str(row.category)}</TorrentCell>
        <TorrentCell>{formatDate(num(row.added_on))}</TorrentCell>
      </div>
    );
  },
  // The poll keeps unchanged rows' objects, but an owner may hand in fresh ones with equal values.
  (a, b) => a.selected === b.selected && a.at === b.at && sameRow(a.row, b.row),
);

function RowMenuItem({
  children,
  icon,
  onSelect,
  danger,
}: {
  children: ReactNode;
  icon: ReactNode;
  onSelect: () => void;
  danger?: boolean;
}) {
  return (
    <ContextMenu.Item className={classNames("menu-item", danger && "danger")} onSelect={onSelect}>
      <span className="menu-icon" aria-hidden="true">
        {icon}
      </span>
      {children}
    </ContextMenu.Item>
  );
}

export interface TorrentListProps {
  rows: TorrentSummary[];
  selected: number[];
  onSelect: (ids: number[]) => void;
  onOpen: (id: number) => void;
  /** An action chosen in the context menu or by its key, for the selection. */
  onAction: (action: TorrentAction) => void;
  onAddClick: () => void;
  /** No rows have arrived yet: the list says it is loading rather than empty. */
  loading?: boolean;
}

function rowId(target: EventTarget | null): number | null {
  const el = target instanceof Element ? target.closest("[data-id]") : null;
  if (!el) return null;
  const id = Number(el.getAttribute("data-id"));
  return Number.isFinite(id) ? id : null;
}

export function TorrentList(props: TorrentListProps) {
  const { rows, selected, onSelect } = props;
  const [sort, setSort] = useState<SortState>({ key: "added_on", dir: 1 });
  const anchor = useRef<number | null>(null);
  const sorted = useMemo(() => sortRows(rows, sort), [rows, sort]);
  const selectedSet = useMemo(() => new Set(selected), [selected]);
  const { scroller, onScroll, first, last, reveal } = useRowWindow<HTMLDivElement>(sorted.length, ROW_HEIGHT);

  // The latest props for the handlers below, so that they stay the same functions across polls.
  const latest = useRef({ sorted, selected, props });
  latest.current = { sorted, selected, props };

  const headerClick = (key: ColumnKey) =>
    setSort((s) => (s.key === key && s.dir === 1 ? { key, dir: -1 } : { key, dir: 1 }));

  const onClick = useCallback((event: MouseEvent) => {
    const id = rowId(event.target);
    if (id === null || event.button !== 0) return;
    const { sorted, selected, props } = latest.current;
    const a = anchor.current;
    if (event.shiftKey && a !== null) {
      const ids = sorted.map((r) => r.id);
      const from = ids.indexOf(a);
      const to = ids.indexOf(id);
      // An anchor that is no longer shown has no position: the click counts as a plain one below.
      if (from >= 0 && to >= 0) {
        props.onSelect(ids.slice(Math.min(from, to), Math.max(from, to) + 1));
        return;
      }
    }
    if (event.ctrlKey || event.metaKey) {
      props.onSelect(selected.includes(id) ? selected.filter((x) => x !== id) : [...selected, id]);
    } else {
      props.onSelect([id]);
    }
    anchor.current = id;
  }, []);

  const onMouseDown = useCallback((event: MouseEvent) => {
    if (event.button !== 2) return;
    const id = rowId(event.target);
    const { selected, props } = latest.current;
    if (id !== null && !selected.includes(id)) props.onSelect([id]);
  }, []);

  const onDoubleClick = useCallback((event: MouseEvent) => {
    const id = rowId(event.target);
    if (id !== null) latest.current.props.onOpen(id);
  }, []);

  // Widths are known only once laid out: whether a cell is cut is asked when the pointer comes to it.
  const onMouseOver = useCallback((event: MouseEvent) => {
    const cell = event.target instanceof Element ? event.target.closest(".tl-cell") : null;
    if (cell instanceof HTMLElement) titleCutCell(cell);
  }, []);

  const onContextMenu = (event: MouseEvent) => {
    // Only a row opens the menu; elsewhere in the list nothing opens.
    if (rowId(event.target) === null) event.preventDefault();
  };

  const onKeyDown = (event: KeyboardEvent) => {
    if (sorted.length === 0) return;
    const ids = sorted.map((r) => r.id);
    const action = actionForKey(event.key);
    if (event.key === "ArrowDown" || event.key === "ArrowUp") {
      event.preventDefault();
      const last = selected.length ? selected[selected.length - 1] : undefined;
      const c = last === undefined ? -1 : ids.indexOf(last);
      let next: number;
      if (c < 0) next = 0;
      else next = Math.min(ids.length - 1, Math.max(0, c + (event.key === "ArrowDown" ? 1 : -1)));
      anchor.current = ids[next];
      onSelect([ids[next]]);
      reveal(next, HEAD_HEIGHT);
    } else if (action) {
      props.onAction(action);
    } else if ((event.ctrlKey || event.metaKey) && event.key === "a") {
      event.preventDefault();
      onSelect(ids);
    }
  };

  return (
    <div
      className="torrent-list"
      role="grid"
      aria-label="Torrents"
      aria-multiselectable="true"
      aria-rowcount={sorted.length + 1}
      aria-busy={props.loading === true || undefined}
      tabIndex={0}
      onKeyDown={onKeyDown}
      ref={scroller}
      onScroll={onScroll}
    >
      <div className="tl-inner" style={{ minWidth: minTableWidth, ["--tl-cols" as string]: columnTemplate }}>
        <div className="tl-head" role="row" aria-rowindex={1}>
          {torrentColumns.map((c) => {
            const active = sort.key === c.key;
            return (
              <button
                key={c.key}
                type="button"
                role="columnheader"
                aria-sort={active ? (sort.dir === 1 ? "ascending" : "descending") : "none"}
                className={classNames("tl-head-cell", c.align === "right" && "right", active && "sorted")}
                onClick={() => headerClick(c.key)}
              >
                <span className="tl-head-label">{c.label}</span>
                {active &&
                  (sort.dir === 1 ? (
                    <ArrowUp size={12} aria-hidden="true" className="tl-arrow" />
                  ) : (
                    <ArrowDown size={12} aria-hidden="true" className="tl-arrow" />
                  ))}
              </button>
            );
          })}
        </div>
        {props.loading === true && sorted.length === 0 ? (
          <div className="tl-empty tl-loading" role="status">
            Loading torrents...
          </div>
        ) : sorted.length === 0 ? (
          <div className="tl-empty">
            <div className="tl-empty-title">No torrents here</div>
            <div className="tl-empty-text">
              Drop a .torrent file on this window, or{" "}
              <button type="button" className="link-button" onClick={props.onAddClick}>
                add a torrent or magnet link
              </button>
              .
            </div>
          </div>
        ) : (
          <ContextMenu.Root>
            <ContextMenu.Trigger asChild>
              <div
                className="tl-body"
                role="rowgroup"
                style={{ height: sorted.length * ROW_HEIGHT }}
                onClick={onClick}
                onMouseDown={onMouseDown}
                onDoubleClick={onDoubleClick}
                onMouseOver={onMouseOver}
                onContextMenu={onContextMenu}
              >
                <div className="tl-window" style={{ transform: `translateY(${first * ROW_HEIGHT}px)` }}>
                  {sorted.slice(first, last).map((row, i) => (
                    <TorrentRow key={row.id} row={row} at={first + i} selected={selectedSet.has(row.id)} />
                  ))}
                </div>
              </div>
            </ContextMenu.Trigger>
            <ContextMenu.Portal>
              <ContextMenu.Content className="menu" collisionPadding={4}>
                {torrentActions.map((action, i) => (
                  <Fragment key={action.name}>
                    {i > 0 && torrentActions[i - 1].group !== action.group && <ContextMenu.Separator className="menu-separator" />}
                    <RowMenuItem
                      icon={<action.icon size={14} />}
                      danger={action.danger}
                      onSelect={() => latest.current.props.onAction(action)}
                    >
                      {action.label}
                    </RowMenuItem>
                  </Fragment>
                ))}
              </ContextMenu.Content>
            </ContextMenu.Portal>
          </ContextMenu.Root>
        )}
      </div>
    </div>
  );
}

import { useCallback, useEffect, useMemo, useRef, useState, type MouseEvent as ReactMouseEvent, type ReactNode } from "react";
import {
  ArrowDown,
  ArrowUp,
  CircleCheck,
  CirclePause,
  Download,
  FilePlus,
  Gauge,
  Layers,
  Link,
  Pause,
  Play,
  Search,
  Settings as SettingsIcon,
  Tag,
  Trash2,
  TriangleAlert,
  Upload,
} from "lucide-react";
import { api, errorText } from "../api";
import { listen, onDragDrop, openDialog } from "../bridge";
import { Button, CheckBox, Modal, TextInput, ToolbarButton, classNames } from "../components/ui";
import { formatSpeed, num, str } from "../format";
import { chainWhileVisible } from "../poll";
import { stateReader } from "../snapshot";
import { speedHistory as newSpeedHistory } from "../speedHistory";
import { toast } from "../toast";
import type { QueuedSource, Settings, StateSummary, TorrentSummary } from "../types";
import { AddTorrentDialog } from "./AddTorrentDialog";
import { MagnetLinksDialog } from "./MagnetLinksDialog";
import { DetailsPane } from "./DetailsPane";
import { SettingsDialog } from "./SettingsDialog";
import { TorrentList } from "./TorrentList";

export const categoryAll = "\u0000all";
export const categoryNone = "\u0000none";

export interface StatusFilter {
  key: string;
  label: string;
  icon: ReactNode;
  test: (t: TorrentSummary) => boolean;
}

export const statusFilters: StatusFilter[] = [
  { key: "all", label: "All", icon: <Layers size={16} />, test: () => true },
  {
    key: "downloading",
    label: "Downloading",
    icon: <Download size={16} />,
    test: (t) => t.status === "downloading" || t.status === "metadata" || t.status === "checking" || t.status === "queued",
  },
  { key: "seeding", label: "Seeding", icon: <Upload size={16} />, test: (t) => t.status === "seeding" },
  { key: "completed", label: "Completed", icon: <CircleCheck size={16} />, test: (t) => t.complete === true },
  { key: "paused", label: "Paused", icon: <CirclePause size={16} />, test: (t) => t.status === "paused" },
  { key: "errored", label: "Errored", icon: <TriangleAlert size={16} />, test: (t) => t.status === "error" },
];

export const POLL_MS = 1000;
export const HISTORY_LIMIT = 300;
export const DETAILS_DEFAULT_HEIGHT = 260;

interface RemoveRequest {
  ids: number[];
  files: boolean;
}

/** `limitSuffix`: " [{} KiB/s]" for a limit above 0, else nothing. */
export function limitSuffix(limit: number | null | undefined): string {
  const value = num(limit);
  return value > 0 ? ` [${value} KiB/s]` : "";
}

function categoryList(torrents: TorrentSummary[]): string[] {
  const set = new Set<string>();
  for (const t of torrents) {
    const c = str(t.category);
    if (c) set.add(c);
  }
  // Plain code-unit order: upper-case letters before lower-case ones.
  return Array.from(set).sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
}

function FilterGroup({ title, children }: { title: string; children: ReactNode }) {
  return (
    <div className="filter-group">
      <div className="filter-title">{title}</div>
      <div className="filter-items">{children}</div>
    </div>
  );
}

function FilterItem({
  active,
  icon,
  label,
  count,
  onClick,
}: {
  active: boolean;
  icon: ReactNode;
  label: string;
  count: number;
  onClick: () => void;
}) {
  return (
    <button
      type="button"
      className={classNames("choice filter-item", active && "active")}
      aria-current={active ? "true" : undefined}
      onClick={onClick}
    >
      <span className="filter-icon" aria-hidden="true">
        {icon}
      </span>
      <span className="filter-label">{label}</span>
      <span className="filter-count tabular">{count}</span>
    </button>
  );
}

export function MainView() {
  const [snapshot, setSnapshot] = useState<StateSummary | null>(null);
  const [appSettings, setAppSettings] = useState<Settings | null>(null);
  const [statusFilter, setStatusFilter] = useState("all");
  const [categoryFilter, setCategoryFilter] = useState(categoryAll);
  const [nameFilter, setNameFilter] = useState("");
  const [selection, setSelection] = useState<number[]>([]);
  const [pendingSources, setPendingSources] = useState<QueuedSource[]>([]);
  const [magnetDialogOpen, setMagnetDialogOpen] = useState(false);
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [removeRequest, setRemoveRequest] = useState<RemoveRequest | null>(null);
  const [categoryText, setCategoryText] = useState<string | null>(null);
  const [speedHistory] = useState(() => newSpeedHistory(HISTORY_LIMIT));
  const [detailsHeight, setDetailsHeight] = useState(DETAILS_DEFAULT_HEIGHT);
  const [dragOver, setDragOver] = useState(false);
  const rememberedId = useRef<number | null>(null);
  const alive = useRef(false);
  const nextSeq = useRef(1);
  const [readState] = useState(stateReader);
  const lastState = useRef<StateSummary | null>(null);

  const torrents = useMemo(() => snapshot?.torrents ?? [], [snapshot]);
  const categories = useMemo(() => categoryList(torrents), [torrents]);

  const enqueueSources = useCallback((sources: unknown) => {
    if (!Array.isArray(sources)) return;
    const texts = sources.filter((s): s is string => typeof s === "string");
    if (texts.length === 0) return;
    setPendingSources((queue) => {
      const known = new Set(queue.map((e) => e.text));
      const added = texts.filter((t) => !known.has(t)).map((text) => ({ seq: nextSeq.current++, text }));
      return added.length ? [...queue, ...added] : queue;
    });
  }, []);

  const reload = useCallback(async () => {
    const text = await api.state(readState.since());
    if (!alive.current) return;
    const state = readState(text);
    if (state) setSnapshot((lastState.current = state));
  }, [readState]);

  const runAction = useCallback(
    async (action: () => Promise<unknown>): Promise<boolean> => {
      try {
        await action();
      } catch (error) {
        if (alive.current) toast.error(errorText(error));
        return false;
      }
      try {
        await reload();
      } catch (error) {
        if (alive.current) toast.error(errorText(error));
      }
      return true;
    },
    [reload],
  );

  const openTorrentFiles = useCallback(() => {
    openDialog({ multiple: true, title: "Open torrent files", filters: [{ name: "Torrent files", extensions: ["torrent"] }] }).then(
      (picked) => {
        if (!alive.current || picked === null || picked === undefined) return;
        enqueueSources(Array.isArray(picked) ? picked : [picked]);
      },
      () => {
        // A failed dialog shows nothing.
      },
    );
  }, [enqueueSources]);

  // Poll, start-up requests and subscriptions. Under StrictMode this runs twice: the first run's
  // timer stops, its late replies are dropped and its subscriptions are undone once confirmed.
  useEffect(() => {
    alive.current = true;
    let live = true;
    // Each answer asks again at once: the program holds a `wait` request until the state changes,
    // so a window at rest costs no round trip a second.
    const poll = (first: boolean) =>
      api
        .state(readState.since(), !first)
        .then((text) => {
          if (!live) return;
          // null: the same answer as the last one, so the same speeds too.
          const state = readState(text) ?? lastState.current;
          if (state !== lastState.current) setSnapshot(state);
          lastState.current = state;
          speedHistory.add({ t: Date.now(), dl: num(state?.dl_speed), ul: num(state?.ul_speed) });
        })
        .catch((error) => {
          if (live) console.error("get_state failed:", errorText(error));
        });
    const stopPolling = chainWhileVisible(poll, POLL_MS);

    api.settings().then(
      (settings) => {
        if (live) setAppSettings(settings);
      },
      (error) => {
        if (live) toast.error(errorText(error));
      },
    );
    api.takePending().then(
      (sources) => {
        if (live) enqueueSources(sources);
      },
      () => {},
    );

    const subscriptions = [
      listen<unknown>("open-sources", ({ payload }) => {
        if (live) enqueueSources(payload);
      }),
      listen<unknown>("torrent-completed", ({ payload }) => {
        if (live) toast.success(`Download complete: ${str(payload)}`);
      }),
      onDragDrop((event) => {
        if (!live) return;
        if (event.type === "enter" || event.type === "over") setDragOver(true);
        else if (event.type === "leave") setDragOver(false);
        else {
          setDragOver(false);
          const torrentsOnly = event.paths.filter((p) => p.toLowerCase().endsWith(".torrent"));
          if (torrentsOnly.length) enqueueSources(torrentsOnly);
          else toast.error("Only .torrent files can be dropped here.");
        }
      }),
    ];

    return () => {
      live = false;
      alive.current = false;
      stopPolling();
      for (const pending of subscriptions) pending.then((undo) => undo(), () => {});
    };
  }, [enqueueSources, readState, speedHistory]);

  // Selection upkeep: ids whose torrent is gone leave the selection.
  useEffect(() => {
    if (!snapshot) return;
    const ids = new Set(torrents.map((t) => t.id));
    setSelection((s) => (s.every((id) => ids.has(id)) ? s : s.filter((id) => ids.has(id))));
  }, [snapshot, torrents]);

  const visibleRows = useMemo(() => {
    const test = statusFilters.find((f) => f.key === statusFilter)?.test ?? (() => false);
    const needle = nameFilter.trim().toLowerCase();
    return torrents.filter(
      (t) =>
        test(t) &&
        (categoryFilter === categoryAll ||
          (categoryFilter === categoryNone ? str(t.category) === "" : t.category === categoryFilter)) &&
        (needle === "" || str(t.name).toLowerCase().includes(needle)),
    );
  }, [torrents, statusFilter, categoryFilter, nameFilter]);

  const selectedIds = useMemo(() => {
    const ids = new Set(torrents.map((t) => t.id));
    const kept = selection.filter((id) => ids.has(id));
    return kept.length === selection.length ? selection : kept;
  }, [selection, torrents]);
  const selectedRows = useMemo(() => {
    const set = new Set(selectedIds);
    return torrents.filter((t) => set.has(t.id));
  }, [selectedIds, torrents]);
  const canPause = selectedRows.some((t) => t.status !== "paused");
  const canResume = selectedRows.some((t) => t.status === "paused" || t.status === "error");

  if (selectedIds.length === 1) rememberedId.current = selectedIds[0];
  const detailsId = selectedIds.length === 1 ? selectedIds[0] : selectedIds.length > 1 ? rememberedId.current : null;

  const statusCounts = useMemo(() => statusFilters.map((f) => torrents.filter(f.test).length), [torrents]);
  const categoryCounts = useMemo(() => {
    const counts = new Map<string, number>();
    let none = 0;
    for (const t of torrents) {
      const c = str(t.category);
      if (c === "") none += 1;
      else counts.set(c, (counts.get(c) ?? 0) + 1);
    }
    return { none, counts };
  }, [torrents]);

  const anyDialogOpen =
    pendingSources.length > 0 || magnetDialogOpen || settingsOpen || removeRequest !== null || categoryText !== null;
  const dialogOpenRef = useRef(anyDialogOpen);
  dialogOpenRef.current = anyDialogOpen;

  // Ctrl+O runs "Add file", as its hint says, while no dialog is open.
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (!(event.ctrlKey || event.metaKey) || event.altKey || event.key.toLowerCase() !== "o") return;
      event.preventDefault();
      if (dialogOpenRef.current || document.querySelector('[role="dialog"]')) return;
      openTorrentFiles();
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, [openTorrentFiles]);

  const startResize = (event: ReactMouseEvent) => {
    event.preventDefault();
    const startY = event.clientY;
    const startHeight = detailsHeight;
    const onMove = (e: MouseEvent) => {
      setDetailsHeight(Math.max(120, Math.min(window.innerHeight - 260, startHeight - (e.clientY - startY))));
    };
    const onUp = () => {
      window.removeEventListener("mousemove", onMove);
      window.removeEventListener("mouseup", onUp);
    };
    window.addEventListener("mousemove", onMove);
    window.addEventListener("mouseup", onUp);
  };

  const askRemove = () => {
    if (selectedIds.length > 0) setRemoveRequest({ ids: selectedIds, files: false });
  };
  const confirmRemove = () => {
    if (!removeRequest) return;
    const { ids, files } = removeRequest;
    setRemoveRequest(null);
    void runAction(() => api.remove(ids, files)).then((ok) => {
      if (ok && alive.current) toast.success(files ? "Removed and deleted files" : "Removed");
    });
  };
  const askCategory = () => setCategoryText(selectedRows.length ? str(selectedRows[0].category) : "");
  const saveCategory = () => {
    if (categoryText === null) return;
    const text = categoryText;
    setCategoryText(null);
    void runAction(() => api.setCategory(selectedIds, text));
  };

  const removeNames = useMemo(() => {
    if (!removeRequest) return "";
    const ids = new Set(removeRequest.ids);
    return torrents
      .filter((t) => ids.has(t.id))
      .slice(0, 5)
      .map((t) => str(t.name))
      .join(", ");
  }, [removeRequest, torrents]);

  const altEnabled = snapshot?.alt_enabled === true;
  const port = snapshot?.listen_port;

  return (
    <div className="main-view">
      <div className="toolbar" role="toolbar" aria-label="Actions">
        <ToolbarButton label="Add file" hint="Add .torrent files (Ctrl+O)" onClick={openTorrentFiles}>
          <FilePlus size={20} />
        </ToolbarButton>
        <ToolbarButton label="Add link" hint="Add magnet links" onClick={() => setMagnetDialogOpen(true)}>
          <Link size={20} />
        </ToolbarButton>
        <div className="tb-separator" role="separator" aria-orientation="vertical" />
        <ToolbarButton
          label="Resume"
          hint="Resume selected torrents"
          disabled={!canResume}
          onClick={() => void runAction(() => api.resume(selectedIds))}
        >
          <Play size={20} />
        </ToolbarButton>
        <ToolbarButton
          label="Pause"
          hint="Pause selected torrents"
          disabled={!canPause}
          onClick={() => void runAction(() => api.pause(selectedIds))}
        >
          <Pause size={20} />
        </ToolbarButton>
        <ToolbarButton label="Delete" hint="Remove selected torrents (Del)" disabled={selectedIds.length === 0} onClick={askRemove}>
          <Trash2 size={20} />
        </ToolbarButton>
        <div className="tb-separator" role="separator" aria-orientation="vertical" />
        <ToolbarButton
          label={altEnabled ? "Alt speed on" : "Alt speed"}
          hint="Switch to the alternative speed limits"
          className={altEnabled ? "active" : undefined}
          aria-pressed={altEnabled}
          onClick={() => void runAction(() => api.setAltSpeed(!altEnabled))}
        >
          <Gauge size={20} />
        </ToolbarButton>
        <ToolbarButton label="Settings" hint="Settings" onClick={() => setSettingsOpen(true)}>
          <SettingsIcon size={20} />
        </ToolbarButton>
        <div className="search">
          <Search size={16} className="search-icon" aria-hidden="true" />
          <TextInput
            className="search-input"
            placeholder="Filter torrent names..."
            aria-label="Filter torrent names"
            value={nameFilter}
            onChange={(e) => setNameFilter(e.target.value)}
          />
        </div>
      </div>

      <div className="middle">
        <nav className="sidebar" aria-label="Filters">
          <FilterGroup title="Status">
            {statusFilters.map((f, i) => (
              <FilterItem
                key={f.key}
                active={statusFilter === f.key}
                icon={f.icon}
                label={f.label}
                count={statusCounts[i]}
                onClick={() => setStatusFilter(f.key)}
              />
            ))}
          </FilterGroup>
          <FilterGroup title="Categories">
            <FilterItem
              active={categoryFilter === categoryAll}
              icon={<Layers size={16} />}
              label="All"
              count={torrents.length}
              onClick={() => setCategoryFilter(categoryAll)}
            />
            <FilterItem
              active={categoryFilter === categoryNone}
              icon={<Tag size={16} />}
              label="Uncategorized"
              count={categoryCounts.none}
              onClick={() => setCategoryFilter(categoryNone)}
            />
            {categories.map((c) => (
              <FilterItem
                key={c}
                active={categoryFilter === c}
                icon={<Tag size={16} />}
                label={c}
                count={categoryCounts.counts.get(c) ?? 0}
                onClick={() => setCategoryFilter(c)}
              />
            ))}
          </FilterGroup>
        </nav>

        <main className="main-column">
          <TorrentList
            rows={visibleRows}
            selected={selectedIds}
            onSelect={setSelection}
            onOpen={(id) => void runAction(() => api.openLocation(id))}
            onPause={() => void runAction(() => api.pause(selectedIds))}
            onResume={() => void runAction(() => api.resume(selectedIds))}
            onDelete={askRemove}
            onCategory={askCategory}
            onReveal={() => {
              if (selectedIds.length > 0) void runAction(() => api.openLocation(selectedIds[0]));
            }}
            onAddClick={openTorrentFiles}
            loading={snapshot === null}
          />
          <div
            className="splitter"
            role="separator"
            aria-orientation="horizontal"
            aria-label="Resize details"
            onMouseDown={startResize}
          />
          <div className="details-box" style={{ height: detailsHeight }}>
            <DetailsPane id={detailsId} history={speedHistory} />
          </div>
          {dragOver && (
            <div className="drop-overlay" aria-hidden="true">
              Drop .torrent files to add them
            </div>
          )}
        </main>
      </div>

      <footer className="status-bar tabular">
        <span>{torrents.length} torrents</span>
        <span title="Distributed hash table">DHT: {num(snapshot?.dht_nodes)} nodes (not supported yet)</span>
        {/* Before the first answer the port is not known, not missing. */}
        {snapshot !== null && <span>Port {port === null || port === undefined ? "-" : num(port)}</span>}
        <span className="status-speed status-down">
          <ArrowDown size={14} aria-hidden="true" />
          {formatSpeed(num(snapshot?.dl_speed))}
          {limitSuffix(snapshot?.dl_limit)}
        </span>
        <span className="status-speed status-up">
          <ArrowUp size={14} aria-hidden="true" />
          {formatSpeed(num(snapshot?.ul_speed))}
          {limitSuffix(snapshot?.ul_limit)}
        </span>
      </footer>

      <AddTorrentDialog
        source={pendingSources[0] ?? null}
        remaining={pendingSources.length}
        defaultDir={appSettings ? str(appSettings.download_dir) : ""}
        startPaused={appSettings?.start_paused === true}
        categories={categories}
        onNext={() => setPendingSources((q) => q.slice(1))}
      />
      <MagnetLinksDialog
        open={magnetDialogOpen}
        onClose={() => setMagnetDialogOpen(false)}
        onSubmit={(links) => {
          setMagnetDialogOpen(false);
          enqueueSources(links);
        }}
      />
      <SettingsDialog open={settingsOpen} onClose={() => setSettingsOpen(false)} onSaved={setAppSettings} />

      <Modal
        open={removeRequest !== null}
        onOpenChange={(open) => {
          if (!open) setRemoveRequest(null);
        }}
        title={
          removeRequest && removeRequest.ids.length === 1 ? "Remove torrent?" : `Remove ${removeRequest?.ids.length ?? 0} torrents?`
        }
        footer={
          <>
            <Button onClick={() => setRemoveRequest(null)}>Cancel</Button>
            <Button variant="danger" onClick={confirmRemove}>
              {removeRequest?.files ? "Remove and delete files" : "Remove"}
            </Button>
          </>
        }
      >
        <p className="remove-names selectable">{removeNames}</p>
        <label className="check-row">
          <CheckBox
            checked={removeRequest?.files === true}
            label="Also delete files"
            onChange={(files) => setRemoveRequest((r) => (r ? { ...r, files } : r))}
          />
          <span>Also delete the downloaded files from disk</span>
        </label>
      </Modal>

      <Modal
        open={categoryText !== null}
        onOpenChange={(open) => {
          if (!open) setCategoryText(null);
        }}
        title="Set category"
        footer={
          <>
            <Button onClick={() => setCategoryText(null)}>Cancel</Button>
            <Button variant="primary" onClick={saveCategory}>
              Save
            </Button>
          </>
        }
      >
        <TextInput
          data-autofocus
          aria-label="Category"
          placeholder="Leave empty for no category"
          list="qf-category-list"
          value={categoryText ?? ""}
          onChange={(e) => setCategoryText(e.target.value)}
        />
        <datalist id="qf-category-list">
          {categories.map((c) => (
            <option key={c} value={c} />
          ))}
        </datalist>
      </Modal>
    </div>
  );
}

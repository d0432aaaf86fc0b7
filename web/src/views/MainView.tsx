import { useCallback, useEffect, useMemo, useRef, useState, type MouseEvent as ReactMouseEvent } from "react";
import type { ActionTarget } from "../actions";
import { api, errorText } from "../api";
import { listen, onDragDrop, openDialog } from "../bridge";
import { str } from "../format";
import { createPageStore, PageStoreProvider, selectTorrents, useSnapshot, type PageStore } from "../store";
import { toast } from "../toast";
import { DetailsPane } from "./DetailsPane";
import { DialogsHost, useDialogs } from "./DialogsHost";
import { Sidebar, categoryAll, filterRows } from "./Sidebar";
import { StatusBar } from "./StatusBar";
import { Toolbar } from "./Toolbar";
import { TorrentList } from "./TorrentList";

export const DETAILS_DEFAULT_HEIGHT = 260;

/** The page's one view: toolbar, filters, torrent list with details, status bar and the dialogs. */
export function MainView() {
  const [store] = useState(createPageStore);
  return (
    <PageStoreProvider value={store}>
      <MainLayout store={store} />
    </PageStoreProvider>
  );
}

function MainLayout({ store }: { store: PageStore }) {
  const torrents = useSnapshot(selectTorrents);
  const loading = useSnapshot((state) => state === null);
  const dialogs = useDialogs();
  const { enqueue, setSettings } = dialogs;
  const [statusFilter, setStatusFilter] = useState("all");
  const [categoryFilter, setCategoryFilter] = useState(categoryAll);
  const [nameFilter, setNameFilter] = useState("");
  const [selection, setSelection] = useState<number[]>([]);
  const [detailsHeight, setDetailsHeight] = useState(DETAILS_DEFAULT_HEIGHT);
  const [dragOver, setDragOver] = useState(false);
  const rememberedId = useRef<number | null>(null);

  const openTorrentFiles = useCallback(() => {
    openDialog({ multiple: true, title: "Open torrent files", filters: [{ name: "Torrent files", extensions: ["torrent"] }] }).then(
      (picked) => {
        if (!store.running() || picked === null || picked === undefined) return;
        enqueue(Array.isArray(picked) ? picked : [picked]);
      },
      () => {
        // A failed dialog shows nothing.
      },
    );
  }, [store, enqueue]);

  // Poll, start-up requests and subscriptions. Under StrictMode this runs twice: the first run's
  // poll stops, its late replies are dropped and its subscriptions are undone once confirmed.
  useEffect(() => {
    let live = true;
    const stopPolling = store.start();

    api.settings().then(
      (settings) => {
        if (live) setSettings(settings);
      },
      (error) => {
        if (live) toast.error(errorText(error));
      },
    );
    api.takePending().then(
      (sources) => {
        if (live) enqueue(sources);
      },
      () => {},
    );

    const subscriptions = [
      listen<unknown>("open-sources", ({ payload }) => {
        if (live) enqueue(payload);
      }),
      listen<unknown>("torrent-completed", ({ payload }) => {
        if (live) toast.success(`Download complete: ${str(payload)}`);
      }),
      // A phone's add whose torrent list could not be saved: shown as the window's own add shows it.
      listen<unknown>("remote-add-failed", ({ payload }) => {
        if (live) toast.error(str(payload));
      }),
      onDragDrop((event) => {
        if (!live) return;
        if (event.type === "enter" || event.type === "over") setDragOver(true);
        else if (event.type === "leave") setDragOver(false);
        else {
          setDragOver(false);
          const torrentsOnly = event.paths.filter((p) => p.toLowerCase().endsWith(".torrent"));
          if (torrentsOnly.length) enqueue(torrentsOnly);
          else toast.error("Only .torrent files can be dropped here.");
        }
      }),
    ];

    return () => {
      live = false;
      stopPolling();
      for (const pending of subscriptions) pending.then((undo) => undo(), () => {});
    };
  }, [store, enqueue, setSettings]);

  // Selection upkeep: ids whose torrent is gone leave the selection.
  useEffect(() => {
    if (loading) return;
    const ids = new Set(torrents.map((t) => t.id));
    setSelection((s) => (s.every((id) => ids.has(id)) ? s : s.filter((id) => ids.has(id))));
  }, [loading, torrents]);

  const visibleRows = useMemo(
    () => filterRows(torrents, statusFilter, categoryFilter, nameFilter),
    [torrents, statusFilter, categoryFilter, nameFilter],
  );

  const selectedIds = useMemo(() => {
    const ids = new Set(torrents.map((t) => t.id));
    const kept = selection.filter((id) => ids.has(id));
    return kept.length === selection.length ? selection : kept;
  }, [selection, torrents]);
  const selectedRows = useMemo(() => {
    const set = new Set(selectedIds);
    return torrents.filter((t) => set.has(t.id));
  }, [selectedIds, torrents]);

  if (selectedIds.length === 1) rememberedId.current = selectedIds[0];
  // With several selected, the one last selected alone, while it is still selected (selectedIds
  // holds only torrents of the list): a torrent removed or deselected meanwhile would leave the
  // pane asking for it. Otherwise the first selected.
  const remembered = rememberedId.current;
  const detailsId =
    selectedIds.length === 0
      ? null
      : remembered !== null && selectedIds.includes(remembered)
        ? remembered
        : selectedIds[0];

  const { setRemoveRequest, setCategoryText } = dialogs;
  const target: ActionTarget = {
    ids: selectedIds,
    rows: selectedRows,
    command: (call) => void store.run(call),
    askRemove: () => {
      if (selectedIds.length > 0) setRemoveRequest({ ids: selectedIds, files: false });
    },
    askCategory: () => setCategoryText(selectedRows.length ? str(selectedRows[0].category) : ""),
  };

  const dialogOpenRef = useRef(dialogs.anyOpen);
  dialogOpenRef.current = dialogs.anyOpen;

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

  return (
    <div className="main-view">
      <Toolbar
        target={target}
        onAddFile={openTorrentFiles}
        onAddLink={() => dialogs.setMagnetOpen(true)}
        onSettings={() => dialogs.setSettingsOpen(true)}
        nameFilter={nameFilter}
        onNameFilter={setNameFilter}
      />

      <div className="middle">
        <Sidebar
          statusFilter={statusFilter}
          onStatusFilter={setStatusFilter}
          categoryFilter={categoryFilter}
          onCategoryFilter={setCategoryFilter}
        />

        <main className="main-column">
          <TorrentList
            rows={visibleRows}
            selected={selectedIds}
            onSelect={setSelection}
            onOpen={(id) => target.command(() => api.openLocation(id))}
            onAction={(action) => action.run(target)}
            onAddClick={openTorrentFiles}
            loading={loading}
          />
          <div
            className="splitter"
            role="separator"
            aria-orientation="horizontal"
            aria-label="Resize details"
            onMouseDown={startResize}
          />
          <div className="details-box" style={{ height: detailsHeight }}>
            <DetailsPane id={detailsId} history={store.history} />
          </div>
          {dragOver && (
            <div className="drop-overlay" aria-hidden="true">
              Drop .torrent files to add them
            </div>
          )}
        </main>
      </div>

      <StatusBar />

      <DialogsHost dialogs={dialogs} selectedIds={selectedIds} />
    </div>
  );
}

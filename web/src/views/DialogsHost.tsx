import { useCallback, useMemo, useRef, useState } from "react";
import { api } from "../api";
import { Button, CheckBox, Modal, TextInput } from "../components/ui";
import { str } from "../format";
import { selectTorrents, usePageStore, useSnapshot } from "../store";
import { toast } from "../toast";
import type { QueuedSource, Settings } from "../types";
import { AddTorrentDialog } from "./AddTorrentDialog";
import { MagnetLinksDialog } from "./MagnetLinksDialog";
import { SettingsDialog } from "./SettingsDialog";
import { selectCategories } from "./Sidebar";

export interface RemoveRequest {
  ids: number[];
  files: boolean;
}

/** The main view's dialogs: which are open, the queue of sources to add, the settings they start from. */
export function useDialogs() {
  const [sources, setSources] = useState<QueuedSource[]>([]);
  const nextSeq = useRef(1);
  const [settings, setSettings] = useState<Settings | null>(null);
  const [magnetOpen, setMagnetOpen] = useState(false);
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [removeRequest, setRemoveRequest] = useState<RemoveRequest | null>(null);
  const [categoryText, setCategoryText] = useState<string | null>(null);

  /** Queues the texts among `list` that the queue does not hold yet. */
  const enqueue = useCallback((list: unknown) => {
    if (!Array.isArray(list)) return;
    const texts = list.filter((s): s is string => typeof s === "string");
    if (texts.length === 0) return;
    setSources((queue) => {
      const known = new Set(queue.map((e) => e.text));
      const added = texts.filter((t) => !known.has(t)).map((text) => ({ seq: nextSeq.current++, text }));
      return added.length ? [...queue, ...added] : queue;
    });
  }, []);

  return {
    sources,
    next: () => setSources((q) => q.slice(1)),
    enqueue,
    settings,
    setSettings,
    magnetOpen,
    setMagnetOpen,
    settingsOpen,
    setSettingsOpen,
    removeRequest,
    setRemoveRequest,
    categoryText,
    setCategoryText,
    anyOpen: sources.length > 0 || magnetOpen || settingsOpen || removeRequest !== null || categoryText !== null,
  };
}

export type Dialogs = ReturnType<typeof useDialogs>;

export interface DialogsHostProps {
  dialogs: Dialogs;
  /** The selected torrents that exist: a new category is for them. */
  selectedIds: number[];
}

export function DialogsHost({ dialogs, selectedIds }: DialogsHostProps) {
  const store = usePageStore();
  const torrents = useSnapshot(selectTorrents);
  const categories = useSnapshot(selectCategories);
  const { removeRequest, setRemoveRequest, categoryText, setCategoryText, settings } = dialogs;

  const confirmRemove = () => {
    if (!removeRequest) return;
    const { ids, files } = removeRequest;
    setRemoveRequest(null);
    void store.run(() => api.remove(ids, files)).then((ok) => {
      if (ok && store.running()) toast.success(files ? "Removed and deleted files" : "Removed");
    });
  };
  const saveCategory = () => {
    if (categoryText === null) return;
    const text = categoryText;
    setCategoryText(null);
    void store.run(() => api.setCategory(selectedIds, text));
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

  return (
    <>
      <AddTorrentDialog
        source={dialogs.sources[0] ?? null}
        remaining={dialogs.sources.length}
        defaultDir={settings ? str(settings.download_dir) : ""}
        startPaused={settings?.start_paused === true}
        categories={categories}
        onNext={dialogs.next}
      />
      <MagnetLinksDialog
        open={dialogs.magnetOpen}
        onClose={() => dialogs.setMagnetOpen(false)}
        onSubmit={(links) => {
          dialogs.setMagnetOpen(false);
          dialogs.enqueue(links);
        }}
      />
      <SettingsDialog open={dialogs.settingsOpen} onClose={() => dialogs.setSettingsOpen(false)} onSaved={dialogs.setSettings} />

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
    </>
  );
}

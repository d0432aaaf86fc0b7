import { useCallback, useEffect, useId, useMemo, useRef, useState } from "react";
import { FolderOpen, Magnet } from "lucide-react";
import { api, errorText } from "../api";
import { openDialog } from "../bridge";
import { Button, CheckBox, Field, Modal, TextInput } from "../components/ui";
import { formatSize, num, str } from "../format";
import { toast } from "../toast";
import type { AddRequest, FileRow, QueuedSource, SourceInfo } from "../types";
import { FileTree } from "./FileTree";
import "./AddTorrentDialog.css";

export interface AddTorrentDialogProps {
  /** The head of the queue; null closes the dialog. */
  source: QueuedSource | null;
  /** Length of the queue, head included. */
  remaining: number;
  defaultDir: string;
  startPaused: boolean;
  categories: string[];
  /** The head was added (true) or dismissed (false); either way the main view drops it. */
  onNext: (added: boolean) => void;
}

/** The file list shown and sent: the preview's files, wanted unless an override says otherwise. */
export function applyOverrides(files: readonly FileRow[], overrides: ReadonlyMap<number, boolean>): FileRow[] {
  return files.map((f) => ({ ...f, wanted: overrides.get(f.index) ?? true }));
}

/** The request for one source: texts as typed (the core trims them), skipped files in list order. */
export function buildAddRequest(
  source: string,
  preview: SourceInfo | null,
  files: readonly FileRow[],
  folder: string,
  category: string,
  paused: boolean,
): AddRequest {
  const magnet = preview?.is_magnet === true;
  return {
    source,
    save_path: folder,
    skip_files: magnet ? [] : files.filter((f) => !f.wanted).map((f) => f.index),
    paused,
    category,
  };
}

export function sizeText(preview: SourceInfo, selected: number): string {
  if (preview.is_magnet) {
    const size = preview.size;
    return typeof size === "number" && size > 0 ? formatSize(size) : "Unknown until metadata arrives";
  }
  return `${formatSize(selected)} selected of ${formatSize(num(preview.size))}`;
}

// One shown source is identified by its queue entry's `seq`, never by its text: the same link can
// be queued twice, and each entry gets its own inspection, file choice and add request.
export function AddTorrentDialog({ source, remaining, defaultDir, startPaused, categories, onNext }: AddTorrentDialogProps) {
  const [preview, setPreview] = useState<SourceInfo | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [folder, setFolder] = useState(defaultDir);
  const [category, setCategory] = useState("");
  const [paused, setPaused] = useState(startPaused);
  const [overrides, setOverrides] = useState<ReadonlyMap<number, boolean>>(() => new Map());
  const [busy, setBusy] = useState(false);
  const busyRef = useRef(false);
  const listId = useId();

  const seq = source?.seq ?? null;
  const text = source?.text ?? null;
  // The entry currently shown; answers that arrive for another one are dropped.
  const shown = useRef<number | null>(seq);
  shown.current = seq;
  // Each reading gets a token, so a reading started over (settings arrived) drops the older answer.
  const reading = useRef(0);

  useEffect(() => {
    const token = ++reading.current;
    setPreview(null);
    setError(null);
    setOverrides(new Map());
    setFolder(defaultDir);
    setPaused(startPaused);
    if (text === null) return;
    api.inspect(text).then(
      (info) => {
        if (reading.current === token) setPreview(info);
      },
      (failure) => {
        if (reading.current === token) setError(errorText(failure));
      },
    );
    // `text` belongs to `seq`: a new entry always brings a new seq.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [seq, defaultDir, startPaused]);

  const duplicate = preview?.duplicate === true;
  // The listed torrent keeps its own folder, category and state: the dialog does not offer them.
  const mends = preview?.listed_without_metadata === true;
  // The listed torrent's own file choices, when it has them (a duplicate always does), stand:
  // shown as they are, not offered.
  const kept = preview?.keeps_file_choices === true;
  const files = useMemo(
    () => (kept ? (preview?.files ?? []) : applyOverrides(preview?.files ?? [], overrides)),
    [kept, preview, overrides],
  );
  const selected = useMemo(() => files.reduce((sum, f) => sum + (f.wanted ? Math.max(0, num(f.size)) : 0), 0), [files]);
  const allUnticked = !kept && files.length > 0 && files.every((f) => !f.wanted);
  const canAdd = preview !== null && !duplicate && !allUnticked && folder.trim() !== "";

  const onToggle = useCallback((indexes: number[], wanted: boolean) => {
    setOverrides((map) => {
      const next = new Map(map);
      for (const i of indexes) next.set(i, wanted);
      return next;
    });
  }, []);

  const browse = () => {
    const forSeq = seq;
    openDialog({ directory: true, defaultPath: folder.trim() === "" ? undefined : folder, title: "Save files to" }).then(
      (picked) => {
        const path = Array.isArray(picked) ? picked[0] : picked;
        if (typeof path === "string" && shown.current === forSeq) setFolder(path);
      },
      (failure) => toast.error(errorText(failure)),
    );
  };

  const add = () => {
    if (source === null || !canAdd || busyRef.current) return;
    const forSeq = source.seq;
    const name = preview ? str(preview.name) : "torrent";
    const req = buildAddRequest(source.text, preview, files, folder, category, paused);
    busyRef.current = true;
    setBusy(true);
    api.add(req).then(
      () => {
        busyRef.current = false;
        setBusy(false);
        toast.success(`Added ${name}`);
        // Only ever step past the entry this request was for.
        if (shown.current === forSeq) onNext(true);
      },
      (failure) => {
        busyRef.current = false;
        setBusy(false);
        toast.error(errorText(failure));
      },
    );
  };

  // While the add request runs the dialog stays: its end decides whether the entry is done.
  const dismiss = () => {
    if (busyRef.current || source === null) return;
    onNext(false);
  };

  const more = remaining - 1;
  return (
    <Modal
      open={source !== null}
      onOpenChange={(open) => {
        if (!open) dismiss();
      }}
      wide
      title={preview ? str(preview.name) : "Add torrent"}
      description={more > 0 ? `${more} more waiting after this one` : undefined}
      footer={
        <>
          <Button onClick={dismiss} disabled={busy}>
            Cancel
          </Button>
          <Button variant="primary" busy={busy} disabled={!canAdd} onClick={add}>
            Add torrent
          </Button>
        </>
      }
    >
      {error !== null ? (
        <div className="tint-box tint-danger">{error}</div>
      ) : preview === null ? (
        <div className="add-reading">Reading torrent...</div>
      ) : (
        <div className="add-preview">
          {duplicate && <div className="tint-box tint-warn">This torrent is already in your list.</div>}
          {mends && (
            <div className="tint-box tint-info">
              {kept
                ? "This torrent is in your list, waiting for its metadata. Adding this file gives it the metadata; " +
                  "it keeps its save folder, category, state and the file choices shown below."
                : "This torrent is in your list, waiting for its metadata. Adding this file gives it the metadata; " +
                  "it keeps its save folder, category and state, and downloads the files ticked below."}
            </div>
          )}
          {!mends && (
            <>
              <div className="add-inputs">
                <Field label="Save files to">
                  <div className="add-folder">
                    <TextInput value={folder} onChange={(e) => setFolder(e.target.value)} spellCheck={false} />
                    <Button aria-label="Browse for folder" onClick={browse}>
                      <FolderOpen size={16} aria-hidden="true" />
                    </Button>
                  </div>
                </Field>
                <Field label="Category">
                  <TextInput
                    value={category}
                    onChange={(e) => setCategory(e.target.value)}
                    placeholder="None"
                    list={listId}
                    spellCheck={false}
                  />
                  <datalist id={listId}>
                    {categories.map((c) => (
                      <option key={c} value={c} />
                    ))}
                  </datalist>
                </Field>
              </div>
              <div className="check-row add-paused" onClick={() => setPaused((p) => !p)}>
                <CheckBox checked={paused} onChange={setPaused} label="Start paused" />
                <span>Do not start the download</span>
              </div>
            </>
          )}
          <dl className="add-facts">
            <dt>Size</dt>
            <dd className="tabular">{sizeText(preview, selected)}</dd>
            <dt>Info hash</dt>
            <dd className="mono selectable">{str(preview.info_hash)}</dd>
            <dt>Trackers</dt>
            <dd className="tabular">{num(preview.trackers)}</dd>
          </dl>
          {preview.is_magnet ? (
            <div className="add-magnet-note">
              <Magnet size={16} aria-hidden="true" />
              <span>
                The file list is downloaded from peers after you add the magnet link. You can skip files later in the
                Content tab.
              </span>
            </div>
          ) : (
            <div className="add-files">
              <FileTree key={source?.seq} files={files} onToggle={onToggle} readOnly={kept} />
            </div>
          )}
        </div>
      )}
    </Modal>
  );
}

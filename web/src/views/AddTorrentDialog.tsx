import type { QueuedSource } from "../types";

// Placeholder until the add dialogs are built: the main view's queue and call-backs are final.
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

export function AddTorrentDialog(_props: AddTorrentDialogProps) {
  return null;
}

export interface MagnetLinksDialogProps {
  open: boolean;
  onClose: () => void;
  onSubmit: (links: string[]) => void;
}

export function MagnetLinksDialog(_props: MagnetLinksDialogProps) {
  return null;
}

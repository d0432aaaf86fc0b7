// What the page can do to the selected torrents: one entry each, which the toolbar, the list's
// context menu and the list's keys all offer.
import { FolderOpen, Pause, Play, Tag, Trash2, type LucideIcon } from "lucide-react";
import { api } from "./api";
import type { TorrentSummary } from "./types";

/** The selection an action works on, and the view's means to act. */
export interface ActionTarget {
  /** The selected torrents that exist, whether the filters show them or not. */
  ids: number[];
  rows: TorrentSummary[];
  /** Sends a command; its failure shows, its success brings the state at once. */
  command(call: () => Promise<unknown>): void;
  /** Asks before removing the selection (nothing while none is selected). */
  askRemove(): void;
  /** Asks for the selection's new category. */
  askCategory(): void;
}

export interface TorrentAction {
  name: "resume" | "pause" | "reveal" | "category" | "delete";
  /** The context menu's text. */
  label: string;
  icon: LucideIcon;
  /**
   * The toolbar's button, for the actions it has, and when it can be pressed. The menu opens on a
   * selected row and offers every action; a key runs its action whatever the selection.
   */
  toolbar?: { label: string; hint: string; enabled(target: ActionTarget): boolean };
  /** The key that runs it while the list has the focus. */
  key?: string;
  danger?: boolean;
  /** The menu draws a separator between groups. */
  group: number;
  run(target: ActionTarget): void;
}

export const torrentActions: readonly TorrentAction[] = [
  {
    name: "resume",
    label: "Resume",
    icon: Play,
    toolbar: {
      label: "Resume",
      hint: "Resume selected torrents",
      enabled: ({ rows }) => rows.some((t) => t.status === "paused" || t.status === "error"),
    },
    group: 0,
    run: ({ ids, command }) => command(() => api.resume(ids)),
  },
  {
    name: "pause",
    label: "Pause",
    icon: Pause,
    toolbar: { label: "Pause", hint: "Pause selected torrents", enabled: ({ rows }) => rows.some((t) => t.status !== "paused") },
    group: 0,
    run: ({ ids, command }) => command(() => api.pause(ids)),
  },
  {
    name: "reveal",
    label: "Open destination folder",
    icon: FolderOpen,
    group: 1,
    run: ({ ids, command }) => {
      if (ids.length > 0) command(() => api.openLocation(ids[0]));
    },
  },
  {
    name: "category",
    label: "Set category...",
    icon: Tag,
    group: 1,
    run: (target) => target.askCategory(),
  },
  {
    name: "delete",
    label: "Delete...",
    icon: Trash2,
    toolbar: { label: "Delete", hint: "Remove selected torrents (Del)", enabled: ({ ids }) => ids.length > 0 },
    key: "Delete",
    danger: true,
    group: 2,
    run: (target) => target.askRemove(),
  },
];

/** The action that `key` runs in the list, if any. */
export function actionForKey(key: string): TorrentAction | undefined {
  return torrentActions.find((a) => a.key === key);
}

import type { ReactNode } from "react";
import { CircleCheck, CirclePause, Download, Layers, Tag, TriangleAlert, Upload } from "lucide-react";
import { classNames } from "../components/ui";
import { str } from "../format";
import { derived, selectTorrents, useSnapshot } from "../store";
import type { TorrentSummary } from "../types";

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

/** The categories the torrents have, each once. */
export const selectCategories = derived((torrents) => {
  const set = new Set<string>();
  for (const t of torrents) {
    const c = str(t.category);
    if (c) set.add(c);
  }
  // Plain code-unit order: upper-case letters before lower-case ones.
  return Array.from(set).sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
});

const selectStatusCounts = derived((torrents) => statusFilters.map((f) => torrents.filter(f.test).length));

const selectCategoryCounts = derived((torrents) => {
  const counts = new Map<string, number>();
  let none = 0;
  for (const t of torrents) {
    const c = str(t.category);
    if (c === "") none += 1;
    else counts.set(c, (counts.get(c) ?? 0) + 1);
  }
  return { none, counts };
});

/** The torrents that the status, category and name filters let through. */
export function filterRows(torrents: TorrentSummary[], status: string, category: string, name: string): TorrentSummary[] {
  const test = statusFilters.find((f) => f.key === status)?.test ?? (() => false);
  const needle = name.trim().toLowerCase();
  return torrents.filter(
    (t) =>
      test(t) &&
      (category === categoryAll || (category === categoryNone ? str(t.category) === "" : t.category === category)) &&
      (needle === "" || str(t.name).toLowerCase().includes(needle)),
  );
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

export interface SidebarProps {
  statusFilter: string;
  onStatusFilter: (key: string) => void;
  categoryFilter: string;
  onCategoryFilter: (category: string) => void;
}

/** The filters by status and by category, each with the number of torrents it lets through. */
export function Sidebar({ statusFilter, onStatusFilter, categoryFilter, onCategoryFilter }: SidebarProps) {
  const total = useSnapshot((state) => selectTorrents(state).length);
  const statusCounts = useSnapshot(selectStatusCounts);
  const categories = useSnapshot(selectCategories);
  const categoryCounts = useSnapshot(selectCategoryCounts);
  return (
    <nav className="sidebar" aria-label="Filters">
      <FilterGroup title="Status">
        {statusFilters.map((f, i) => (
          <FilterItem
            key={f.key}
            active={statusFilter === f.key}
            icon={f.icon}
            label={f.label}
            count={statusCounts[i]}
            onClick={() => onStatusFilter(f.key)}
          />
        ))}
      </FilterGroup>
      <FilterGroup title="Categories">
        <FilterItem
          active={categoryFilter === categoryAll}
          icon={<Layers size={16} />}
          label="All"
          count={total}
          onClick={() => onCategoryFilter(categoryAll)}
        />
        <FilterItem
          active={categoryFilter === categoryNone}
          icon={<Tag size={16} />}
          label="Uncategorized"
          count={categoryCounts.none}
          onClick={() => onCategoryFilter(categoryNone)}
        />
        {categories.map((c) => (
          <FilterItem
            key={c}
            active={categoryFilter === c}
            icon={<Tag size={16} />}
            label={c}
            count={categoryCounts.counts.get(c) ?? 0}
            onClick={() => onCategoryFilter(c)}
          />
        ))}
      </FilterGroup>
    </nav>
  );
}

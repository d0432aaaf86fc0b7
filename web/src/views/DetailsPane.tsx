import type { SpeedSample } from "../types";

// Placeholder until the details pane is built: the main view's inputs are final.
export interface DetailsPaneProps {
  /** The torrent to show; null when none is. */
  id: number | null;
  /** Up to 300 speed samples, oldest first. */
  history: SpeedSample[];
}

export function DetailsPane({ id }: DetailsPaneProps) {
  return (
    <div className="details-empty">{id === null ? "Select a torrent to see its details." : null}</div>
  );
}

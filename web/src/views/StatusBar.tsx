import { ArrowDown, ArrowUp } from "lucide-react";
import { formatSpeed, num } from "../format";
import { selectTorrents, useSnapshot } from "../store";

/** `limitSuffix`: " [{} KiB/s]" for a limit above 0, else nothing. */
export function limitSuffix(limit: number | null | undefined): string {
  const value = num(limit);
  return value > 0 ? ` [${value} KiB/s]` : "";
}

/** The number of torrents, DHT, port and the total speeds with their limits. */
export function StatusBar() {
  // It shows most of the summary: it draws again with each new one.
  const snapshot = useSnapshot((state) => state);
  const port = snapshot?.listen_port;
  return (
    <footer className="status-bar tabular">
      <span>{selectTorrents(snapshot).length} torrents</span>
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
  );
}

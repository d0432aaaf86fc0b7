import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import * as Tabs from "@radix-ui/react-tabs";
import { api, errorText } from "../api";
import { formatSize, formatSpeed, num, str } from "../format";
import { pollWhileVisible } from "../poll";
import { useSpeedSamples, type SpeedHistory } from "../speedHistory";
import { toast } from "../toast";
import type { PeerRow, TorrentDetails, TrackerRow } from "../types";
import { FileTree } from "./FileTree";
import { GeneralTab } from "./GeneralTab";
import { InfoTable, type Cell } from "./InfoTable";
import { SpeedChart } from "./SpeedChart";
import "./DetailsPane.css";

export interface DetailsPaneProps {
  /** The torrent to show; null when none is. */
  id: number | null;
  /** Up to 300 speed samples, oldest first. */
  history: SpeedHistory;
}

export const DETAILS_POLL_MS = 1000;

export const TRACKER_HEAD = ["URL", "Status", "Peers", "Seeds", "Leeches"];
export const TRACKER_COLS = ["minmax(0, 1fr)", "minmax(0, 1fr)", "70px", "70px", "70px"];
export const PEER_HEAD = ["IP / Port", "Client", "Flags", "Progress", "Down", "Up", "Downloaded", "Uploaded"];
export const PEER_COLS = ["170px", "minmax(0, 1fr)", "60px", "80px", "90px", "90px", "90px", "90px"];

const orDash = (v: number | null | undefined) => (v === null || v === undefined ? "-" : num(v));

export function trackerCells(t: TrackerRow): Cell[] {
  return [str(t.url), str(t.status), num(t.peers), orDash(t.seeders), orDash(t.leechers)];
}

export function peerCells(p: PeerRow): Cell[] {
  return [
    str(p.addr),
    str(p.client),
    str(p.flags),
    `${(num(p.progress) * 100).toFixed(1)}%`,
    formatSpeed(num(p.dl_speed)),
    formatSpeed(num(p.ul_speed)),
    formatSize(num(p.downloaded)),
    formatSize(num(p.uploaded)),
  ];
}

/** One polling round: it lives from one `id` change to the next. */
interface Round {
  id: number;
  live: boolean;
}

const TABS = [
  ["general", "General"],
  ["trackers", "Trackers"],
  ["peers", "Peers"],
  ["content", "Content"],
  ["speed", "Speed"],
] as const;

const SELECT_TEXT = "Select a torrent to see its details.";

// Mounted only while the Speed tab shows: the poll's samples draw nothing otherwise.
function LiveSpeedChart({ history }: { history: SpeedHistory }) {
  return <SpeedChart history={useSpeedSamples(history)} />;
}

export function DetailsPane({ id, history }: DetailsPaneProps) {
  const [details, setDetails] = useState<TorrentDetails | null>(null);
  const [tab, setTab] = useState("general");
  const round = useRef<Round | null>(null);

  useEffect(() => {
    if (id === null) {
      round.current = null;
      setDetails(null);
      return;
    }
    const mine: Round = { id, live: true };
    round.current = mine;
    const poll = () => {
      api.details(id).then(
        (reply) => {
          if (mine.live) setDetails(reply);
        },
        () => {
          if (mine.live) setDetails(null);
        },
      );
    };
    const stopPolling = pollWhileVisible(poll, DETAILS_POLL_MS);
    return () => {
      mine.live = false;
      stopPolling();
    };
  }, [id]);

  const shownId = details?.id ?? null;
  const onToggle = useCallback(
    (indexes: number[], wanted: boolean) => {
      if (shownId === null) return;
      // The reload belongs to the round that was running at the click, and only when that round
      // is about this torrent: after a switch its reply would land under another torrent.
      const at = round.current;
      api.setFileWanted(shownId, indexes, wanted).then(
        () => {
          if (!at || !at.live || at.id !== shownId) return;
          return api.details(shownId).then((reply) => {
            if (at.live) setDetails(reply);
          });
        },
      ).catch((failure) => toast.error(errorText(failure)));
    },
    [shownId],
  );

  const trackerRows = useMemo(() => (details?.trackers ?? []).map(trackerCells), [details]);
  const peerRows = useMemo(() => (details?.peers ?? []).map(peerCells), [details]);
  const files = details?.files ?? [];

  const emptyText = details === null && id === null ? <div className="dp-select">{SELECT_TEXT}</div> : null;

  return (
    <Tabs.Root className="details-pane" value={tab} onValueChange={setTab}>
      <Tabs.List className="dp-tabs" aria-label="Details">
        {TABS.map(([value, label]) => (
          <Tabs.Trigger key={value} className="dp-tab" value={value}>
            {label}
          </Tabs.Trigger>
        ))}
      </Tabs.List>
      <Tabs.Content className="dp-body" value="general">
        {details ? <GeneralTab details={details} /> : emptyText}
      </Tabs.Content>
      <Tabs.Content className="dp-body dp-table" value="trackers">
        {details ? (
          <>
            <InfoTable head={TRACKER_HEAD} cols={TRACKER_COLS} rows={trackerRows} />
            {trackerRows.length === 0 && (
              <div className="dp-none">
                No trackers. Peers come from magnet metadata exchange or direct connections.
              </div>
            )}
          </>
        ) : (
          emptyText
        )}
      </Tabs.Content>
      <Tabs.Content className="dp-body dp-table" value="peers">
        {details ? (
          <>
            <InfoTable head={PEER_HEAD} cols={PEER_COLS} rows={peerRows} />
            {peerRows.length === 0 && (
              <div className="dp-none">
                No connected peers.
                {details.last_peer_error ? ` Last error: ${str(details.last_peer_error)}` : null}
              </div>
            )}
          </>
        ) : (
          emptyText
        )}
      </Tabs.Content>
      <Tabs.Content className="dp-body dp-content" value="content">
        {details ? (
          files.length === 0 ? (
            <div className="dp-none">The file list appears once metadata has been fetched from peers.</div>
          ) : (
            <FileTree key={shownId ?? undefined} files={files} onToggle={onToggle} showProgress />
          )
        ) : (
          emptyText
        )}
      </Tabs.Content>
      <Tabs.Content className="dp-body dp-speed" value="speed">
        <LiveSpeedChart history={history} />
        {emptyText}
      </Tabs.Content>
    </Tabs.Root>
  );
}

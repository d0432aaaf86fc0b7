import { Copy } from "lucide-react";
import { errorText } from "../api";
import { ProgressBar } from "../components/ui";
import { formatDate, formatRatio, formatSize, num, str } from "../format";
import { toast } from "../toast";
import type { TorrentDetails } from "../types";

export interface InfoPair {
  label: string;
  value: string;
  /** Extra classes of the value: selectable, monospace. */
  className?: string;
}

/** The General tab's label and value pairs, in reading order (two to a line). */
export function generalPairs(d: TorrentDetails): InfoPair[] {
  const pieces = num(d.pieces);
  return [
    { label: "Size", value: formatSize(num(d.size)) },
    {
      label: "Pieces",
      value: pieces === 0 ? "-" : `${num(d.have_pieces)} / ${pieces} (${formatSize(num(d.piece_size))} each)`,
    },
    { label: "Downloaded", value: formatSize(num(d.downloaded)) },
    { label: "Uploaded", value: formatSize(num(d.uploaded)) },
    { label: "Wasted", value: `${formatSize(num(d.wasted))} (${num(d.hash_failures)} hash fails)` },
    { label: "Share ratio", value: formatRatio(d.ratio) },
    { label: "Connections", value: String(num(d.connections)) },
    { label: "Added on", value: formatDate(d.added_on) },
    { label: "Completed on", value: formatDate(d.completed_on) },
    { label: "Save path", value: str(d.save_path), className: "selectable" },
    { label: "Info hash", value: str(d.info_hash), className: "selectable mono gt-hash" },
  ];
}

async function copyText(text: string): Promise<void> {
  if (!navigator.clipboard) throw new Error("The clipboard is not available.");
  await navigator.clipboard.writeText(text);
}

export function GeneralTab({ details }: { details: TorrentDetails }) {
  const pieces = num(details.pieces);
  const copy = () => {
    copyText(str(details.magnet)).then(
      () => toast.success("Magnet link copied"),
      (failure) => toast.error(errorText(failure)),
    );
  };
  return (
    <div className="general-tab">
      <div className="gt-top">
        <div className="gt-header">
          <span className="gt-name" title={str(details.name)}>
            {str(details.name)}
          </span>
          <button type="button" className="gt-copy" onClick={copy}>
            <Copy size={12} aria-hidden="true" /> Copy magnet link
          </button>
        </div>
        <ProgressBar value={pieces > 0 ? num(details.have_pieces) / pieces : 0} tone="down" />
      </div>
      <dl className="gt-pairs">
        {generalPairs(details).map((p) => (
          <div key={p.label} className="gt-pair">
            <dt>{p.label}:</dt>
            <dd className={p.className} title={p.value}>
              {p.value}
            </dd>
          </div>
        ))}
      </dl>
    </div>
  );
}

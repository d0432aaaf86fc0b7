import { useEffect, useRef, useState } from "react";
import { FolderPlus, QrCode, Smartphone, Trash2 } from "lucide-react";
import { api, errorText } from "../api";
import { listen, openDialog } from "../bridge";
import { Button, Field, SwitchRow, TextInput } from "../components/ui";
import { str } from "../format";
import { toast } from "../toast";
import type { PairingOffer, RemoteStatus, SetField, Settings } from "../types";

export const STATUS_MS = 2000;

/** The folders phones are offered: the chosen ones, or the download folder while none is chosen. */
export function shownRoots(s: Settings): string[] {
  const roots = Array.isArray(s.remote_roots) ? s.remote_roots : [];
  return roots.length > 0 ? roots : [str(s.download_dir)];
}

/** The status line, or null before the first status. */
export function statusLine(status: RemoteStatus | null, s: Settings): string | null {
  if (!status) return null;
  const on = status.enabled === true;
  if (typeof status.error === "string" && status.error !== "") return `Error: ${status.error}`;
  if (on && status.connected === true) return `On. ${str(status.pc_name)} is online at the relay.`;
  if (on) return "On. Connecting to the relay...";
  if (s.remote_enabled === true) return "Save to turn remote downloads on.";
  return "Off.";
}

/** The QR code's image source: the SVG text percent-encoded in a data URL, never markup. */
export function qrSource(svg: string): string {
  return `data:image/svg+xml;utf8,${encodeURIComponent(svg)}`;
}

export function RemoteDownloadsTab({ s, set }: { s: Settings; set: SetField }) {
  const [lastStatus, setLastStatus] = useState<RemoteStatus | null>(null);
  const [pairingOffer, setPairingOffer] = useState<PairingOffer | null>(null);
  const shown = useRef(false);
  const latest = useRef(s);
  latest.current = s;

  const refreshStatus = () => {
    api.remoteStatus().then(
      (status) => {
        if (shown.current) setLastStatus(status);
      },
      () => {},
    );
  };

  useEffect(() => {
    shown.current = true;
    refreshStatus();
    const timer = setInterval(refreshStatus, STATUS_MS);
    const subscription = listen("remote-changed", () => {
      if (!shown.current) return;
      refreshStatus();
      setPairingOffer(null);
    });
    return () => {
      shown.current = false;
      clearInterval(timer);
      subscription.then((undo) => undo(), () => {});
      api.remotePairStop().catch(() => {});
    };
    // Runs once per showing of the section.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const remoteOn = lastStatus?.enabled === true;
  const line = statusLine(lastStatus, s);
  const phones = lastStatus?.phones ?? [];
  const roots = Array.isArray(s.remote_roots) ? s.remote_roots : [];
  const listed = shownRoots(s);

  const unpair = (key: string) => {
    api
      .remoteUnpair(key)
      .then(() => api.remoteStatus())
      .then((status) => {
        if (shown.current) setLastStatus(status);
      })
      .catch((failure) => toast.error(errorText(failure)));
  };
  const pair = () => {
    api.remotePairStart().then(
      (offer) => {
        if (shown.current) setPairingOffer(offer);
      },
      (failure) => toast.error(errorText(failure)),
    );
  };
  const done = () => {
    api.remotePairStop().then(
      () => {
        if (shown.current) setPairingOffer(null);
      },
      () => {},
    );
  };
  const addFolder = () => {
    const dir = str(latest.current.download_dir);
    openDialog({ directory: true, defaultPath: dir === "" ? undefined : dir }).then(
      (picked) => {
        if (!shown.current || typeof picked !== "string") return;
        const now = shownRoots(latest.current);
        if (!now.includes(picked)) set("remote_roots", [...now, picked]);
      },
      (failure) => toast.error(errorText(failure)),
    );
  };

  return (
    <>
      <div className="settings-note">
        Start downloads on this PC from your phone, like Larkmoor remote downloads. Commands are end-to-end encrypted
        between paired devices; the relay only forwards ciphertext.
      </div>
      <SwitchRow
        label="Allow remote downloads from paired phones"
        checked={s.remote_enabled === true}
        onChange={(v) => set("remote_enabled", v)}
      />
      <SwitchRow
        label="Ask before starting (remote downloads are added paused)"
        checked={s.remote_ask === true}
        onChange={(v) => set("remote_ask", v)}
      />
      {line !== null && (
        <div className="remote-status" role="status">
          {line}
        </div>
      )}
      <Field label="Paired phones">
        {phones.length === 0 ? (
          <div className="remote-empty">No phones paired yet.</div>
        ) : (
          <div className="remote-list">
            {phones.map((phone) => (
              <div key={phone.key} className="remote-phone">
                <Smartphone size={16} aria-hidden="true" className="remote-phone-icon" />
                <span className="remote-phone-name">{str(phone.name)}</span>
                <span className="remote-phone-key mono">{str(phone.key).slice(0, 8)}</span>
                <Button size="sm" variant="ghost" aria-label={`Unpair ${str(phone.name)}`} onClick={() => unpair(phone.key)}>
                  <Trash2 size={14} aria-hidden="true" />
                  Unpair
                </Button>
              </div>
            ))}
          </div>
        )}
      </Field>
      {pairingOffer === null ? (
        <div>
          <Button disabled={!remoteOn} onClick={pair}>
            <QrCode size={16} aria-hidden="true" />
            Pair a phone
          </Button>
        </div>
      ) : (
        <div className="pairing">
          <img className="pairing-qr" src={qrSource(str(pairingOffer.svg))} alt="Pairing QR code" width={220} height={220} />
          <div className="pairing-side">
            <div>
              In Quillfern on your phone, open Devices and tap Pair a PC, then scan this code. It works once and expires in
              10 minutes.
            </div>
            <TextInput
              className="pairing-link"
              readOnly
              value={str(pairingOffer.link)}
              aria-label="Pairing link"
              onFocus={(e) => e.currentTarget.select()}
            />
            <div>
              <Button size="sm" onClick={done}>
                Done
              </Button>
            </div>
          </div>
        </div>
      )}
      <Field label="Folders phones may download into" hint="Phones can only browse and save inside these folders.">
        <div className="remote-list">
          {listed.map((path, i) => (
            <div key={`${i}:${path}`} className="remote-root">
              <span className="remote-root-path mono" title={path}>
                {path}
              </span>
              {roots.length > 0 && (
                <Button
                  size="sm"
                  variant="ghost"
                  aria-label={`Remove ${path}`}
                  onClick={() => set("remote_roots", roots.filter((r) => r !== path))}
                >
                  <Trash2 size={14} aria-hidden="true" />
                </Button>
              )}
            </div>
          ))}
          <div>
            <Button size="sm" onClick={addFolder}>
              <FolderPlus size={14} aria-hidden="true" />
              Add folder
            </Button>
          </div>
        </div>
      </Field>
      <Field label="Relay" hint="The message relay both devices connect to. Change it only if you run your own.">
        <TextInput value={s.remote_relay ?? ""} onChange={(e) => set("remote_relay", e.target.value)} spellCheck={false} />
      </Field>
    </>
  );
}

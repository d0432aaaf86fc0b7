import { useCallback, useEffect, useRef, useState, type ChangeEvent } from "react";
import * as Tabs from "@radix-ui/react-tabs";
import { FolderOpen } from "lucide-react";
import { api, errorText } from "../api";
import { openDialog } from "../bridge";
import { Button, Field, Modal, SwitchRow, TextInput } from "../components/ui";
import { num } from "../format";
import { toast } from "../toast";
import type { SetField, Settings } from "../types";
import { RemoteDownloadsTab } from "./RemoteDownloadsTab";
import "./SettingsDialog.css";

export interface SettingsDialogProps {
  open: boolean;
  onClose: () => void;
  onSaved: (settings: Settings) => void;
}

export const PORT_NOTICE = "The new listening port is used after you restart Quillfern.";

type NumberKey = {
  [K in keyof Settings]: Settings[K] extends number ? K : never;
}[keyof Settings];

/** Typed text as a number: empty or not a number reads as 0. */
export function textNumber(text: string): number {
  const n = Number(text);
  return text.trim() === "" || !Number.isFinite(n) ? 0 : n;
}

/** An integer setting's number input: the value as text, every change clamped into min..max. */
export function numberFieldProps(s: Settings | null, set: SetField, key: NumberKey, min: number, max: number) {
  return {
    type: "number",
    min,
    max,
    value: String(num(s?.[key])),
    onChange: (e: ChangeEvent<HTMLInputElement>) => set(key, Math.min(max, Math.max(min, textNumber(e.target.value)))),
  };
}

/** The ratio's input: bounds 0 and 1000, step 0.1; only the lower bound is applied here. */
export function ratioFieldProps(s: Settings | null, set: SetField) {
  return {
    type: "number",
    min: 0,
    max: 1000,
    step: 0.1,
    value: String(num(s?.ratio_limit)),
    onChange: (e: ChangeEvent<HTMLInputElement>) => set("ratio_limit", Math.max(0, textNumber(e.target.value))),
  };
}

const SECTIONS = [
  ["downloads", "Downloads"],
  ["speed", "Speed"],
  ["connection", "Connection"],
  ["bittorrent", "BitTorrent"],
  ["behavior", "Behavior"],
  ["remote", "Remote downloads"],
] as const;

export function SettingsDialog({ open, onClose, onSaved }: SettingsDialogProps) {
  const [formSettings, setFormSettings] = useState<Settings | null>(null);
  const [saving, setSaving] = useState(false);
  const [loadedPort, setLoadedPort] = useState<number | null>(null);
  // Each opening has its number: a save that ends after the dialog was opened again must not
  // close the new opening.
  const opening = useRef(0);
  const latest = useRef({ onClose, onSaved });
  latest.current = { onClose, onSaved };

  useEffect(() => {
    if (!open) return;
    const mine = ++opening.current;
    api.settings().then(
      (settings) => {
        if (opening.current !== mine) return;
        setFormSettings(settings);
        setLoadedPort(settings.listen_port);
      },
      (failure) => toast.error(errorText(failure)),
    );
  }, [open]);

  const setField = useCallback<SetField>((key, value) => {
    setFormSettings((s) => (s ? { ...s, [key]: value } : s));
  }, []);

  const save = () => {
    if (!formSettings || saving) return;
    const sent = formSettings;
    const from = opening.current;
    const port = loadedPort;
    setSaving(true);
    api.saveSettings(sent).then(
      () => {
        setSaving(false);
        latest.current.onSaved(sent);
        if (port !== null && port !== sent.listen_port) toast.info(PORT_NOTICE);
        toast.success("Settings saved");
        if (opening.current === from) latest.current.onClose();
      },
      (failure) => {
        setSaving(false);
        toast.error(errorText(failure));
      },
    );
  };

  const s = formSettings;
  return (
    <Modal
      open={open}
      onOpenChange={(o) => {
        if (!o) onClose();
      }}
      title="Settings"
      wide
      className="settings-modal"
      footer={
        <>
          <Button onClick={onClose}>Cancel</Button>
          <Button variant="primary" busy={saving} disabled={!s} onClick={save}>
            Save
          </Button>
        </>
      }
    >
      {!s ? (
        <div className="settings-loading">Loading...</div>
      ) : (
        <Tabs.Root className="settings" orientation="vertical" defaultValue="downloads">
          <Tabs.List className="settings-nav" aria-label="Sections">
            {SECTIONS.map(([value, label]) => (
              <Tabs.Trigger key={value} value={value} className="choice settings-tab">
                {label}
              </Tabs.Trigger>
            ))}
          </Tabs.List>
          <Tabs.Content value="downloads" className="settings-section">
            <DownloadsSection s={s} set={setField} />
          </Tabs.Content>
          <Tabs.Content value="speed" className="settings-section">
            <div className="settings-note">Limits in KiB/s. 0 means unlimited.</div>
            <div className="settings-grid">
              <Field label="Global download limit">
                <TextInput {...numberFieldProps(s, setField, "dl_limit", 0, 10_000_000)} />
              </Field>
              <Field label="Global upload limit">
                <TextInput {...numberFieldProps(s, setField, "ul_limit", 0, 10_000_000)} />
              </Field>
              <Field label="Alternative download limit">
                <TextInput {...numberFieldProps(s, setField, "alt_dl_limit", 0, 10_000_000)} />
              </Field>
              <Field label="Alternative upload limit">
                <TextInput {...numberFieldProps(s, setField, "alt_ul_limit", 0, 10_000_000)} />
              </Field>
            </div>
            <SwitchRow label="Use alternative limits now" checked={s.alt_enabled === true} onChange={(v) => setField("alt_enabled", v)} />
          </Tabs.Content>
          <Tabs.Content value="connection" className="settings-section">
            <Field
              label="Listening port"
              hint="Port for incoming peer connections. Takes effect after a restart. Forward it on your router for best speeds."
            >
              <TextInput {...numberFieldProps(s, setField, "listen_port", 1, 65535)} />
            </Field>
            <Field label="Maximum connections per torrent">
              <TextInput {...numberFieldProps(s, setField, "max_connections", 1, 500)} />
            </Field>
          </Tabs.Content>
          <Tabs.Content value="bittorrent" className="settings-section">
            <Field
              label="Downloads at once"
              hint="Torrents added beyond this wait in the queue and start as others finish. Resume starts one straight away. 0 has no limit."
            >
              <TextInput {...numberFieldProps(s, setField, "max_active_downloads", 0, 100)} />
            </Field>
            <Field
              label="Stop seeding at ratio"
              hint="Pause a finished torrent once uploaded / downloaded reaches this. 0 seeds forever."
            >
              <TextInput {...ratioFieldProps(s, setField)} />
            </Field>
            <div className="settings-box">
              DHT, peer exchange and encryption are not implemented yet; peers come from trackers and magnet metadata
              exchange.
            </div>
          </Tabs.Content>
          <Tabs.Content value="behavior" className="settings-section">
            <SwitchRow
              label="Closing the window keeps Quillfern running in the tray"
              checked={s.close_to_tray === true}
              onChange={(v) => setField("close_to_tray", v)}
            />
          </Tabs.Content>
          <Tabs.Content value="remote" className="settings-section">
            <RemoteDownloadsTab s={s} set={setField} />
          </Tabs.Content>
        </Tabs.Root>
      )}
    </Modal>
  );
}

function DownloadsSection({ s, set }: { s: Settings; set: SetField }) {
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);
  const browse = () => {
    const dir = typeof s.download_dir === "string" ? s.download_dir : "";
    openDialog({ directory: true, defaultPath: dir === "" ? undefined : dir }).then(
      (picked) => {
        if (alive.current && typeof picked === "string") set("download_dir", picked);
      },
      (failure) => toast.error(errorText(failure)),
    );
  };
  return (
    <>
      <Field label="Default download folder">
        <div className="settings-folder">
          <TextInput value={s.download_dir ?? ""} onChange={(e) => set("download_dir", e.target.value)} spellCheck={false} />
          <Button aria-label="Browse for folder" onClick={browse}>
            <FolderOpen size={16} aria-hidden="true" />
          </Button>
        </div>
      </Field>
      <SwitchRow label="Add torrents paused" checked={s.start_paused === true} onChange={(v) => set("start_paused", v)} />
      <SwitchRow
        label="Notify when a download completes"
        checked={s.notify_on_complete === true}
        onChange={(v) => set("notify_on_complete", v)}
      />
    </>
  );
}

import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useState } from "react";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { resetBridgeForTests } from "../src/bridge";
import { createMock, DEFAULT_SETTINGS, type MockControl } from "../dev/mock";
import { PORT_NOTICE, SettingsDialog } from "../src/views/SettingsDialog";
import { qrSource, STATUS_MS, statusLine } from "../src/views/RemoteDownloadsTab";
import { toast } from "../src/toast";
import { flush, user } from "./settle";
import type { RemoteStatus, Settings } from "../src/types";

vi.mock("../src/toast", () => ({ toast: { success: vi.fn(), error: vi.fn(), info: vi.fn() } }));

let mock: MockControl;

beforeEach(() => {
  resetBridgeForTests();
  const created = createMock(false);
  mock = created.control;
  window.__qfBridgeObject = created.object;
  vi.mocked(toast.success).mockClear();
  vi.mocked(toast.error).mockClear();
  vi.mocked(toast.info).mockClear();
});

afterEach(() => {
  vi.useRealTimers();
  delete window.__qfBridgeObject;
});

/** The main view's side: a button that opens the dialog, open state, onSaved and onClose spies. */
function Host({ onSaved, onClose }: { onSaved?: (s: Settings) => void; onClose?: () => void }) {
  const [open, setOpen] = useState(true);
  return (
    <>
      <button type="button" onClick={() => setOpen(true)}>
        open settings
      </button>
      <SettingsDialog
        open={open}
        onSaved={(s) => onSaved?.(s)}
        onClose={() => {
          onClose?.();
          setOpen(false);
        }}
      />
    </>
  );
}

const dialog = () => document.querySelector(".modal");
const section = async (name: string) => {
  await user().click(screen.getByRole("tab", { name }));
};
const input = (label: string) => screen.getByLabelText(label) as HTMLInputElement;
const saveButton = () => screen.getByRole("button", { name: "Save" });
const saved = () => mock.callsOf("save_settings").map((a) => a.settings as Settings);

describe("SettingsDialog fields", () => {
  it.each<[string, string, string, string, keyof Settings, number]>([
    ["Connection", "Listening port", "", "1", "listen_port", 1],
    ["Speed", "Global download limit", "", "0", "dl_limit", 0],
    ["Connection", "Maximum connections per torrent", "600", "500", "max_connections", 500],
    ["Connection", "Maximum connections per torrent", "0", "1", "max_connections", 1],
    ["BitTorrent", "Downloads at once", "150", "100", "max_active_downloads", 100],
    ["Connection", "Listening port", "70000", "65535", "listen_port", 65535],
    ["Speed", "Alternative upload limit", "2.5", "2.5", "alt_ul_limit", 2.5],
    ["Speed", "Global upload limit", "20000000", "10000000", "ul_limit", 10_000_000],
    ["BitTorrent", "Stop seeding at ratio", "-2", "0", "ratio_limit", 0],
    ["BitTorrent", "Stop seeding at ratio", "2.5", "2.5", "ratio_limit", 2.5],
    ["BitTorrent", "Stop seeding at ratio", "5000", "5000", "ratio_limit", 5000],
  ])("%s / %s: typed %j shows %j and sends it", async (tab, label, typed, shown, key, sent) => {
    mock.core.state.settings.ratio_limit = 0; // the mock refuses 5000 like the core
    render(<Host />);
    await flush();
    await section(tab);
    fireEvent.change(input(label), { target: { value: typed } });
    expect(input(label).value).toBe(shown);
    await user().click(saveButton());
    await flush();
    expect(saved()[0][key]).toBe(sent);
    expect(saved()[0]).toEqual({ ...DEFAULT_SETTINGS, [key]: sent });
  });

  it("integer inputs carry their bounds; the ratio input its step", async () => {
    render(<Host />);
    await flush();
    await section("Connection");
    expect([input("Listening port").min, input("Listening port").max, input("Listening port").type]).toEqual(["1", "65535", "number"]);
    await section("BitTorrent");
    expect([input("Stop seeding at ratio").min, input("Stop seeding at ratio").max, input("Stop seeding at ratio").step]).toEqual(["0", "1000", "0.1"]);
  });

  it("sections: Downloads first; Up and Down move and select; only the selected one is mounted", async () => {
    render(<Host />);
    await flush();
    expect(screen.getByRole("tab", { name: "Downloads" })).toHaveAttribute("aria-selected", "true");
    expect(screen.getAllByRole("tabpanel")).toHaveLength(1);
    screen.getByRole("tab", { name: "Downloads" }).focus();
    // The tab list moves the focus one task after the key.
    const key = async (k: string) => {
      await user().keyboard(k);
      await act(() => new Promise((r) => setTimeout(r, 0)));
    };
    await key("{ArrowDown}");
    await key("{ArrowDown}");
    expect(screen.getByRole("tab", { name: "Connection" })).toHaveAttribute("aria-selected", "true");
    expect(screen.getByLabelText("Listening port")).toBeInTheDocument();
    await key("{ArrowUp}");
    expect(screen.getByRole("tab", { name: "Speed" })).toHaveAttribute("aria-selected", "true");
    expect(screen.queryByLabelText("Listening port")).toBeNull();
  });

  it("Browse stores a picked folder; a cancel changes nothing; text is stored untrimmed", async () => {
    render(<Host />);
    await flush();
    mock.answerDialog("/media/big disk", null);
    await user().click(screen.getByRole("button", { name: "Browse for folder" }));
    await flush();
    expect(input("Default download folder").value).toBe("/media/big disk");
    await user().click(screen.getByRole("button", { name: "Browse for folder" }));
    await flush();
    expect(input("Default download folder").value).toBe("/media/big disk");
    expect(mock.dialogCalls).toEqual([
      { directory: true, defaultPath: DEFAULT_SETTINGS.download_dir },
      { directory: true, defaultPath: "/media/big disk" },
    ]);
    await user().type(input("Default download folder"), " ");
    await user().click(saveButton());
    await flush();
    expect(saved()[0].download_dir).toBe("/media/big disk ");
  });
});

describe("SettingsDialog save flow", () => {
  it("success sends the whole copy, calls onSaved then closes; no port notice without a port change", async () => {
    const order: string[] = [];
    render(<Host onSaved={(s) => order.push(`saved ${s.start_paused}`)} onClose={() => order.push("close")} />);
    await flush();
    await user().click(screen.getByRole("switch", { name: "Add torrents paused" }));
    await user().click(saveButton());
    await flush();
    expect(saved()).toEqual([{ ...DEFAULT_SETTINGS, start_paused: true }]);
    expect(order).toEqual(["saved true", "close"]);
    expect(toast.info).not.toHaveBeenCalled();
    expect(toast.success).toHaveBeenCalledWith("Settings saved");
    expect(dialog()).toBeNull();
  });

  it("a changed port shows the restart notice before 'Settings saved'", async () => {
    render(<Host />);
    await flush();
    await section("Connection");
    fireEvent.change(input("Listening port"), { target: { value: "51413" } });
    await user().click(saveButton());
    await flush();
    expect(toast.info).toHaveBeenCalledWith(PORT_NOTICE);
    expect(vi.mocked(toast.info).mock.invocationCallOrder[0]).toBeLessThan(vi.mocked(toast.success).mock.invocationCallOrder[0]);
  });

  it("a failure keeps the dialog and the copy and enables Save again", async () => {
    const onSaved = vi.fn();
    render(<Host onSaved={onSaved} />);
    await flush();
    fireEvent.change(input("Default download folder"), { target: { value: "   " } });
    mock.hold("save_settings");
    await user().click(saveButton());
    await flush();
    expect(saveButton()).toBeDisabled();
    await act(async () => void mock.release("save_settings"));
    await flush();
    expect(toast.error).toHaveBeenCalledWith("Download folder cannot be empty.");
    expect(onSaved).not.toHaveBeenCalled();
    expect(toast.success).not.toHaveBeenCalled();
    expect(input("Default download folder").value).toBe("   ");
    expect(saveButton()).not.toBeDisabled();
  });

  it("every opening asks again and drops unsaved changes; 'Loading...' without a copy", async () => {
    mock.hold("get_settings");
    render(<Host />);
    await flush();
    expect(screen.getByText("Loading...")).toBeInTheDocument();
    expect(saveButton()).toBeDisabled();
    await act(async () => void mock.release("get_settings"));
    await flush();
    fireEvent.change(input("Default download folder"), { target: { value: "/changed" } });
    await user().click(screen.getByRole("button", { name: "Cancel" }));
    mock.hold("get_settings");
    await user().click(screen.getByRole("button", { name: "open settings" }));
    await flush();
    // The earlier copy shows until the new answer replaces it.
    expect(input("Default download folder").value).toBe("/changed");
    await act(async () => void mock.release("get_settings"));
    await flush();
    expect(input("Default download folder").value).toBe(DEFAULT_SETTINGS.download_dir);
    expect(mock.callsOf("get_settings")).toHaveLength(2);
  });

  it("a save that ends after the dialog was opened again calls onSaved but leaves the new opening open", async () => {
    const onSaved = vi.fn();
    const onClose = vi.fn();
    render(<Host onSaved={onSaved} onClose={onClose} />);
    await flush();
    mock.hold("save_settings");
    await user().click(saveButton());
    await user().keyboard("{Escape}");
    expect(onClose).toHaveBeenCalledTimes(1);
    await user().click(screen.getByRole("button", { name: "open settings" }));
    await flush();
    await act(async () => void mock.release("save_settings"));
    await flush();
    expect(onSaved).toHaveBeenCalledTimes(1);
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(dialog()).not.toBeNull();
  });
});

const status = (fields: Partial<RemoteStatus> = {}): RemoteStatus => ({
  enabled: false,
  connected: false,
  pc_name: "DESK",
  phones: [],
  error: null,
  ...fields,
});

describe("RemoteDownloadsTab", () => {
  it.each<[string, RemoteStatus | null, boolean, string | null]>([
    ["no status yet", null, true, null],
    ["an error first", status({ enabled: true, connected: true, error: "relay refused the login" }), true, "Error: relay refused the login"],
    ["on and online", status({ enabled: true, connected: true }), false, "On. DESK is online at the relay."],
    ["on, connecting", status({ enabled: true }), false, "On. Connecting to the relay..."],
    ["switched on, not saved", status(), true, "Save to turn remote downloads on."],
    ["off", status({ error: "" }), false, "Off."],
  ])("status line: %s", (_, st, switched, line) => {
    expect(statusLine(st, { ...DEFAULT_SETTINGS, remote_enabled: switched })).toBe(line);
  });

  async function openRemote() {
    render(<Host />);
    await flush();
    await section("Remote downloads");
    await flush();
  }
  const paths = () => Array.from(document.querySelectorAll(".remote-root-path"), (e) => e.textContent);
  const removeButtons = () => Array.from(document.querySelectorAll(".remote-root button"), (b) => b.getAttribute("aria-label"));

  it("folders: the download folder stands in; add, repeat, remove as the sequence goes", async () => {
    const dl = DEFAULT_SETTINGS.download_dir;
    await openRemote();
    expect([paths(), removeButtons()]).toEqual([[dl], []]);
    const add = async (answer: string) => {
      mock.answerDialog(answer);
      await user().click(screen.getByRole("button", { name: "Add folder" }));
      await flush();
    };
    await add("/srv/films");
    expect([paths(), removeButtons()]).toEqual([[dl, "/srv/films"], [`Remove ${dl}`, "Remove /srv/films"]]);
    await add("/srv/films");
    expect(paths()).toEqual([dl, "/srv/films"]);
    await user().click(screen.getByRole("button", { name: "Remove /srv/films" }));
    expect([paths(), removeButtons()]).toEqual([[dl], [`Remove ${dl}`]]);
    await user().click(screen.getByRole("button", { name: `Remove ${dl}` }));
    expect([paths(), removeButtons()]).toEqual([[dl], []]);
    await user().click(saveButton());
    await flush();
    expect(saved()[0].remote_roots).toEqual([]);
  });

  it("polls every 2000 ms while shown; leaving stops it and cancels pairing", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    await openRemote();
    expect(mock.callsOf("remote_status")).toHaveLength(1);
    expect(screen.getByRole("status").textContent).toBe("Off.");
    await act(async () => {
      await vi.advanceTimersByTimeAsync(4000);
    });
    expect(mock.callsOf("remote_status")).toHaveLength(3);
    expect(mock.callsOf("remote_pair_stop")).toHaveLength(0);
    await section("Behavior");
    await flush();
    expect(mock.callsOf("remote_pair_stop")).toHaveLength(1);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(6000);
    });
    expect(mock.callsOf("remote_status")).toHaveLength(3);
  });

  it("a relay the core cannot reach shows its reason while it retries, until it is logged in", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    const reason = "cannot reach the relay: Connection refused (os error 111)";
    mock.core.state.remote = status({ enabled: true, pc_name: "DESK", error: reason });
    await openRemote();
    expect(screen.getByRole("status").textContent).toBe(`Error: ${reason}`);
    expect(screen.getByRole("button", { name: "Pair a phone" })).not.toBeDisabled();
    mock.core.state.remote = status({ enabled: true, connected: true, pc_name: "DESK" });
    await act(async () => {
      await vi.advanceTimersByTimeAsync(STATUS_MS);
    });
    expect(screen.getByRole("status").textContent).toBe("On. DESK is online at the relay.");
  });

  it("before any status: no line, no phones, 'Pair a phone' disabled", async () => {
    mock.hold("remote_status");
    await openRemote();
    expect(screen.queryByRole("status")).toBeNull();
    expect(screen.getByText("No phones paired yet.")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Pair a phone" })).toBeDisabled();
  });

  it("Unpair sends remote_unpair then remote_status, without asking; other clicks send nothing", async () => {
    // The tab's 2 s poll stays out of the counted calls, however slowly the clicks run.
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    mock.core.state.remote = status({ enabled: true, connected: true, phones: [{ key: "ab12cd34ef56", name: "Pixel <b>8</b>" }, { key: "99887766", name: "Tab" }] });
    await openRemote();
    const before = mock.calls.length;
    const u = user();
    await u.click(screen.getByText("Pixel <b>8</b>"));
    await u.click(screen.getByText("ab12cd34"));
    await u.click(screen.getByText("Paired phones"));
    await u.click(screen.getByText("Folders phones may download into"));
    await u.click(screen.getByText("Phones can only browse and save inside these folders."));
    await u.click(screen.getByText(DEFAULT_SETTINGS.download_dir));
    await flush();
    expect(mock.calls.slice(before)).toEqual([]);
    expect(mock.dialogCalls).toEqual([]);
    await u.click(screen.getByRole("button", { name: "Unpair Pixel <b>8</b>" }));
    await flush();
    expect(mock.calls.slice(before).map((c) => c.name)).toEqual(["remote_unpair", "remote_status"]);
    expect(mock.callsOf("remote_unpair")).toEqual([{ key: "ab12cd34ef56" }]);
    expect(screen.queryByText("Pixel <b>8</b>")).toBeNull();
    expect(document.querySelector(".remote-phone b")).toBeNull();
  });

  it("pairing: the QR image decodes to the exact SVG; Done stops it; remote-changed clears it", async () => {
    // The tab's 2 s poll stays out of the counted status calls, however slowly the test runs.
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    mock.core.state.remote = status({ enabled: true, connected: true });
    await openRemote();
    const u = user();
    await u.click(screen.getByRole("button", { name: "Pair a phone" }));
    await flush();
    const img = screen.getByRole("img", { name: "Pairing QR code" }) as HTMLImageElement;
    const prefix = "data:image/svg+xml;utf8,";
    const src = img.getAttribute("src")!;
    expect(src.startsWith(prefix)).toBe(true);
    const offer = mock.core.run("remote_pair_start", {}) as { svg: string; link: string };
    expect(decodeURIComponent(src.slice(prefix.length))).toBe(offer.svg);
    expect(document.querySelector(".pairing svg")).toBeNull();
    const link = screen.getByRole("textbox", { name: "Pairing link" }) as HTMLInputElement;
    expect(link.value).toBe(offer.link);
    expect(link.readOnly).toBe(true);
    link.focus();
    expect([link.selectionStart, link.selectionEnd]).toEqual([0, offer.link.length]);
    await u.click(screen.getByRole("button", { name: "Done" }));
    await flush();
    expect(mock.callsOf("remote_pair_stop")).toHaveLength(1);
    expect(screen.queryByRole("img", { name: "Pairing QR code" })).toBeNull();

    await u.click(screen.getByRole("button", { name: "Pair a phone" }));
    await flush();
    const polls = mock.callsOf("remote_status").length;
    mock.core.state.remote = status({ enabled: true, connected: true, phones: [{ key: "feedface", name: "New phone" }] });
    await act(async () => mock.emit("remote-changed", null));
    await flush();
    expect(screen.queryByRole("img", { name: "Pairing QR code" })).toBeNull();
    expect(mock.callsOf("remote_status").length).toBe(polls + 1);
    expect(screen.getByText("New phone")).toBeInTheDocument();
  });

  it("a failed pairing start is an error toast; the image source never carries raw markup", async () => {
    await openRemote();
    expect(qrSource('<svg><script>alert("x")</script></svg>')).toBe(
      "data:image/svg+xml;utf8,%3Csvg%3E%3Cscript%3Ealert(%22x%22)%3C%2Fscript%3E%3C%2Fsvg%3E",
    );
    mock.core.state.remote = status({ enabled: true });
    await act(async () => mock.emit("remote-changed", null));
    await flush();
    mock.failNext("remote_pair_start", "Turn on remote downloads and save first.");
    await user().click(screen.getByRole("button", { name: "Pair a phone" }));
    await flush();
    expect(toast.error).toHaveBeenCalledWith("Turn on remote downloads and save first.");
  });
});

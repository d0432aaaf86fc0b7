// Setting up the clients of the at-rest bench: a desktop for each start (Xvfb, a session bus and
// a stand-in tray host), the torrents and their data, temporary HOME/XDG folders, and each client's
// state written before its start (Quillfern's directly; the other two clients' made by the clients
// themselves once, then copied).
import { execFile } from "node:child_process";
import { createHash, randomBytes } from "node:crypto";
import { chmodSync, cpSync, existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { bdec, benc } from "./bencode.mjs";
import { exited, firstLine, run, sleep } from "./processes.mjs";

// Desktop stand-ins: the tray host and the window closer (Debian's python3-dbus, python3-gi and
// python3-xlib).
export const helper = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../at_rest_helper.py");

export async function startDesktop() {
  const xvfb = run("Xvfb", ["-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp"], {
    stdio: ["ignore", "pipe", "pipe", "pipe"],
  });
  const display = await new Promise((resolve, reject) => {
    let text = "";
    xvfb.stdio[3].on("data", (d) => {
      text += d.toString();
      if (text.includes("\n")) resolve(`:${text.trim()}`);
    });
    xvfb.once("exit", (code) => reject(new Error(`Xvfb exited with ${code}`)));
  });
  const bus = run("dbus-daemon", ["--session", "--nofork", "--print-address=1"]);
  const address = await firstLine(bus, "dbus-daemon");
  const tray = run("/usr/bin/python3", [helper, "tray-host"], { env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: address } });
  const ready = await firstLine(tray, "the tray host");
  if (ready !== "ready") throw new Error(`tray host: ${ready}`);
  const stop = async () => {
    for (const p of [tray, bus, xvfb]) {
      p.kill("SIGTERM");
      await exited(p, 3000);
    }
  };
  return { display, address, stop };
}

export function makeTorrents(root, count) {
  const data = path.join(root, "data");
  const files = path.join(root, "torrent-files");
  mkdirSync(data, { recursive: true });
  mkdirSync(files, { recursive: true });
  const list = [];
  for (let i = 0; i < count; i++) {
    const name = `at-rest-${String(i).padStart(4, "0")}.bin`;
    const bytes = randomBytes(16384 + i);
    writeFileSync(path.join(data, name), bytes);
    const pieceLength = 16384;
    const pieces = [];
    for (let o = 0; o < bytes.length; o += pieceLength) pieces.push(createHash("sha1").update(bytes.subarray(o, o + pieceLength)).digest());
    const info = { length: bytes.length, name, "piece length": pieceLength, pieces: Buffer.concat(pieces), private: 1 };
    const infoBytes = benc(info);
    const hash = createHash("sha1").update(infoBytes).digest("hex");
    const file = path.join(files, `${name}.torrent`);
    writeFileSync(file, Buffer.concat([Buffer.from("d4:info"), infoBytes, Buffer.from("e")]));
    list.push({ name, hash, infoBytes, file });
  }
  return { data, list };
}

export function homeDirs(root) {
  const dirs = {};
  for (const name of ["home", "config", "data", "cache", "runtime"]) {
    dirs[name] = path.join(root, name);
    mkdirSync(dirs[name], { recursive: true });
  }
  chmodSync(dirs.runtime, 0o700);
  return dirs;
}

export function clientEnv(dirs, desktop, extra = {}) {
  const env = {
    ...process.env,
    HOME: dirs.home,
    XDG_CONFIG_HOME: dirs.config,
    XDG_DATA_HOME: dirs.data,
    XDG_CACHE_HOME: dirs.cache,
    XDG_RUNTIME_DIR: dirs.runtime,
    DISPLAY: desktop.display,
    DBUS_SESSION_BUS_ADDRESS: desktop.address,
    QT_QPA_PLATFORM: "xcb",
    // Nothing started on the bus's behalf outside the measured tree.
    NO_AT_BRIDGE: "1",
    GSETTINGS_BACKEND: "memory",
    ...extra,
  };
  delete env.WAYLAND_DISPLAY;
  delete env.QTWEBENGINE_REMOTE_DEBUGGING;
  delete env.SESSION_MANAGER;
  return env;
}

export const PORTS = { quillfern: 46881, qbittorrent: 46882, transmission: 46883 };

// Quillfern: session.json and torrents/<hash>.torrent in its configuration folder.
export function writeQuillfern(dirs, torrents, state) {
  const config = path.join(dirs.config, "com.marrowfen.tidewick");
  mkdirSync(path.join(config, "torrents"), { recursive: true });
  writeFileSync(
    path.join(config, "settings.json"),
    JSON.stringify({ download_dir: torrents.data, listen_port: PORTS.quillfern, close_to_tray: true }, null, 2),
  );
  if (state === "empty") return;
  const list = torrents.list.map((t, i) => {
    writeFileSync(path.join(config, "torrents", `${t.hash}.torrent`), Buffer.concat([Buffer.from("d4:info"), t.infoBytes, Buffer.from("e")]));
    return {
      info_hash: t.hash,
      magnet: null,
      save_path: torrents.data,
      paused: state === "paused",
      category: "",
      added_on: 1_700_000_000 + i,
      file_wanted: [true],
      queued: false,
    };
  });
  writeFileSync(path.join(config, "session.json"), JSON.stringify(list, null, 2));
}

export function qbittorrentConf(dirs, torrents) {
  const folder = path.join(dirs.config, "qBittorrent");
  mkdirSync(folder, { recursive: true });
  // No DHT, LSD, PeX or port mapping (none of the others talk to anyone at rest either), and no
  // queueing: all of the torrents seed, as in the other two.
  writeFileSync(
    path.join(folder, "qBittorrent.conf"),
    [
      "[LegalNotice]",
      "Accepted=true",
      "",
      "[BitTorrent]",
      "Session\\DHTEnabled=false",
      "Session\\LSDEnabled=false",
      "Session\\PeXEnabled=false",
      `Session\\Port=${PORTS.qbittorrent}`,
      "Session\\QueueingSystemEnabled=false",
      `Session\\DefaultSavePath=${torrents.data}`,
      "",
      "[Preferences]",
      "Connection\\UPnP=false",
      "General\\ExitConfirm=false",
      "",
    ].join("\n"),
  );
}

export function transmissionConf(dirs, torrents, remote = false) {
  const folder = path.join(dirs.config, "transmission");
  mkdirSync(folder, { recursive: true });
  writeFileSync(
    path.join(folder, "settings.json"),
    JSON.stringify(
      {
        "dht-enabled": false,
        "lpd-enabled": false,
        "pex-enabled": false,
        "port-forwarding-enabled": false,
        "peer-port": PORTS.transmission,
        "download-dir": torrents.data,
        "show-options-window": false,
        "start-added-torrents": true,
        "trash-original-torrent-files": false,
        "user-has-given-informed-consent": true,
        "blocklist-enabled": false,
        "rpc-enabled": remote,
        "rpc-port": PORTS.transmission + 1,
        "rpc-bind-address": "127.0.0.1",
        "rpc-authentication-required": false,
        "rpc-whitelist-enabled": false,
        "watch-dir-enabled": false,
      },
      null,
      2,
    ),
  );
}

function resumeFiles(folder, suffix) {
  return existsSync(folder) ? readdirSync(folder).filter((f) => f.endsWith(suffix)).map((f) => path.join(folder, f)) : [];
}

/**
 * The other clients' states come from the clients themselves: started once with the torrent files
 * on their command line, left to check the data and reach seeding, ended with SIGTERM (each saves
 * its resume data then). The paused state is that one with the resume files' "paused" flag set.
 */
export async function prepareAnchor(kind, torrents, root) {
  const dirs = homeDirs(path.join(root, `${kind}-seeding`));
  const resumeDir =
    kind === "qbittorrent" ? path.join(dirs.data, "qBittorrent/BT_backup") : path.join(dirs.config, "transmission/resume");
  const suffix = kind === "qbittorrent" ? ".fastresume" : ".resume";
  if (kind === "qbittorrent") qbittorrentConf(dirs, torrents);
  else transmissionConf(dirs, torrents, true);
  await runAnchor(kind, torrents, dirs);
  const { complete, other } = completeResumes(kind, resumeDir, suffix);
  console.log(`# ${kind}: ${resumeFiles(resumeDir, suffix).length} resume files, ${complete} complete`);
  if (complete !== torrents.list.length) {
    throw new Error(`${kind}: only ${complete} of ${torrents.list.length} torrents complete; one of the others: ${other}`);
  }
  const settings = path.join(dirs.config, "transmission/settings.json");
  if (kind === "transmission") writeFileSync(settings, JSON.stringify({ ...JSON.parse(readFileSync(settings, "utf8")), "rpc-enabled": false }, null, 2));
  const paused = path.join(root, `${kind}-paused`);
  cpSync(path.join(root, `${kind}-seeding`), paused, { recursive: true });
  for (const f of resumeFiles(resumeDir.replace(`${kind}-seeding`, `${kind}-paused`), suffix)) {
    const r = bdec(readFileSync(f));
    r.paused = 1;
    if (kind === "qbittorrent") r.auto_managed = 0;
    writeFileSync(f, benc(r));
  }
  return { seeding: path.join(root, `${kind}-seeding`), paused };
}

/** An anchor client started on the torrents, left until all of them seed, ended. */
async function runAnchor(kind, torrents, dirs) {
  const torrentsDir =
    kind === "qbittorrent" ? path.join(dirs.data, "qBittorrent/BT_backup") : path.join(dirs.config, "transmission/torrents");
  const files = torrents.list.map((t) => t.file);
  const desktop = await startDesktop();
  try {
    const env = clientEnv(dirs, desktop);
    // qBittorrent checks one small torrent in about 0.7 s: 1,000 would take many minutes. It is
    // told the data is complete instead (its seed mode), Transmission checks them.
    const args =
      kind === "qbittorrent" ? ["--skip-dialog=true", "--skip-hash-check", `--save-path=${torrents.data}`, ...files] : files;
    const app = run(kind === "qbittorrent" ? "qbittorrent" : "transmission-gtk", args, { env });
    const t0 = Date.now();
    while (resumeFiles(torrentsDir, ".torrent").length < torrents.list.length) {
      if (app.exitCode !== null) throw new Error(`${kind} ended while adding: ${app.log.join("")}`);
      if (Date.now() - t0 > 300000) throw new Error(`${kind} did not add the torrents in time`);
      await sleep(500);
    }
    if (kind === "transmission") {
      // It checks about ten small torrents a second: its remote interface (on while the state is
      // made) says when all of them seed.
      for (;;) {
        const listed = await new Promise((resolve) =>
          execFile("transmission-remote", [`127.0.0.1:${PORTS.transmission + 1}`, "-l"], (err, out) => resolve(err ? "" : out)),
        );
        const seeding = listed.split("\n").filter((l) => /\s100%\s.*\s(Seeding|Idle)\s/.test(l)).length;
        if (seeding >= torrents.list.length) break;
        if (app.exitCode !== null) throw new Error(`transmission ended while checking: ${app.log.join("")}`);
        if (Date.now() - t0 > 900000) throw new Error(`transmission: ${seeding} of ${torrents.list.length} seeding after 15 minutes`);
        await sleep(2000);
      }
    }
    await sleep(5000);
    app.kill("SIGTERM");
    if (!(await exited(app, 60000))) throw new Error(`${kind} did not end on SIGTERM`);
  } finally {
    await desktop.stop();
  }
}

/**
 * How many of the client's resume files record every piece, and what one of the others records.
 * Transmission writes "all" for its pieces ("have") or for its blocks ("blocks"), whichever it
 * settled first.
 */
function completeResumes(kind, resumeDir, suffix) {
  const all = (v) => Buffer.isBuffer(v) && v.toString() === "all";
  let complete = 0;
  let other = "none";
  for (const f of resumeFiles(resumeDir, suffix)) {
    const r = bdec(readFileSync(f));
    const done =
      kind === "qbittorrent"
        ? r.seed_mode === 1 || (Buffer.isBuffer(r.pieces) && r.pieces.length > 0 && r.pieces.every((b) => b & 1))
        : r.progress && (all(r.progress.have) || all(r.progress.blocks));
    if (done) complete++;
    else if (other === "none") other = `${path.basename(f)} ${JSON.stringify(kind === "qbittorrent" ? Object.keys(r) : r.progress ?? null)}`;
  }
  return { complete, other };
}

export function clientCommand(client, o) {
  if (client.kind === "quillfern") return [client.program, []];
  if (client.kind === "qbittorrent") return ["qbittorrent", []];
  return ["transmission-gtk", []];
}

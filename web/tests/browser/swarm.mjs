// A small swarm on loopback for the real-window tests: opentracker serving chosen torrents, and
// Transmission (transmission-cli) seeding one. Everything in one temporary folder; each child
// writes its output to a log there, whose last lines a failure prints.
import { spawn, execFileSync } from "node:child_process";
import { randomBytes } from "node:crypto";
import { appendFileSync, closeSync, existsSync, mkdirSync, openSync, readFileSync, writeFileSync } from "node:fs";
import http from "node:http";
import path from "node:path";
import { freePort, sleep } from "./window-host.mjs";

function get(url) {
  return new Promise((resolve) => {
    const req = http.get(url, (res) => {
      let body = "";
      res.on("data", (d) => (body += d.toString("latin1")));
      res.on("end", () => resolve({ status: res.statusCode, body }));
    });
    req.on("error", () => resolve(null));
    req.setTimeout(2000, () => req.destroy());
  });
}

const percent = (hex) => hex.replace(/../g, (b) => `%${b}`);

/** Starts `command` with its output appended to `log`; answers the child. */
function spawnLogged(command, args, cwd, log) {
  const fd = openSync(log, "a");
  try {
    return spawn(command, args, { cwd, stdio: ["ignore", fd, fd] });
  } finally {
    closeSync(fd);
  }
}

/** The last lines of a child's log (Transmission rewrites its status line with "\r"). */
export function logTail(log, lines = 30) {
  if (!existsSync(log)) return `--- ${log}: none`;
  const text = readFileSync(log, "latin1").replace(/\r/g, "\n").split("\n").filter(Boolean);
  return `--- ${log}\n${text.slice(-lines).join("\n")}`;
}

/** Ends a child: SIGTERM, then SIGKILL when it is still there after two seconds. */
async function end(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const gone = new Promise((r) => child.once("exit", r));
  child.kill("SIGTERM");
  await Promise.race([gone, sleep(2000)]);
  if (child.exitCode === null && child.signalCode === null) child.kill("SIGKILL");
}

/**
 * opentracker on a free loopback port (TCP and UDP), serving `hashes` only, its files and log in
 * `dir`. It opens its port before it has read the whitelist, and an announce it refuses sends a
 * client into a long back-off, so this answers only once a "stopped" announce of the first hash
 * passes. Answers { url, log, stop }.
 */
export async function startTracker(dir, hashes) {
  mkdirSync(dir, { recursive: true });
  writeFileSync(path.join(dir, "whitelist.txt"), hashes.join("\n") + "\n");
  const log = path.join(dir, "opentracker.log");
  const port = await freePort({ udp: true });
  const args = ["-i", "127.0.0.1", "-p", String(port), "-P", String(port), "-d", dir, "-w", "whitelist.txt"];
  const proc = spawnLogged("opentracker", args, dir, log);
  const url = `http://127.0.0.1:${port}/announce`;
  const stop = () => end(proc);
  const probe = `${url}?info_hash=${percent(hashes[0])}&peer_id=PPPPPPPPPPPPPPPPPPPP&port=9&uploaded=0&downloaded=0&left=0&event=stopped`;
  const deadline = Date.now() + 30000;
  for (;;) {
    const r = await get(probe);
    if (r && r.status === 200 && !r.body.includes("failure")) return { url, log, stop };
    const quit = proc.exitCode !== null || proc.signalCode !== null;
    if (quit || Date.now() > deadline) {
      await stop();
      throw new Error(`opentracker ${quit ? `quit (${proc.exitCode ?? proc.signalCode})` : "never served the torrent"}\n${logTail(log)}`);
    }
    await sleep(100);
  }
}

const SEEDER_SETTINGS = {
  "bind-address-ipv4": "127.0.0.1",
  "bind-address-ipv6": "::1",
  "blocklist-enabled": false,
  "dht-enabled": false,
  encryption: 1,
  "idle-seeding-limit-enabled": false,
  "incomplete-dir-enabled": false,
  "lpd-enabled": false,
  "message-level": 3,
  "peer-port-random-on-start": false,
  "pex-enabled": false,
  "port-forwarding-enabled": false,
  "ratio-limit-enabled": false,
  "rpc-enabled": false,
  "speed-limit-down-enabled": false,
  "speed-limit-up-enabled": false,
  "utp-enabled": false,
};

/** Restarts of a seeder that quit by itself; more than this is a fault of its own. */
const SEEDER_RESTARTS = 5;

/**
 * transmission-cli seeding `torrent` from the folder `data`, its configuration and log in `dir`;
 * `settings` adds to or overrides its settings. Answers { port, log, stop }.
 *
 * transmission-cli quits when it sees its torrent stopped, and a torrent it has not seen before
 * may be stopped for a moment between the end of its first check and its start: on a busy machine
 * it sometimes quits right after the check, without a word, before it announced anything. Run
 * again, it knows the torrent and its pieces and starts seeding at once, so a seeder that quits
 * before `stop` is started again. It checks a new torrent's data by itself: "-v" would add a
 * second check, and with it a second such moment.
 */
export async function startSeeder(dir, torrent, data, settings = {}) {
  const config = path.join(dir, "config");
  mkdirSync(config, { recursive: true });
  const log = path.join(dir, "transmission-cli.log");
  const port = await freePort({ udp: true });
  const all = { ...SEEDER_SETTINGS, "download-dir": data, "peer-port": port, ...settings };
  writeFileSync(path.join(config, "settings.json"), JSON.stringify(all));
  const args = ["-g", config, "-w", data, "-p", String(port), "-M", "-ep", torrent];
  let child = null;
  let stopping = false;
  let restarts = 0;
  const run = () => {
    child = spawnLogged("transmission-cli", args, dir, log);
    child.once("exit", (code, signal) => {
      if (stopping) return;
      if (restarts === SEEDER_RESTARTS) {
        appendFileSync(log, `\n[test] transmission-cli quit (${code ?? signal}) ${restarts + 1} times; not started again\n`);
        return;
      }
      restarts++;
      appendFileSync(log, `\n[test] transmission-cli quit (${code ?? signal}); starting it again\n`);
      run();
    });
  };
  run();
  const stop = async () => {
    stopping = true;
    await end(child);
  };
  return { port, log, stop };
}

/**
 * Waits until the tracker at `announceUrl` lists a peer of `hashHex`: the seeder, the only client
 * announcing it. A seeder verifies its data before it announces; a downloader that announces first
 * hears of no peer and waits for the tracker's next interval, so a swarm is ready only once the
 * seeder is listed. It may be listed as a downloader: on a busy machine transmission-cli sometimes
 * announces while it checks its data, with all of it still to check, and does not announce again
 * once the check found it complete. Downloaders connect to it all the same. `logs` are the
 * children's logs, whose ends a failure shows.
 */
export async function trackerListsTheSeeder(announceUrl, hashHex, logs = [], ms = 120000) {
  const scrape = `${announceUrl.replace(/\/announce$/, "/scrape")}?info_hash=${percent(hashHex)}`;
  const count = (body, key) => Number(new RegExp(`${key.length}:${key}i(\\d+)e`).exec(body)?.[1] ?? 0);
  const deadline = Date.now() + ms;
  for (;;) {
    const r = await get(scrape);
    if (r && r.status === 200 && count(r.body, "complete") + count(r.body, "incomplete") > 0) return;
    if (Date.now() > deadline) {
      const shown = r ? `${r.status} ${JSON.stringify(r.body)}` : "no answer";
      throw new Error(`the seeder never announced itself to the tracker (last scrape: ${shown})\n${logs.map((l) => logTail(l)).join("\n")}`);
    }
    await sleep(200);
  }
}

/** Starts tracker and seeder for a `size`-byte file; answers { torrent, name, hash, stop }. */
export async function startSwarm(dir, size = 4 * 1024 * 1024) {
  const data = path.join(dir, "seed", "downloads");
  mkdirSync(data, { recursive: true });
  const name = "window-swarm.bin";
  writeFileSync(path.join(data, name), randomBytes(size));

  // The info hash does not depend on the announce URL: a torrent made with a placeholder gives
  // the tracker its whitelist before the tracker's port, and with it the real URL, is known.
  const torrentWith = (url, out) => {
    execFileSync("transmission-create", ["-p", "-s", "64", "-t", url, "-o", out, path.join(data, name)], { stdio: "ignore" });
    const shown = execFileSync("transmission-show", [out]).toString();
    const hash = /Hash:\s*([0-9a-f]{40})/i.exec(shown)?.[1]?.toLowerCase();
    if (!hash) throw new Error(`no info hash in:\n${shown}`);
    return hash;
  };
  const hash = torrentWith("http://127.0.0.1:9/announce", path.join(dir, "placeholder.torrent"));
  const tracker = await startTracker(path.join(dir, "tracker"), [hash]);
  const torrent = path.join(dir, "window-swarm.torrent");
  if (torrentWith(tracker.url, torrent) !== hash) throw new Error("the info hash changed with the announce URL");
  const seeder = await startSeeder(path.join(dir, "seed"), torrent, data);
  const stop = async () => {
    await seeder.stop();
    await tracker.stop();
  };
  try {
    await trackerListsTheSeeder(tracker.url, hash, [tracker.log, seeder.log]);
  } catch (e) {
    await stop();
    throw e;
  }
  return { torrent, name, hash, stop };
}

// A small swarm on loopback for the real-window test: opentracker serving one torrent, and
// Transmission (transmission-cli) seeding it. Everything in one temporary folder.
import { spawn, execFileSync } from "node:child_process";
import { randomBytes } from "node:crypto";
import { mkdirSync, writeFileSync } from "node:fs";
import http from "node:http";
import net from "node:net";
import path from "node:path";
import { sleep } from "./window-host.mjs";

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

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

/**
 * Waits until the tracker at `announceUrl` counts a seeder of `hashHex`. A seeder verifies its data
 * before it announces; a downloader that announces first hears of no peer and waits for the
 * tracker's next interval, so a swarm is ready only once the seeder is counted.
 */
export async function trackerCountsASeeder(announceUrl, hashHex, ms = 120000) {
  const scrape = `${announceUrl.replace(/\/announce$/, "/scrape")}?info_hash=${percent(hashHex)}`;
  const end = Date.now() + ms;
  for (;;) {
    const r = await get(scrape);
    if (r && r.status === 200 && /8:completei[1-9]/.test(r.body)) return;
    if (Date.now() > end) throw new Error("the seeder never announced itself to the tracker");
    await sleep(200);
  }
}

/** Starts tracker and seeder for a `size`-byte file; answers { torrent, name, hash, stop }. */
export async function startSwarm(dir, size = 4 * 1024 * 1024) {
  const seedDir = path.join(dir, "seed");
  const data = path.join(seedDir, "downloads");
  const trackerDir = path.join(dir, "tracker");
  for (const d of [seedDir, data, path.join(seedDir, "config"), trackerDir]) mkdirSync(d, { recursive: true });
  const name = "window-swarm.bin";
  writeFileSync(path.join(data, name), randomBytes(size));

  const trackerPort = await freePort();
  const torrent = path.join(dir, "window-swarm.torrent");
  execFileSync("transmission-create", ["-p", "-s", "64", "-t", `http://127.0.0.1:${trackerPort}/announce`, "-o", torrent, path.join(data, name)], { stdio: "ignore" });
  const shown = execFileSync("transmission-show", [torrent]).toString();
  const hash = /Hash:\s*([0-9a-f]{40})/i.exec(shown)?.[1]?.toLowerCase();
  if (!hash) throw new Error(`no info hash in:\n${shown}`);

  writeFileSync(path.join(trackerDir, "whitelist.txt"), `${hash}\n`);
  const children = [];
  const tracker = spawn(
    "opentracker",
    ["-i", "127.0.0.1", "-p", String(trackerPort), "-P", String(trackerPort), "-d", trackerDir, "-w", "whitelist.txt"],
    { cwd: trackerDir, stdio: "ignore" },
  );
  children.push(tracker);
  // It opens its port before it has read the whitelist: wait until a "stopped" announce passes.
  const probe = `http://127.0.0.1:${trackerPort}/announce?info_hash=${percent(hash)}&peer_id=PPPPPPPPPPPPPPPPPPPP&port=9&uploaded=0&downloaded=0&left=0&event=stopped`;
  const end = Date.now() + 15000;
  for (;;) {
    const r = await get(probe);
    if (r && r.status === 200 && !r.body.includes("failure")) break;
    if (Date.now() > end) throw new Error("opentracker never served the torrent");
    await sleep(100);
  }

  const peerPort = await freePort();
  writeFileSync(
    path.join(seedDir, "config", "settings.json"),
    JSON.stringify({
      "bind-address-ipv4": "127.0.0.1",
      "bind-address-ipv6": "::1",
      "blocklist-enabled": false,
      "dht-enabled": false,
      "download-dir": data,
      encryption: 1,
      "idle-seeding-limit-enabled": false,
      "incomplete-dir-enabled": false,
      "lpd-enabled": false,
      "peer-port": peerPort,
      "peer-port-random-on-start": false,
      "pex-enabled": false,
      "port-forwarding-enabled": false,
      "ratio-limit-enabled": false,
      "rpc-enabled": false,
      "speed-limit-down-enabled": false,
      "speed-limit-up-enabled": false,
      "utp-enabled": false,
    }),
  );
  const seeder = spawn(
    "transmission-cli",
    ["-g", path.join(seedDir, "config"), "-w", data, "-p", String(peerPort), "-M", "-D", "-U", "-ep", "-v", torrent],
    { cwd: seedDir, stdio: "ignore" },
  );
  children.push(seeder);
  const stop = async () => {
    for (const c of children) c.kill("SIGTERM");
    await sleep(200);
    for (const c of children) if (c.exitCode === null) c.kill("SIGKILL");
  };
  try {
    await trackerCountsASeeder(`http://127.0.0.1:${trackerPort}/announce`, hash);
  } catch (e) {
    await stop();
    throw e;
  }
  return { torrent, name, hash, stop };
}

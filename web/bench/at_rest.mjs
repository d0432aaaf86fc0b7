// The program at rest next to two other desktop clients, each started the same way: its own Xvfb
// display, session bus (with a stand-in tray host) and temporary HOME/XDG folders, its state written
// before the start. For 0 torrents, 1,000 seeding and 1,000 paused one-file torrents (private, no
// tracker: nothing to talk to) it measures:
//   - exec -> list painted: screenshots of the display (xwd) a few times a second until the screen
//     stops changing for STABLE seconds and differs from the same client's empty-list screen; the
//     figure is the time of the first frame of that still run. The same method for every client.
//     Beside it, exec -> rows first drawn: the first frame with more than half of the change from
//     the empty list to that still screen (seeding torrents' rows are drawn, then change while
//     their checks run);
//   - idle CPU of the process tree (the program and all its descendants) over the idle window after
//     it settled, as percent of one core: the run time of every thread (/proc/<pid>/task/<tid>/
//     schedstat, in nanoseconds), and beside it utime+stime from /proc/<pid>/stat. The latter is
//     counted in clock ticks: a whole 10 ms tick goes to the thread that runs when the tick comes,
//     so a program whose short wake-ups fall on the ticks (a timer on the whole second) is charged
//     many times its run time. For Quillfern also with its window closed into the tray;
//   - RSS and PSS of the tree (/proc/<pid>/smaps_rollup) at the end of the idle window, and the
//     tree's own PSS: the PSS it would have if no other program ran (see ownPss).
// Rounds interleave the clients; every figure is printed as median [min-max] with its ratio to
// qBittorrent's median in the same run, then the targets with PASS/FAIL.
//
// Usage: node bench/at_rest.mjs [options]   (or bench/at_rest.sh from the checkout)
//   --program PATH       the quillfern program (default ../build/release/quillfern); repeat it
//                        to compare builds, each a Quillfern variant of its own
//   --torrents N         torrents in the full runs (default 1000)
//   --rounds N           rounds (default 2)
//   --idle S --settle S  idle window and settling time in seconds (default 60 and 20)
//   --quick              100 torrents, 1 round, 15 s idle, 8 s settle
//   --clients a,b        some of quillfern,qbittorrent,transmission
//   --states a,b         some of empty,seeding,paused
//   --engine-flags F     one more Quillfern variant started with QTWEBENGINE_CHROMIUM_FLAGS=F
//                        (repeatable; "" is the plain program)
//   --threads            also print, per thread of the tree, its CPU (run time and clock ticks) and
//                        wake-ups (voluntary context switches) over each idle window: where the
//                        idle CPU goes
//   --shots DIR          where the final screen of each run is written as PNG
//                        (default web/test-output/at-rest)
// Needs Xvfb, xwd (x11-apps), dbus-daemon, /usr/bin/python3 with python3-dbus, python3-gi and
// python3-xlib, and the qbittorrent and transmission-gtk packages for the other two.
import { execFile, spawn } from "node:child_process";
import { createHash, randomBytes } from "node:crypto";
import {
  chmodSync,
  closeSync,
  cpSync,
  existsSync,
  mkdirSync,
  mkdtempSync,
  openSync,
  readdirSync,
  readFileSync,
  readSync,
  rmSync,
  writeFileSync,
} from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { deflateSync } from "node:zlib";

const here = path.dirname(fileURLToPath(import.meta.url));
const webDir = path.resolve(here, "..");
const helper = path.resolve(webDir, "../bench/at_rest_helper.py");
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// ---------------------------------------------------------------------------------------------
// Options

function options(argv) {
  const o = {
    programs: [],
    torrents: 1000,
    rounds: 2,
    idle: 60,
    settle: 20,
    clients: ["quillfern", "qbittorrent", "transmission"],
    states: ["empty", "seeding", "paused"],
    engineFlags: [],
    shots: path.join(webDir, "test-output/at-rest"),
  };
  const rest = [...argv];
  const value = () => {
    if (rest.length === 0) throw new Error("an option lacks its value");
    return rest.shift();
  };
  while (rest.length) {
    const a = rest.shift();
    if (a === "--program") o.programs.push(path.resolve(value()));
    else if (a === "--torrents") o.torrents = Number(value());
    else if (a === "--rounds") o.rounds = Number(value());
    else if (a === "--idle") o.idle = Number(value());
    else if (a === "--settle") o.settle = Number(value());
    else if (a === "--quick") Object.assign(o, { torrents: 100, rounds: 1, idle: 15, settle: 8 });
    else if (a === "--clients") o.clients = value().split(",");
    else if (a === "--states") o.states = value().split(",");
    else if (a === "--engine-flags") o.engineFlags.push(value());
    else if (a === "--shots") o.shots = path.resolve(value());
    else if (a === "--threads") o.threads = true;
    else throw new Error(`unknown option ${a}`);
  }
  if (o.programs.length === 0) o.programs.push(path.resolve(webDir, "../build/release/quillfern"));
  return o;
}

// ---------------------------------------------------------------------------------------------
// Bencode: byte strings are Buffers, dictionaries plain objects with latin1 keys.

function benc(v) {
  if (Buffer.isBuffer(v)) return Buffer.concat([Buffer.from(`${v.length}:`), v]);
  if (typeof v === "string") return benc(Buffer.from(v));
  if (typeof v === "number") return Buffer.from(`i${Math.trunc(v)}e`);
  if (Array.isArray(v)) return Buffer.concat([Buffer.from("l"), ...v.map(benc), Buffer.from("e")]);
  const keys = Object.keys(v).sort((a, b) => Buffer.compare(Buffer.from(a, "latin1"), Buffer.from(b, "latin1")));
  return Buffer.concat([Buffer.from("d"), ...keys.flatMap((k) => [benc(Buffer.from(k, "latin1")), benc(v[k])]), Buffer.from("e")]);
}

function bdec(buf) {
  let i = 0;
  const item = () => {
    const c = buf[i];
    if (c === 0x69) {
      const end = buf.indexOf(0x65, i);
      const n = Number(buf.toString("latin1", i + 1, end));
      i = end + 1;
      return n;
    }
    if (c === 0x6c || c === 0x64) {
      i++;
      const list = [];
      while (buf[i] !== 0x65) list.push(item());
      i++;
      if (c === 0x6c) return list;
      const dict = {};
      for (let k = 0; k < list.length; k += 2) dict[list[k].toString("latin1")] = list[k + 1];
      return dict;
    }
    const colon = buf.indexOf(0x3a, i);
    const len = Number(buf.toString("latin1", i, colon));
    i = colon + 1 + len;
    return buf.subarray(colon + 1, i);
  };
  return item();
}

// ---------------------------------------------------------------------------------------------
// Processes and /proc

const children = new Set();

function run(cmd, args, opts = {}) {
  const child = spawn(cmd, args, { stdio: ["ignore", "pipe", "pipe"], ...opts });
  children.add(child);
  child.once("exit", () => children.delete(child));
  child.log = [];
  child.stdout?.on("data", (d) => child.log.push(d.toString()));
  child.stderr?.on("data", (d) => child.log.push(d.toString()));
  return child;
}

function firstLine(child, what, timeout = 30000) {
  return new Promise((resolve, reject) => {
    let text = "";
    const timer = setTimeout(() => reject(new Error(`${what}: no answer`)), timeout);
    child.stdout.on("data", (d) => {
      text += d.toString();
      const end = text.indexOf("\n");
      if (end >= 0) {
        clearTimeout(timer);
        resolve(text.slice(0, end).trim());
      }
    });
    child.once("exit", (code) => reject(new Error(`${what} exited with ${code}: ${child.log.join("")}`)));
  });
}

function exited(child, ms) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve(true);
  return Promise.race([new Promise((r) => child.once("exit", () => r(true))), sleep(ms).then(() => false)]);
}

function procStat(pid) {
  try {
    const text = readFileSync(`/proc/${pid}/stat`, "latin1");
    const f = text.slice(text.lastIndexOf(")") + 2).split(" ");
    return { ppid: Number(f[1]), ticks: Number(f[11]) + Number(f[12]) };
  } catch {
    return null;
  }
}

/** The process and all its descendants: pid -> cpu ticks. */
function tree(root) {
  const stats = new Map();
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    const s = procStat(name);
    if (s) stats.set(Number(name), s);
  }
  const out = new Map();
  const todo = [root];
  while (todo.length) {
    const pid = todo.pop();
    const s = stats.get(pid);
    if (!s || out.has(pid)) continue;
    out.set(pid, s.ticks);
    for (const [p, c] of stats) if (c.ppid === pid) todo.push(p);
  }
  return out;
}

const TICKS_PER_SECOND = 100;

/**
 * Percent of one core that the tree used over `seconds`. The threads are read once a second: one
 * that ends within the window keeps what it ran until its last reading.
 */
async function idleCpu(root, seconds, label = null) {
  const before = tree(root);
  const threadsBefore = threadStats(before.keys());
  const t0 = process.hrtime.bigint();
  const threadsAfter = new Map(threadsBefore);
  const end = Date.now() + seconds * 1000;
  while (Date.now() < end) {
    await sleep(Math.min(1000, end - Date.now()));
    for (const [key, t] of threadStats(tree(root).keys())) threadsAfter.set(key, t);
  }
  const after = tree(root);
  const elapsed = Number(process.hrtime.bigint() - t0) / 1e9;
  let ticks = 0;
  for (const [pid, t] of after) ticks += t - (before.get(pid) ?? 0);
  let ns = 0;
  for (const [key, t] of threadsAfter) ns += t.ns - (threadsBefore.get(key)?.ns ?? 0);
  if (label !== null) printThreads(label, threadsBefore, threadsAfter, elapsed);
  return { cpu: (100 * ns) / 1e9 / elapsed, cpuTicks: (100 * ticks) / TICKS_PER_SECOND / elapsed, processes: after.size };
}

/** Every thread of the given processes: "pid/tid" -> { name, ticks, ns (run time), wakeups }. */
function threadStats(pids) {
  const out = new Map();
  for (const pid of pids) {
    let process = "?";
    try {
      process = readFileSync(`/proc/${pid}/comm`, "latin1").trim();
      for (const tid of readdirSync(`/proc/${pid}/task`)) {
        const stat = readFileSync(`/proc/${pid}/task/${tid}/stat`, "latin1");
        const name = stat.slice(stat.indexOf("(") + 1, stat.lastIndexOf(")"));
        const f = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
        const status = readFileSync(`/proc/${pid}/task/${tid}/status`, "latin1");
        const wakeups = Number(/voluntary_ctxt_switches:\s*(\d+)/.exec(status)?.[1] ?? 0);
        const ns = Number(readFileSync(`/proc/${pid}/task/${tid}/schedstat`, "latin1").split(" ")[0]);
        out.set(`${pid}/${tid}`, { name: `${process}: ${name}`, ticks: Number(f[11]) + Number(f[12]), ns, wakeups });
      }
    } catch {
      // ended meanwhile
    }
  }
  return out;
}

/** The threads' CPU (percent of a core) and wake-ups a second over the window, summed by name. */
function printThreads(label, before, after, elapsed) {
  const byName = new Map();
  for (const [key, t] of after) {
    const b = before.get(key) ?? { ticks: 0, ns: 0, wakeups: 0 };
    const sum = byName.get(t.name) ?? { threads: 0, ticks: 0, ns: 0, wakeups: 0 };
    sum.threads++;
    sum.ticks += t.ticks - b.ticks;
    sum.ns += t.ns - b.ns;
    sum.wakeups += t.wakeups - b.wakeups;
    byName.set(t.name, sum);
  }
  const rows = [...byName].filter(([, s]) => s.ns > 0 || s.wakeups > 0).sort((a, b) => b[1].ns - a[1].ns);
  console.log(`# threads of ${label} (cpu % of a core: run time, clock ticks; wake-ups/s; threads):`);
  for (const [name, s] of rows) {
    const cpu = ((100 * s.ns) / 1e9 / elapsed).toFixed(3);
    const ticks = ((100 * s.ticks) / TICKS_PER_SECOND / elapsed).toFixed(3);
    console.log(`#   ${cpu.padStart(7)} ${ticks.padStart(7)}  ${(s.wakeups / elapsed).toFixed(1).padStart(7)}  ${String(s.threads).padStart(3)}  ${name}`);
  }
}

/**
 * PSS of the tree as if nothing outside it ran, in KiB: each resident page counted once, split
 * among the tree's processes that map it. A shared library's pages are charged to every program
 * that maps them whatever else runs, so the figure does not follow the machine's other programs
 * (the plain PSS does: another program with the same libraries halves their share). Reads the
 * page frames from /proc/<pid>/pagemap, which shows them to root only; null otherwise.
 */
function ownPss(pids) {
  const PAGE = 4096;
  const mappers = new Map(); // page frame -> processes of the tree that map it
  const frames = [];
  for (const pid of pids) {
    let fd = null;
    try {
      const smaps = readFileSync(`/proc/${pid}/smaps`, "latin1");
      fd = openSync(`/proc/${pid}/pagemap`, "r");
      const seen = new Set();
      const ranges = [];
      for (const line of smaps.split("\n")) {
        const head = /^([0-9a-f]+)-([0-9a-f]+) /.exec(line);
        if (head) ranges.push([Number.parseInt(head[1], 16) / PAGE, Number.parseInt(head[2], 16) / PAGE, 0]);
        else if (line.startsWith("Rss:")) ranges[ranges.length - 1][2] = Number(line.split(/\s+/)[1]);
      }
      for (const [start, end, resident] of ranges) {
        if (resident === 0) continue;
        const count = end - start;
        const buf = Buffer.alloc(count * 8);
        try {
          readSync(fd, buf, 0, buf.length, start * 8);
        } catch {
          continue; // [vsyscall] and the like
        }
        for (let i = 0; i < count; i++) {
          const entry = buf.readBigUInt64LE(i * 8);
          if (!(entry >> 63n)) continue; // not present
          const frame = entry & ((1n << 55n) - 1n);
          if (frame === 0n) return null; // frames hidden: not root
          if (seen.has(frame)) continue;
          seen.add(frame);
          mappers.set(frame, (mappers.get(frame) ?? 0) + 1);
        }
      }
      frames.push(seen);
    } catch {
      // ended meanwhile
    } finally {
      if (fd !== null) closeSync(fd);
    }
  }
  let pages = 0;
  for (const seen of frames) for (const frame of seen) pages += 1 / mappers.get(frame);
  return (pages * PAGE) / 1024;
}

/**
 * Tree RSS and PSS in MiB, the PSS of each kind of process (the web engine's --type), and the
 * tree's own PSS (see ownPss).
 */
function memory(root) {
  let rss = 0;
  let pss = 0;
  const kinds = new Map();
  const pids = [...tree(root).keys()];
  const own = ownPss(pids);
  for (const pid of pids) {
    try {
      const text = readFileSync(`/proc/${pid}/smaps_rollup`, "latin1");
      const kind = /--type=([\w-]+)/.exec(readFileSync(`/proc/${pid}/cmdline`, "latin1"))?.[1] ?? "main";
      const p = Number(/^Pss:\s+(\d+)/m.exec(text)?.[1] ?? 0);
      rss += Number(/^Rss:\s+(\d+)/m.exec(text)?.[1] ?? 0);
      pss += p;
      kinds.set(kind, (kinds.get(kind) ?? 0) + p);
    } catch {
      // ended meanwhile
    }
  }
  const parts = [...kinds].map(([k, v]) => `${k} ${Math.round(v / 1024)}`).join(" / ");
  return { rss: rss / 1024, pss: pss / 1024, "own pss": own === null ? null : own / 1024, "pss by process": parts };
}

// ---------------------------------------------------------------------------------------------
// Screens

function screenshot(display) {
  return new Promise((resolve, reject) => {
    execFile("xwd", ["-root", "-silent", "-display", display], { encoding: "buffer", maxBuffer: 64 << 20 }, (err, out) => {
      if (err) return reject(err);
      const header = out.readUInt32BE(0);
      const width = out.readUInt32BE(16);
      const height = out.readUInt32BE(20);
      const bpp = out.readUInt32BE(44);
      const stride = out.readUInt32BE(48);
      const colors = out.readUInt32BE(76);
      // Xvfb's depth 24 comes as 4 bytes a pixel (xwd may call it 24 bits).
      if (stride < width * 4 || (bpp !== 24 && bpp !== 32)) return reject(new Error(`xwd: ${bpp} bits per pixel`));
      const start = header + colors * 12;
      const px = new Uint32Array(width * height);
      for (let y = 0; y < height; y++) {
        const row = out.subarray(start + y * stride, start + y * stride + width * 4);
        px.set(new Uint32Array(row.buffer.slice(row.byteOffset, row.byteOffset + width * 4)), y * width);
      }
      resolve({ width, height, px });
    });
  });
}

function differing(a, b) {
  if (!a || !b || a.px.length !== b.px.length) return Infinity;
  let n = 0;
  for (let i = 0; i < a.px.length; i++) if ((a.px[i] & 0xffffff) !== (b.px[i] & 0xffffff)) n++;
  return n;
}

// Frames that differ in fewer pixels than this are the same screen: a text cursor blinks.
const SAME_SCREEN = 400;
// Rows of a list: well beyond a caret or a counter.
const ROWS_DIFFER = 4000;

const blankLike = (frame) => ({ ...frame, px: new Uint32Array(frame.px.length) });

function writePng(file, { width, height, px }) {
  const raw = Buffer.alloc((width * 3 + 1) * height);
  for (let y = 0; y < height; y++) {
    const o = y * (width * 3 + 1);
    for (let x = 0; x < width; x++) {
      const v = px[y * width + x];
      raw[o + 1 + x * 3] = (v >> 16) & 255;
      raw[o + 2 + x * 3] = (v >> 8) & 255;
      raw[o + 3 + x * 3] = v & 255;
    }
  }
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const b of buf) c = crcTable[(c ^ b) & 255] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type), data]);
    const sum = Buffer.alloc(4);
    sum.writeUInt32BE(crc(body));
    return Buffer.concat([len, body, sum]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8;
  ihdr[9] = 2;
  writeFileSync(
    file,
    Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk("IHDR", ihdr), chunk("IDAT", deflateSync(raw)), chunk("IEND", Buffer.alloc(0))]),
  );
}

/**
 * Watches the display from `t0` on: answers when the screen has stayed the same for `stable`
 * seconds and differs from `empty` (when given) by rows; `painted` is the seconds from t0 to the
 * first frame of that still run. With `empty`, `rows` is the seconds to the first frame that is
 * nearer that still screen than the empty list was (it has more than half of the change from the
 * empty list to the final list): with 1,000 seeding torrents the rows are drawn at once and then
 * change while their checks run. A blank window or the loading list are not nearer.
 */
async function watchPaint(display, t0, { stable, empty, timeout, alive }) {
  let run = null; // { frame, since }
  let last = null;
  const changes = []; // { frame, at }: each frame that differs from the one before, the first 64
  // Xvfb's screen is black until a window is drawn; with torrents, the list must differ from the
  // same client's empty one.
  const showsRows = (frame) =>
    differing(blankLike(frame), frame) >= ROWS_DIFFER && (!empty || differing(empty, frame) >= ROWS_DIFFER);
  const firstRows = (final) => {
    if (!empty) return null;
    const whole = differing(empty, final);
    const near = changes.find(({ frame }) => differing(frame, final) * 2 < whole);
    return near ? near.at : null;
  };
  for (;;) {
    const taken = Date.now();
    let frame = null;
    try {
      frame = await screenshot(display);
    } catch {
      // no screen yet
    }
    if (frame) {
      last = frame;
      if (!run || differing(run.frame, frame) >= SAME_SCREEN) {
        run = { frame, since: taken };
        if (changes.length < 64) changes.push({ frame, at: (taken - t0) / 1000 });
      }
      if (showsRows(run.frame) && Date.now() - run.since >= stable * 1000) {
        return { painted: (run.since - t0) / 1000, rows: firstRows(run.frame), frame: run.frame };
      }
    }
    if (!alive()) throw new Error("the program ended while starting");
    if (Date.now() - t0 > timeout * 1000) return { painted: null, rows: null, frame: last };
    await sleep(Math.max(0, 250 - (Date.now() - taken)));
  }
}

// ---------------------------------------------------------------------------------------------
// Desktop: Xvfb, a session bus and a tray host

async function startDesktop() {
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

// ---------------------------------------------------------------------------------------------
// Torrents and each client's state

function makeTorrents(root, count) {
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

function homeDirs(root) {
  const dirs = {};
  for (const name of ["home", "config", "data", "cache", "runtime"]) {
    dirs[name] = path.join(root, name);
    mkdirSync(dirs[name], { recursive: true });
  }
  chmodSync(dirs.runtime, 0o700);
  return dirs;
}

function clientEnv(dirs, desktop, extra = {}) {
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

const PORTS = { quillfern: 46881, qbittorrent: 46882, transmission: 46883 };

// Quillfern: session.json and torrents/<hash>.torrent in its configuration folder.
function writeQuillfern(dirs, torrents, state) {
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

function qbittorrentConf(dirs, torrents) {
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

function transmissionConf(dirs, torrents, remote = false) {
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
async function prepareAnchor(kind, torrents, root) {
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

// ---------------------------------------------------------------------------------------------
// One run

function clientCommand(client, o) {
  if (client.kind === "quillfern") return [client.program, []];
  if (client.kind === "qbittorrent") return ["qbittorrent", []];
  return ["transmission-gtk", []];
}

async function measureRun(client, state, o, ctx) {
  const root = mkdtempSync(path.join(tmpdir(), `qf-at-rest-${client.kind}-`));
  const desktop = await startDesktop();
  let app = null;
  try {
    let dirs;
    if (client.kind === "quillfern") {
      dirs = homeDirs(root);
      writeQuillfern(dirs, ctx.torrents, state);
    } else if (state === "empty") {
      dirs = homeDirs(root);
      if (client.kind === "qbittorrent") qbittorrentConf(dirs, ctx.torrents);
      else transmissionConf(dirs, ctx.torrents);
    } else {
      cpSync(ctx.templates[client.kind][state], root, { recursive: true });
      dirs = homeDirs(root);
    }
    const extra = client.flags === undefined ? {} : { QTWEBENGINE_CHROMIUM_FLAGS: client.flags };
    const env = clientEnv(dirs, desktop, extra);
    const [cmd, args] = clientCommand(client, o);
    const t0 = Date.now();
    app = run(cmd, args, { env });
    const alive = () => app.exitCode === null && app.signalCode === null;
    const empty = state === "empty" ? null : ctx.emptyScreens.get(client.label);
    const { painted, rows, frame } = await watchPaint(desktop.display, t0, {
      stable: o.quickStable ? 3 : 5,
      empty,
      timeout: 180,
      alive,
    });
    const out = rows === null ? { painted } : { painted, rows };
    if (frame) {
      if (state === "empty") ctx.emptyScreens.set(client.label, frame);
      mkdirSync(o.shots, { recursive: true });
      writePng(path.join(o.shots, `${client.label.replace(/[^\w.-]+/g, "_")}-${state}-r${ctx.round}.png`), frame);
    }
    if (state !== "paused") {
      await sleep(o.settle * 1000);
      Object.assign(out, await idleCpu(app.pid, o.idle, o.threads ? `${client.label} ${state}` : null));
      Object.assign(out, memory(app.pid));
      if (client.kind === "quillfern" && state === "seeding") {
        const closer = run("/usr/bin/python3", [helper, "close-window", "Quillfern"], { env });
        await exited(closer, 15000);
        const said = closer.log.join("").trim();
        if (said === "closed") {
          await sleep(Math.min(o.settle, 10) * 1000);
          const hidden = await idleCpu(app.pid, o.idle, o.threads ? `${client.label} ${state} hidden` : null);
          out.hidden = hidden.cpu;
          out.hiddenTicks = hidden.cpuTicks;
        } else {
          console.log(`# ${client.label}: the window did not hide (${said})`);
        }
      }
    }
    if (!alive()) throw new Error(`ended early: ${app.log.join("").slice(-2000)}`);
    return out;
  } finally {
    if (app) {
      const pids = [...tree(app.pid).keys()];
      app.kill("SIGTERM");
      if (!(await exited(app, 30000))) for (const pid of pids) try { process.kill(pid, "SIGKILL"); } catch {}
    }
    await desktop.stop();
    rmSync(root, { recursive: true, force: true });
  }
}

// ---------------------------------------------------------------------------------------------
// Figures

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

function cell(xs, digits) {
  const v = xs.filter((x) => x !== null && x !== undefined && Number.isFinite(x));
  if (v.length === 0) return "-";
  const m = median(v).toFixed(digits);
  if (v.length === 1) return m;
  return `${m} [${Math.min(...v).toFixed(digits)}-${Math.max(...v).toFixed(digits)}]`;
}

async function main() {
  const o = options(process.argv.slice(2));
  if (o.torrents < 100) o.quickStable = true;
  const clients = [];
  for (const kind of o.clients) {
    if (kind === "quillfern") {
      for (const program of o.programs) {
        const name = o.programs.length > 1 ? `quillfern ${path.relative(process.cwd(), program)}` : "quillfern";
        for (const f of o.engineFlags.length ? o.engineFlags : [""]) {
          clients.push({ kind, program, label: f ? `${name} ${f}` : name, flags: f || undefined });
        }
      }
    } else {
      clients.push({ kind, label: kind });
    }
  }
  for (const c of clients) if (c.program && !existsSync(c.program)) throw new Error(`no program at ${c.program}`);
  const work = mkdtempSync(path.join(tmpdir(), "qf-at-rest-"));
  const ctx = { emptyScreens: new Map(), templates: {}, round: 0 };
  const results = new Map(); // `${label}|${state}` -> [out...]
  const started = Date.now();
  try {
    console.log(`# ${o.torrents} torrents, ${o.rounds} rounds, ${o.idle} s idle after ${o.settle} s settling`);
    ctx.torrents = makeTorrents(work, o.torrents);
    const needFull = o.states.some((s) => s !== "empty");
    for (const c of clients) {
      if (c.kind !== "quillfern" && needFull && !ctx.templates[c.kind]) {
        ctx.templates[c.kind] = await prepareAnchor(c.kind, ctx.torrents, path.join(work, "templates"));
      }
    }
    // The empty screen is the reference for "shows rows": the first round starts with it.
    const states = ["empty", "seeding", "paused"].filter((s) => o.states.includes(s) || (s === "empty" && needFull));
    for (let r = 0; r < o.rounds; r++) {
      ctx.round = r + 1;
      for (const state of states) {
        // Each round starts with another client.
        const order = clients.map((_, i) => clients[(i + r) % clients.length]);
        for (const c of order) {
          const key = `${c.label}|${state}`;
          let out;
          try {
            out = await measureRun(c, state, o, ctx);
          } catch (error) {
            console.log(`# ${c.label} ${state}: ${error.message}`);
            out = {};
          }
          if (!results.has(key)) results.set(key, []);
          results.get(key).push(out);
          const bits = Object.entries(out).map(([k, v]) => `${k} ${typeof v === "number" ? v.toFixed(k === "processes" ? 0 : 2) : v}`);
          console.log(`round ${r + 1} ${state.padEnd(7)} ${c.label}: ${bits.join(", ")}`);
        }
      }
    }
  } finally {
    for (const child of children) child.kill("SIGKILL");
    rmSync(work, { recursive: true, force: true });
  }
  report(clients, results, o);
  console.log(`# ${((Date.now() - started) / 60000).toFixed(1)} minutes; final screens in ${o.shots}`);
}

function report(clients, results, o) {
  const get = (label, state, field) => (results.get(`${label}|${state}`) ?? []).map((x) => x[field]);
  const n = o.torrents;
  const rows = [
    [`idle CPU, ${n} seeding (% of a core)`, "seeding", "cpu", 3],
    ["idle CPU, 0 torrents (% of a core)", "empty", "cpu", 3],
    [`idle CPU, ${n} seeding, window in tray`, "seeding", "hidden", 3],
    [`  the same by clock ticks, ${n} seeding`, "seeding", "cpuTicks", 3],
    ["  the same by clock ticks, 0 torrents", "empty", "cpuTicks", 3],
    [`  the same by clock ticks, ${n} seeding, in tray`, "seeding", "hiddenTicks", 3],
    [`tree RSS, ${n} seeding (MiB)`, "seeding", "rss", 0],
    ["tree RSS, 0 torrents (MiB)", "empty", "rss", 0],
    [`tree PSS, ${n} seeding (MiB)`, "seeding", "pss", 0],
    ["tree PSS, 0 torrents (MiB)", "empty", "pss", 0],
    [`tree's own PSS, ${n} seeding (MiB)`, "seeding", "own pss", 0],
    ["tree's own PSS, 0 torrents (MiB)", "empty", "own pss", 0],
    ["processes in the tree, 0 torrents", "empty", "processes", 0],
    [`exec -> list painted, ${n} paused (s)`, "paused", "painted", 2],
    [`exec -> list painted, ${n} seeding (s)`, "seeding", "painted", 2],
    [`exec -> rows first drawn, ${n} paused (s)`, "paused", "rows", 2],
    [`exec -> rows first drawn, ${n} seeding (s)`, "seeding", "rows", 2],
  ];
  const anchor = (state, field) => {
    const v = get("qbittorrent", state, field).filter(Number.isFinite);
    return v.length ? median(v) : null;
  };
  console.log("\nmedian [min-max] over rounds; (x) = ratio of the medians to qBittorrent's");
  const header = ["figure", ...clients.map((c) => c.label)];
  const table = [header];
  for (const [name, state, field, digits] of rows) {
    if (!o.states.includes(state)) continue;
    const line = [name];
    let any = false;
    for (const c of clients) {
      const v = get(c.label, state, field);
      const text = cell(v, digits);
      if (text !== "-") any = true;
      const base = field === "hidden" ? anchor(state, "cpu") : field === "hiddenTicks" ? anchor(state, "cpuTicks") : anchor(state, field);
      const vals = v.filter(Number.isFinite);
      const ratio = base && vals.length && field !== "processes" ? ` (${(median(vals) / base).toFixed(2)})` : "";
      line.push(text + ratio);
    }
    if (any) table.push(line);
  }
  const widths = header.map((_, i) => Math.max(...table.map((r) => r[i].length)));
  for (const r of table) console.log(r.map((t, i) => t.padEnd(widths[i])).join(" | "));

  const targets = [];
  for (const c of clients.filter((c) => c.kind === "quillfern")) {
    const q = (state, field) => {
      const v = get(c.label, state, field).filter(Number.isFinite);
      return v.length ? median(v) : null;
    };
    const check = (text, value, limit) =>
      targets.push(
        `${value === null || limit === null ? "----" : value <= limit ? "PASS" : "FAIL"}  ${c.label}: ${text}: ` +
          `${value === null ? "-" : value.toFixed(3)} vs ${limit === null ? "-" : limit.toFixed(3)}`,
      );
    const qb = (state, field) => anchor(state, field);
    check(`idle CPU at ${n} seeding <= qBittorrent's`, q("seeding", "cpu"), qb("seeding", "cpu"));
    check("idle CPU at 0 <= qBittorrent's", q("empty", "cpu"), qb("empty", "cpu"));
    const half = qb("seeding", "cpu");
    check(`idle CPU hidden (${n} seeding) <= half of qBittorrent's at ${n} seeding`, q("seeding", "hidden"), half === null ? null : half / 2);
    const rss0 = q("empty", "rss");
    check(`tree RSS at ${n} <= 1.10 x tree RSS at 0`, q("seeding", "rss"), rss0 === null ? null : rss0 * 1.1);
    const pss = qb("seeding", "pss");
    check(`PSS at ${n} <= 2 x qBittorrent's`, q("seeding", "pss"), pss === null ? null : pss * 2);
    const own = qb("seeding", "own pss");
    check(`own PSS at ${n} <= 2 x qBittorrent's`, q("seeding", "own pss"), own === null ? null : own * 2);
    check(`start-up with ${n} paused <= qBittorrent's`, q("paused", "painted"), qb("paused", "painted"));
    const paused = q("paused", "painted");
    // "About the same": within a quarter of a second or 25 %.
    check(
      `start-up with ${n} seeding about that of ${n} paused (<= paused x 1.25 + 0.25 s)`,
      q("seeding", "painted"),
      paused === null ? null : paused * 1.25 + 0.25,
    );
    check(`rows first drawn with ${n} paused <= qBittorrent's`, q("paused", "rows"), qb("paused", "rows"));
    const pausedRows = q("paused", "rows");
    check(
      `rows first drawn with ${n} seeding about as soon as with ${n} paused (<= paused x 1.25 + 0.25 s)`,
      q("seeding", "rows"),
      pausedRows === null ? null : pausedRows * 1.25 + 0.25,
    );
  }
  if (targets.length) console.log(`\ntargets\n${targets.join("\n")}`);
}

process.on("SIGINT", () => {
  for (const child of children) child.kill("SIGKILL");
  process.exit(130);
});

main().catch((error) => {
  console.error(error?.stack ?? error);
  for (const child of children) child.kill("SIGKILL");
  process.exit(1);
});

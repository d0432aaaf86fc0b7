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
// Usage: node bench/at_rest.mjs [options]   (from the checkout; or bench/at_rest.sh)
//   --program PATH       the quillfern program (default build/release/quillfern); repeat it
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
//                        (default build/at-rest)
//   --help               these lines
// Needs Xvfb, xwd (x11-apps), dbus-daemon, /usr/bin/python3 with python3-dbus, python3-gi and
// python3-xlib, and the qbittorrent and transmission-gtk packages for the other two.
//
// The parts: at_rest/clients.mjs sets the clients up (desktops, torrents, states),
// at_rest/screens.mjs watches the display, at_rest/sampling.mjs reads /proc, at_rest/report.mjs
// prints the figures and targets; this file holds the options and the rounds.
import { cpSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import {
  clientCommand,
  clientEnv,
  helper,
  homeDirs,
  makeTorrents,
  prepareAnchor,
  qbittorrentConf,
  startDesktop,
  transmissionConf,
  writeQuillfern,
} from "./at_rest/clients.mjs";
import { exited, killAll, run, sleep } from "./at_rest/processes.mjs";
import { report } from "./at_rest/report.mjs";
import { idleCpu, memory, tree } from "./at_rest/sampling.mjs";
import { watchPaint, writePng } from "./at_rest/screens.mjs";

const checkout = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");

/** The usage lines at the top of this file. */
function usage() {
  const lines = readFileSync(fileURLToPath(import.meta.url), "utf8").split("\n");
  const from = lines.findIndex((l) => l.startsWith("// Usage:"));
  const to = lines.findIndex((l, i) => i > from && !l.startsWith("// "));
  return lines.slice(from, to).map((l) => l.replace(/^\/\/ ?/, "")).join("\n");
}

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
    shots: path.join(checkout, "build/at-rest"),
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
    else if (a === "--help") o.help = true;
    else throw new Error(`unknown option ${a}`);
  }
  if (o.programs.length === 0) o.programs.push(path.join(checkout, "build/release/quillfern"));
  return o;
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

async function main() {
  const o = options(process.argv.slice(2));
  if (o.help) {
    console.log(usage());
    return;
  }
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
    killAll();
    rmSync(work, { recursive: true, force: true });
  }
  report(clients, results, o);
  console.log(`# ${((Date.now() - started) / 60000).toFixed(1)} minutes; final screens in ${o.shots}`);
}

process.on("SIGINT", () => {
  killAll();
  process.exit(130);
});

main().catch((error) => {
  console.error(error?.stack ?? error);
  killAll();
  process.exit(1);
});

// Sampling a client's process tree from /proc: idle CPU by thread run time (schedstat) and by clock
// ticks (stat), each thread's CPU and wake-ups, RSS and PSS (smaps_rollup) and the tree's own PSS
// (pagemap).
import { closeSync, openSync, readdirSync, readFileSync, readSync } from "node:fs";
import { sleep } from "./processes.mjs";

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
export function tree(root) {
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
export async function idleCpu(root, seconds, label = null) {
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
export function memory(root) {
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

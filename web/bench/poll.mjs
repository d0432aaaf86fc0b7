// Main-thread time the page spends per state poll in the real window, with 1,000 and 5,000 paused
// magnet torrents restored from session.json (or the counts given; 0 is the empty list). Measured with the engine's Performance metrics over
// 30 polls, printed as a share of the 1,000 ms interval and as a ratio to a baseline measured in
// the same window: rewriting the same cell texts directly, once a second, 30 times.
// Usage: node bench/poll.mjs <path of the quillfern program> [counts...]
import { mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { eventually, sleep, startWindow } from "../tests/browser/window-host.mjs";

const program = process.argv[2];
const counts = process.argv.slice(3).map(Number);
if (!program) {
  console.error("usage: poll.mjs <quillfern program> [counts...]");
  process.exit(2);
}
const POLLS = 30;

function session(count, saveDir) {
  const list = [];
  for (let i = 0; i < count; i++) {
    const hash = i.toString(16).padStart(40, "0");
    list.push({
      info_hash: hash,
      magnet: `magnet:?xt=urn:btih:${hash}&dn=Benchmark%20torrent%20${i}`,
      save_path: saveDir,
      paused: true,
      category: i % 3 === 0 ? "Linux" : i % 3 === 1 ? "Video" : "",
      added_on: 1_700_000_000 + i,
      file_wanted: [],
      queued: false,
    });
  }
  return JSON.stringify(list, null, 2);
}

async function metrics(cdp) {
  const { metrics } = await cdp.send("Performance.getMetrics");
  const get = (name) => metrics.find((m) => m.name === name)?.value ?? 0;
  return { task: get("TaskDuration") * 1000, script: get("ScriptDuration") * 1000, nodes: get("Nodes") };
}
const mainThreadMs = async (cdp) => (await metrics(cdp)).task;

async function measure(count) {
  const win = await startWindow(program, [], (dirs) => {
    const config = path.join(dirs.config, "com.marrowfen.tidewick");
    mkdirSync(config, { recursive: true });
    writeFileSync(path.join(config, "session.json"), session(count, dirs.downloads));
  });
  try {
    const { page } = win;
    // Only the rows in view are drawn: the status bar tells that the whole list has arrived.
    await eventually(
      `${count} torrents`,
      () =>
        page.evaluate(
          (n) => document.querySelectorAll(".tl-row").length > 0 === n > 0 && document.querySelector(".status-bar")?.textContent.startsWith(`${n} torrents`),
          count,
        ),
      120000,
    );
    await sleep(3000); // let the start settle
    const cdp = await page.target().createCDPSession();
    await cdp.send("Performance.enable", { timeDomain: "threadTicks" });

    // The page's own polls: everything the main thread does over 30 intervals, and the part of it
    // that is script.
    const m0 = await metrics(cdp);
    await sleep(POLLS * 1000);
    const m1 = await metrics(cdp);
    const pollMs = (m1.task - m0.task) / POLLS;
    const scriptMs = (m1.script - m0.script) / POLLS;
    const nodes = m1.nodes;

    // Baseline, same window: the polls go on, and once a second every cell text is written anew
    // and the layout brought up to date. Its cost is what this phase adds over the first.
    const t1 = await mainThreadMs(cdp);
    await page.evaluate(async (polls) => {
      for (let i = 0; i < polls; i++) {
        await new Promise((r) => setTimeout(r, 1000));
        for (const cell of document.querySelectorAll('.tl-row [role="gridcell"]')) {
          const text = cell.textContent;
          cell.textContent = text;
        }
        void document.body.getBoundingClientRect();
      }
    }, POLLS);
    const bothMs = ((await mainThreadMs(cdp)) - t1) / POLLS;
    const baselineMs = Math.max(0.001, bothMs - pollMs);
    return { count, pollMs, scriptMs, nodes, baselineMs };
  } finally {
    await win.stop();
  }
}

for (const count of counts.length ? counts : [1000, 5000]) {
  const r = await measure(count);
  console.log(
    `page poll, ${r.count} torrents: ${r.pollMs.toFixed(1)} ms main thread per poll = ` +
      `${((r.pollMs / 1000) * 100).toFixed(2)} % of the 1000 ms interval (target <= 10 % at 1000), ` +
      `${r.scriptMs.toFixed(2)} ms of it script; ${r.nodes} document nodes; ` +
      `direct rewrite of the same cells ${r.baselineMs.toFixed(1)} ms; ratio ${(r.pollMs / r.baselineMs).toFixed(2)}`,
  );
}
process.exit(0);

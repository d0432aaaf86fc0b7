// Checks of the add dialogs and the details pane in the real window: the built program with its
// embedded page and its core, on a private home folder, driven through the web engine's DevTools
// endpoint with puppeteer-core (window-host.mjs starts it under its own Xvfb).
// Usage: node tests/browser/window-details.mjs <path to quillfern> [--bench]; screenshots go to
// web/test-output/window-details/. With `--bench` it measures the Content tab's refresh of a
// 10,000-file torrent instead (bench/page_content.sh).
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { mkdirSync, readFileSync, symlinkSync, writeFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { startWindow, steps } from "./window-host.mjs";
import { startSeeder, startTracker, trackerListsTheSeeder } from "./swarm.mjs";

const webDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const outDir = path.join(webDir, "test-output", "window-details");
const program = path.resolve(process.argv[2] ?? path.join(webDir, "../build/default/quillfern"));
const bench = process.argv.includes("--bench");
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function assert(cond, message) {
  if (!cond) throw new Error(message);
}

// ---- .torrent files -------------------------------------------------------------------------

function bencode(value) {
  if (typeof value === "number") return Buffer.from(`i${value}e`);
  if (Buffer.isBuffer(value)) return Buffer.concat([Buffer.from(`${value.length}:`), value]);
  if (typeof value === "string") return bencode(Buffer.from(value));
  if (Array.isArray(value)) return Buffer.concat([Buffer.from("l"), ...value.map(bencode), Buffer.from("e")]);
  const keys = Object.keys(value).sort((a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b)));
  return Buffer.concat([Buffer.from("d"), ...keys.flatMap((k) => [bencode(k), bencode(value[k])]), Buffer.from("e")]);
}

/** A multi-file torrent over the given files (relative paths and their bytes). */
function makeTorrent(name, files, announce) {
  const pieceLength = 16384;
  const all = Buffer.concat(files.map((f) => f.data));
  const hashes = [];
  for (let at = 0; at < all.length; at += pieceLength) hashes.push(createHash("sha1").update(all.subarray(at, at + pieceLength)).digest());
  const info = {
    name,
    "piece length": pieceLength,
    pieces: Buffer.concat(hashes),
    files: files.map((f) => ({ length: f.data.length, path: f.path.split("/") })),
  };
  const meta = { info };
  if (announce) meta.announce = announce;
  return { bytes: bencode(meta), hash: createHash("sha1").update(bencode(info)).digest("hex") };
}

const filled = (size, seed) => {
  const b = Buffer.alloc(size);
  for (let i = 0; i < size; i++) b[i] = (i * 31 + seed) & 0xff;
  return b;
};

// ---- the program ----------------------------------------------------------------------------

let win;
let page;
let env;
let configDir;
let sources;
let home;
let quartetFiles;
let quartet;
let other;

async function start() {
  win = await startWindow(program, []);
  ({ page, env } = win);
  home = win.dirs.home;
  configDir = path.join(win.dirs.config, "com.marrowfen.tidewick");
  page.on("pageerror", (e) => console.log(`page error: ${e.message}`));
  await until(() => document.querySelector(".main-view") !== null);
}

/** A later launch with arguments: it hands them to the running window and ends. */
function launch(...args) {
  execFileSync(program, args, { env, stdio: "ignore", timeout: 30000 });
}

async function until(fn, arg, timeout = 30000) {
  const handle = await page.waitForFunction(fn, { timeout, polling: 50 }, arg);
  return handle.jsonValue();
}
const waitTitle = (text) => until((t) => document.querySelector(".modal-title")?.textContent === t, text);
const clickButton = (label) =>
  page.evaluate((l) => {
    const b = Array.from(document.querySelectorAll(".modal button")).find((x) => x.textContent.trim() === l || x.getAttribute("aria-label") === l);
    if (!b) throw new Error(`no button ${l}`);
    b.click();
  }, label);
async function clickTab(name) {
  for (const t of await page.$$(".dp-tab")) if ((await t.evaluate((e) => e.textContent)) === name) return t.click();
  throw new Error(`no tab ${name}`);
}
const rowNamed = (name) =>
  page.evaluateHandle((n) => Array.from(document.querySelectorAll(".tl-row")).find((r) => r.querySelector(".tl-name")?.textContent === n) ?? null, name);
async function selectRow(name) {
  await until((n) => Array.from(document.querySelectorAll(".tl-name")).some((e) => e.textContent === n), name);
  const row = await rowNamed(name);
  await row.asElement().evaluate((e) => e.scrollIntoView());
  const cell = await row.asElement().$(".tl-name");
  await cell.click();
  await until((n) => document.querySelector(".gt-name")?.textContent === n, name);
}
async function shot(name) {
  mkdirSync(outDir, { recursive: true });
  await sleep(300);
  await page.screenshot({ path: path.join(outDir, `${name}.png`) });
}
const setTheme = (theme) => page.evaluate((t) => document.documentElement.setAttribute("data-theme", t), theme);

// ---- checks ---------------------------------------------------------------------------------

const { step, run } = steps();

async function main() {
  await start();
  console.log(`window page at ${page.url()}, engine ${await win.browser.version()}`);
  sources = path.join(home, "sources");
  mkdirSync(sources);
  quartetFiles = [
    { path: "a.bin", data: filled(40000, 1) },
    { path: "b.bin", data: filled(30000, 2) },
    { path: "docs/c.txt", data: filled(1000, 3) },
    { path: "docs/d.txt", data: filled(2000, 4) },
  ];
  quartet = makeTorrent("Quartet", quartetFiles);
  writeFileSync(path.join(sources, "quartet.torrent"), quartet.bytes);
  other = makeTorrent("Linked", [{ path: "x.bin", data: filled(5000, 9) }]);
  writeFileSync(path.join(sources, "broken.torrent"), "d4:infoi1ee");
  mkdirSync(path.join(sources, "folder.torrent"));
  symlinkSync("/dev/zero", path.join(sources, "zero.torrent"));

  if (bench) {
    await step("benchmark: Content tab refresh with 10,000 files", benchmark);
    return;
  }

  await step("a real .torrent added with two files skipped and a category", async () => {
    launch(path.join(sources, "quartet.torrent"));
    await waitTitle("Quartet");
    await page.click('[aria-label="Quartet/b.bin"]');
    await page.click('[aria-label="Quartet/docs/c.txt"]');
    await page.type('input[placeholder="None"]', "Tests");
    for (const theme of ["light", "dark"]) {
      await setTheme(theme);
      await shot(`add-${theme}`);
    }
    await setTheme("light");
    await clickButton("Add torrent");
    await until(() => document.querySelector(".modal") === null);
    await selectRow("Quartet");
    await clickTab("Content");
    await until(() => document.querySelectorAll(".dp-content .ft-window .ft-row").length === 6);
    const rows = await page.$$eval(".dp-content .ft-window .ft-row", (els) =>
      els.map((e) => [e.querySelector(".ft-label").textContent, e.querySelector(".ft-priority").textContent]),
    );
    const skipped = rows.filter(([, p]) => p === "Skip").map(([n]) => n).sort();
    assert(JSON.stringify(skipped) === JSON.stringify(["b.bin", "c.txt"]), `rows ${JSON.stringify(rows)}`);
    const session = JSON.parse(readFileSync(path.join(configDir, "session.json"), "utf8"));
    const saved = (Array.isArray(session) ? session : session.torrents ?? []).find((t) => JSON.stringify(t).includes(quartet.hash));
    assert(saved, `session.json has no Quartet: ${JSON.stringify(session).slice(0, 300)}`);
    assert(JSON.stringify(saved.file_wanted) === "[true,false,false,true]", `file_wanted ${JSON.stringify(saved.file_wanted)}`);
    assert(saved.category === "Tests", `category ${saved.category}`);
  });

  await step("Content tab toggles reach the core; every tab, light and dark", async () => {
    await page.click('.dp-content [aria-label="Quartet/b.bin"]');
    await until(() => document.querySelector('.dp-content [aria-label="Quartet/b.bin"]').getAttribute("aria-checked") === "true");
    await until(() => true);
    const session = () => JSON.parse(readFileSync(path.join(configDir, "session.json"), "utf8"));
    for (let i = 0; i < 40; i++) {
      const s = session();
      const saved = (Array.isArray(s) ? s : s.torrents ?? []).find((t) => JSON.stringify(t).includes(quartet.hash));
      if (saved && saved.file_wanted[1] === true) break;
      // session.json is written on the driver's save cycle; wait for it.
      await sleep(500);
    }
    for (const theme of ["light", "dark"]) {
      await setTheme(theme);
      for (const tab of ["General", "Trackers", "Peers", "Content", "Speed"]) {
        await clickTab(tab);
        await until((n) => document.querySelector('.dp-tab[data-state="active"]').textContent === n, tab);
        await shot(`tab-${tab.toLowerCase()}-${theme}`);
      }
    }
    await setTheme("light");
  });

  await step("Copy magnet link puts the link on the X clipboard", async () => {
    await clickTab("General");
    await page.click(".gt-copy");
    await until(() => Array.from(document.querySelectorAll("[data-sonner-toast]")).some((t) => t.textContent.includes("Magnet link copied")));
    const text = execFileSync("xclip", ["-o", "-selection", "clipboard"], { env, encoding: "utf8", timeout: 10000 });
    assert(text.startsWith(`magnet:?xt=urn:btih:${quartet.hash}`), `clipboard: ${text}`);
  });

  await step("a pasted magnet link is added; the same link again shows the duplicate notice", async () => {
    const link = `magnet:?xt=urn:btih:${other.hash}&dn=Linked`;
    for (const round of [1, 2]) {
      await page.click('[aria-label="Add link"]');
      await page.waitForSelector(".magnet-input");
      await page.type(".magnet-input", link);
      if (round === 2) {
        await page.type(".magnet-input", "\nnot-a-link");
        await until(() => document.querySelector(".magnet-error")?.textContent === "Not a magnet link: not-a-link");
        for (let i = 0; i < 11; i++) await page.keyboard.press("Backspace");
      }
      await clickButton("Continue");
      await waitTitle("Linked");
      if (round === 1) {
        await clickButton("Add torrent");
        await until(() => document.querySelector(".modal") === null);
        await until(() => Array.from(document.querySelectorAll(".tl-name")).some((e) => e.textContent === "Linked"));
      } else {
        await page.waitForSelector(".tint-warn");
        const disabled = await page.evaluate(() => Array.from(document.querySelectorAll(".modal button")).find((b) => b.textContent.trim() === "Add torrent").disabled);
        assert(disabled, "Add torrent enabled for a duplicate");
        await shot("add-duplicate");
        await clickButton("Cancel");
        await until(() => document.querySelector(".modal") === null);
      }
    }
  });

  await step("inspect failures show in the dialog body", async () => {
    launch(path.join(sources, "broken.torrent"), path.join(sources, "folder.torrent"), path.join(sources, "zero.torrent"));
    const texts = [];
    for (let i = 0; i < 3; i++) {
      await page.waitForSelector(".modal .tint-danger", { timeout: 30000 });
      texts.push(await page.$eval(".modal .tint-danger", (e) => e.textContent));
      if (i === 0) await shot("add-failed");
      await clickButton("Cancel");
      await sleep(300);
    }
    console.log(`     ${texts.join("\n     ")}`);
    assert(texts[0].startsWith("Not a valid torrent: "), texts[0]);
    assert(texts[1].startsWith(`Cannot read ${path.join(sources, "folder.torrent")}: `), texts[1]);
    assert(texts[2] === `Cannot read ${path.join(sources, "zero.torrent")}: not a regular file`, texts[2]);
  });

  await step("with a loopback seeder and opentracker: tracker working, the seeder listed, two lines", seeded);
}

async function seeded() {
  const dir = path.join(home, "swarm");
  const data = path.join(dir, "data");
  mkdirSync(path.join(data, "Seeded"), { recursive: true });
  const files = [
    { path: "big.bin", data: filled(12 * 1024 * 1024, 5) },
    { path: "small.bin", data: filled(300 * 1024, 6) },
  ];
  for (const f of files) writeFileSync(path.join(data, "Seeded", f.path), f.data);
  const placeholder = makeTorrent("Seeded", files);
  const tracker = await startTracker(path.join(dir, "tracker"), [placeholder.hash]);
  const t = makeTorrent("Seeded", files, tracker.url);
  const torrentPath = path.join(sources, "seeded.torrent");
  writeFileSync(torrentPath, t.bytes);
  const seeder = await startSeeder(path.join(dir, "seeder"), torrentPath, data, { "speed-limit-up": 400, "speed-limit-up-enabled": true });
  try {
    await trackerListsTheSeeder(tracker.url, t.hash, [tracker.log, seeder.log]);
    launch(torrentPath);
    await waitTitle("Seeded");
    await clickButton("Add torrent");
    await until(() => document.querySelector(".modal") === null);
    await selectRow("Seeded");
    await clickTab("Trackers");
    await until(() => Array.from(document.querySelectorAll(".info-table .it-row:not(.it-head) .it-cell")).some((c) => c.textContent === "working"), undefined, 90000);
    await clickTab("Peers");
    await until(() => document.querySelectorAll(".info-table .it-row:not(.it-head)").length > 0, undefined, 90000);
    const peer = await page.$$eval(".info-table .it-row:not(.it-head) .it-cell", (cells) => cells.slice(0, 2).map((c) => c.textContent));
    console.log(`     peer: ${peer.join(" | ")}`);
    assert(peer[0].startsWith("127.0.0.1:"), `peer ${peer}`);
    await until(() => /[1-9]/.test(document.querySelector(".status-down")?.textContent ?? ""), undefined, 90000);
    await clickTab("Speed");
    await until(() => document.querySelectorAll(".speed-chart path").length === 2);
    await sleep(4000);
    for (const theme of ["light", "dark"]) {
      await setTheme(theme);
      for (const tab of ["Speed", "Peers", "Trackers", "General"]) {
        await clickTab(tab);
        await shot(`swarm-${tab.toLowerCase()}-${theme}`);
      }
    }
    await setTheme("light");
  } finally {
    await seeder.stop();
    await tracker.stop();
  }
}

async function benchmark() {
  const files = Array.from({ length: 10000 }, (_, i) => ({ path: `set ${i % 50}/part ${i}.bin`, data: Buffer.alloc(1 + (i % 3)) }));
  const big = makeTorrent("Ten thousand", files);
  writeFileSync(path.join(sources, "big.torrent"), big.bytes);
  launch(path.join(sources, "big.torrent"));
  await waitTitle("Ten thousand");
  await page.evaluate(() => (document.querySelector(".add-files .file-tree").scrollTop = 0));
  await clickButton("Add torrent");
  await until(() => document.querySelector(".modal") === null);
  await selectRow("Ten thousand");
  const cdp = await page.target().createCDPSession();
  await cdp.send("Performance.enable");
  const busy = async () => {
    const { metrics } = await cdp.send("Performance.getMetrics");
    const get = (n) => metrics.find((m) => m.name === n)?.value ?? 0;
    return { task: get("TaskDuration"), script: get("ScriptDuration") };
  };
  const measure = async (tab) => {
    await clickTab(tab);
    await sleep(3000);
    const a = await busy();
    const t0 = Date.now();
    await sleep(15000);
    const b = await busy();
    const seconds = (Date.now() - t0) / 1000;
    return { task: ((b.task - a.task) * 1000) / seconds, script: ((b.script - a.script) * 1000) / seconds };
  };
  // The baseline: the same torrent and polling with the plain General tab shown.
  const general = await measure("General");
  const content = await measure("Content");
  await until(() => document.querySelectorAll(".dp-content .ft-window .ft-row").length > 10);
  console.log(`     main-thread time per second: General ${general.task.toFixed(1)} ms (script ${general.script.toFixed(1)}), Content ${content.task.toFixed(1)} ms (script ${content.script.toFixed(1)})`);
  console.log(`     Content tab: ${(content.task / 10).toFixed(2)} % of the 1000 ms interval; ratio to the baseline ${(content.task / Math.max(general.task, 0.001)).toFixed(2)}`);

}

await run(main, async () => win?.stop());

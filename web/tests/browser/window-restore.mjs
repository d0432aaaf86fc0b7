// Torrents whose metadata copies were lost, in the real window: the built program on temporary
// folders (window-host.mjs) with a session.json whose torrents have no copies, driven through the
// web engine's DevTools endpoint. Their rows keep their names, and adding a torrent's file again
// shows, in the add dialog, what that does to its files.
// Usage: node tests/browser/window-restore.mjs <path to quillfern>; screenshots go to
// web/test-output/window-restore/.
import { execFileSync, spawn } from "node:child_process";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { eventually, startWindow, steps } from "./window-host.mjs";

const webDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const outDir = path.join(webDir, "test-output", "window-restore");
const program = path.resolve(process.argv[2] ?? path.join(webDir, "../build/default/quillfern"));

function assert(cond, message) {
  if (!cond) throw new Error(message);
}

/** A .torrent of `files` ([path, bytes]) under the folder `name`; answers its path and info hash. */
function makeTorrent(dir, name, files) {
  const top = path.join(dir, "data", name);
  for (const [file, size] of files) {
    mkdirSync(path.dirname(path.join(top, file)), { recursive: true });
    writeFileSync(path.join(top, file), Buffer.alloc(size, 1));
  }
  const out = path.join(dir, `${name}.torrent`);
  execFileSync("transmission-create", ["-s", "16", "-o", out, top], { stdio: "ignore" });
  const shown = execFileSync("transmission-show", [out]).toString();
  const hash = /Hash:\s*([0-9a-f]{40})/i.exec(shown)?.[1]?.toLowerCase();
  if (!hash) throw new Error(`no info hash in:\n${shown}`);
  // Its files in the torrent's order, as the dialog's check boxes name them.
  const info = bdecode(readFileSync(out)).info;
  const paths = info.files.map((f) => [name, ...f.path.map((c) => c.toString())].join("/"));
  return { file: out, hash, paths };
}

/** Decodes bencode: byte strings as Buffers, dictionary keys as text. */
function bdecode(bytes) {
  let at = 0;
  const value = () => {
    const c = String.fromCharCode(bytes[at]);
    if (c === "i") {
      const end = bytes.indexOf(0x65, at);
      const n = Number(bytes.subarray(at + 1, end).toString());
      at = end + 1;
      return n;
    }
    if (c === "l" || c === "d") {
      at++;
      const items = [];
      while (bytes[at] !== 0x65) items.push(value());
      at++;
      if (c === "l") return items;
      const dict = {};
      for (let i = 0; i < items.length; i += 2) dict[items[i].toString()] = items[i + 1];
      return dict;
    }
    const colon = bytes.indexOf(0x3a, at);
    const length = Number(bytes.subarray(at, colon).toString());
    at = colon + 1 + length;
    return bytes.subarray(colon + 1, at);
  };
  return value();
}

const { step, run } = steps({ stopOnFailure: true });
let win;
let kept;
let none;

async function main() {
  win = await startWindow(program, [], (dirs) => {
    const files = [["a.bin", 40000], ["sub/b.bin", 30000], ["c.txt", 20000]];
    kept = makeTorrent(dirs.home, "Kept choices", files);
    none = makeTorrent(dirs.home, "No choices", files);
    const rec = (hash, name, wanted) => ({
      info_hash: hash, magnet: null, save_path: dirs.downloads, paused: true, category: "", added_on: 1797400000,
      file_wanted: wanted, name,
    });
    const config = path.join(dirs.config, "com.marrowfen.tidewick");
    mkdirSync(config, { recursive: true });
    // No metadata copies: both come back from their info hashes alone.
    writeFileSync(path.join(config, "session.json"), JSON.stringify([
      rec(kept.hash, "Kept choices", [true, false, true]),
      rec(none.hash, "No choices", []),
    ]));
  });
  const { page, env } = win;
  mkdirSync(outDir, { recursive: true });
  const dialog = () =>
    page.evaluate(() => ({
      text: document.querySelector('[role="dialog"]')?.textContent ?? "",
      boxes: [...document.querySelectorAll('[role="dialog"] .file-tree [role="checkbox"]')].map((b) => ({
        name: b.getAttribute("aria-label"),
        checked: b.getAttribute("aria-checked"),
        disabled: b.disabled,
      })),
    }));
  const openSource = async (file) => {
    const second = spawn(program, [file], { env, stdio: "ignore" });
    const code = await new Promise((r) => second.once("exit", r));
    assert(code === 0, `second launch exited with ${code}`);
    await page.waitForFunction(() => document.querySelector('[role="dialog"] .file-tree [role="checkbox"]'), { timeout: 30000 });
  };
  const clickButton = async (label) => {
    const button = await page.waitForFunction(
      (l) => [...document.querySelectorAll('[role="dialog"] button')].find((b) => b.textContent.trim() === l && !b.disabled),
      { timeout: 30000 },
      label,
    );
    await button.asElement().click();
  };
  const session = () => JSON.parse(readFileSync(path.join(win.dirs.config, "com.marrowfen.tidewick", "session.json"), "utf8"));

  await step("the rows of torrents restored from their hashes keep their names", async () => {
    // The header row and one row per torrent.
    await page.waitForFunction(() => document.querySelectorAll('[role="row"]').length >= 3, { timeout: 60000 });
    const rows = await page.$$eval('[role="row"]', (els) => els.slice(1).map((e) => e.textContent));
    assert(rows.length === 2, `rows: ${JSON.stringify(rows)}`);
    assert(rows[0].startsWith("Kept choices") && rows[1].startsWith("No choices"), `rows: ${JSON.stringify(rows)}`);
    await page.screenshot({ path: path.join(outDir, "rows.png") });
  });

  await step("its own file choices: shown read-only, kept by the add", async () => {
    await openSource(kept.file);
    const d = await dialog();
    assert(d.text.includes("the file choices shown below"), `note: ${d.text}`);
    const byPath = Object.fromEntries(d.boxes.map((b) => [b.name, b]));
    const want = [true, false, true];
    kept.paths.forEach((p, i) => {
      assert(byPath[p]?.checked === String(want[i]), `${p}: ${JSON.stringify(byPath[p])}`);
    });
    assert(d.boxes.every((b) => b.disabled), `a live box: ${JSON.stringify(d.boxes)}`);
    await page.screenshot({ path: path.join(outDir, "dialog-kept.png") });
    await clickButton("Add torrent");
    await eventually("its choices in session.json", async () => {
      const rec = session().find((r) => r.info_hash === kept.hash);
      return rec && JSON.stringify(rec.file_wanted) === JSON.stringify(want) ? rec : null;
    });
  });

  await step("no choices of its own: live boxes, and the ticks reach the torrent", async () => {
    await page.waitForFunction(() => !document.querySelector('[role="dialog"]'), { timeout: 30000 });
    await openSource(none.file);
    const d = await dialog();
    assert(d.text.includes("downloads the files ticked below"), `note: ${d.text}`);
    assert(d.boxes.every((b) => !b.disabled && b.checked !== "false"), `boxes: ${JSON.stringify(d.boxes)}`);
    const last = none.paths[none.paths.length - 1];
    await page.click(`[role="dialog"] [role="checkbox"][aria-label="${last}"]`);
    await page.screenshot({ path: path.join(outDir, "dialog-none.png") });
    await clickButton("Add torrent");
    const want = none.paths.map((p) => p !== last);
    await eventually("the ticks in session.json", async () => {
      const rec = session().find((r) => r.info_hash === none.hash);
      return rec && JSON.stringify(rec.file_wanted) === JSON.stringify(want) ? rec : null;
    });
  });
}

await run(main, async () => win?.stop(), () => win && console.log(`program output:\n${win.log.join("")}`));

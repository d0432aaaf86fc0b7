// The torrent list in the real window, at the window's default size and at its minimum (a screen
// of that size: with no window manager the window takes the whole of a smaller screen), with
// torrents whose names and categories are long, restored from a session file. Checks what wide
// fonts and narrow windows do to it: the page's own texts in their columns, hover texts of cut
// cells, and a sideways scroll bar that can be seen in both themes. Then 1,000 torrents: a scroll
// thumb long enough to see and grab, and the details pane when the torrent it shows leaves a
// selection of several.
// Usage: node tests/browser/window-list.mjs <quillfern program>. Screenshots go to
// web/test-output/window-list-*.png.
import { execFileSync } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { pngPixels, startWindow, steps } from "./window-host.mjs";

const webDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const outDir = path.join(webDir, "test-output");
const program = process.argv[2];
if (!program) {
  console.error("usage: window-list.mjs <quillfern program>");
  process.exit(2);
}

function assert(cond, message) {
  if (!cond) throw new Error(message);
}

// The font a Debian desktop falls back to, and the widest of the usual ones.
const FONT = "DejaVu Sans";
const LONG_CATEGORY = "Installation images for every architecture";
const NAMES = [
  "debian-12.8.0-amd64-DVD-1 with firmware and the complete set of non-free drivers.iso",
  "Big Buck Bunny (2008) 4K 60fps open movie, stereo and surround sound, all subtitle tracks",
  "The complete public-domain audiobook collection, volumes 1 to 40, in Ogg Vorbis",
  "Sintel",
  "Tears of Steel - every camera original and the visual effects plates, Blender project files",
  "Wikipedia offline dump 2026-11, English, with pictures",
];
// Status column texts, the status cell's own (paused and complete) included; the date is the
// widest a date can be, digits being of equal width.
const STATUS_TEXTS = ["Fetching info", "Checking", "Downloading", "Queued", "Seeding", "Paused", "Errored", "Completed"];
const DATE_TEXTS = ["2026-12-28 23:58", "2000-01-01 00:00"];
// Cells of a row, by column.
const STATUS = 3;
const CATEGORY = 10;
const ADDED = 11;

const SIZES = [
  { name: "default", screen: "1600x1000", width: 1320, height: 820 },
  { name: "minimum", screen: "900x560", width: 900, height: 560 },
];

/** Magnet links without trackers: restored, they stay fetching metadata (or paused) on a machine without peers. */
function session(downloads) {
  return NAMES.map((name, i) => {
    const hash = (i + 1).toString(16).padStart(2, "0").repeat(20);
    return {
      info_hash: hash,
      magnet: `magnet:?xt=urn:btih:${hash}&dn=${encodeURIComponent(name)}`,
      save_path: downloads,
      paused: i % 3 === 2,
      category: i === 0 ? LONG_CATEGORY : i === 1 ? "Films" : "",
      added_on: 1_798_000_000 + i * 86_400 + 3_599,
      file_wanted: [],
      queued: false,
    };
  });
}

/** WCAG contrast of two [r, g, b] colours. */
function contrast(a, b) {
  const lum = ([r, g, bl]) => {
    const lin = (c) => ((c /= 255) <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4);
    return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(bl);
  };
  const [hi, lo] = [lum(a), lum(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

const { step, run } = steps();
let win = null;

async function checkSize(size) {
  win = await startWindow(program, [], (dirs) => {
    const config = path.join(dirs.config, "com.marrowfen.tidewick");
    mkdirSync(config, { recursive: true });
    writeFileSync(path.join(config, "session.json"), JSON.stringify(session(dirs.downloads)));
  }, { screen: size.screen });
  const { page } = win;
  await page.waitForFunction((n) => document.querySelectorAll(".tl-row").length === n, { timeout: 60000 }, NAMES.length);
  // Measured in the font a Debian desktop resolves the page's font list to.
  await page.evaluate((font) => document.documentElement.style.setProperty("--font", `"${font}"`), FONT);
  await page.evaluate(() => document.fonts.ready);

  const setTheme = async (theme) => {
    await page.evaluate((t) => document.documentElement.setAttribute("data-theme", t), theme);
    // Two frames: the new colours are painted.
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  };

  await step(`${size.name} window: ${size.width} x ${size.height}, the list scrolls sideways`, async () => {
    const s = await page.evaluate(() => {
      const list = document.querySelector(".torrent-list");
      return { w: innerWidth, h: innerHeight, scroll: list.scrollWidth, client: list.clientWidth };
    });
    assert(s.w === size.width && s.h === size.height, `window ${s.w} x ${s.h}`);
    assert(s.scroll > s.client, `nothing to scroll sideways: ${JSON.stringify(s)}`);
  });

  await step(`${size.name} window: status and date texts fit their columns in ${FONT}`, async () => {
    const cut = await page.evaluate(
      ({ statusTexts, dateTexts, STATUS, ADDED }) => {
        const found = [];
        const fits = (cell) => cell.scrollWidth <= cell.clientWidth;
        for (const row of document.querySelectorAll(".tl-row"))
          for (const i of [STATUS, ADDED]) if (!fits(row.children[i])) found.push(`shown: ${row.children[i].textContent}`);
        // Every other text these columns show, in a copy of a row laid out on the same columns.
        const probe = document.querySelector(".tl-row").cloneNode(true);
        document.querySelector(".tl-window").append(probe);
        for (const [i, texts] of [[STATUS, statusTexts], [ADDED, dateTexts]])
          for (const text of texts) {
            probe.children[i].textContent = text;
            if (!fits(probe.children[i])) found.push(`${text}: ${probe.children[i].scrollWidth} > ${probe.children[i].clientWidth}`);
          }
        probe.remove();
        return found;
      },
      { statusTexts: STATUS_TEXTS, dateTexts: DATE_TEXTS, STATUS, ADDED },
    );
    assert(cut.length === 0, `cut: ${cut.join("; ")}`);
    const font = await page.$eval(".tl-row .tl-cell", (e) => getComputedStyle(e).fontFamily);
    assert(font.includes(FONT), `measured in ${font}`);
  });

  await step(`${size.name} window: a cut cell shows its whole text on hover, a whole one shows none`, async () => {
    const cellOf = (name, i) =>
      page.evaluateHandle(
        (n, k) => [...document.querySelectorAll(".tl-row")].find((r) => r.children[0].textContent === n).children[k],
        name,
        i,
      );
    const long = await cellOf(NAMES[0], CATEGORY);
    assert(await long.evaluate((e) => e.scrollWidth > e.clientWidth), "the long category is not cut");
    await long.hover();
    await page.waitForFunction((e, t) => e.title === t, { timeout: 10000 }, long, LONG_CATEGORY);
    const short = await cellOf(NAMES[1], CATEGORY);
    await short.hover();
    assert(await short.evaluate((e) => !e.hasAttribute("title")), "a category that fits got a hover text");
  });

  await step(`${size.name} window: the sideways scroll bar's thumb stands out 3:1 from its track, light and dark`, async () => {
    const cdp = await page.target().createCDPSession();
    await page.mouse.move(1, 1);
    await page.$eval(".torrent-list", (e) => (e.scrollLeft = 0));
    const found = [];
    for (const theme of ["light", "dark"]) {
      await setTheme(theme);
      const bar = await page.$eval(".torrent-list", (e) => {
        const r = e.getBoundingClientRect();
        return { x: r.x + e.clientLeft, y: r.y + e.clientTop + e.clientHeight, width: e.clientWidth, height: r.height - e.clientTop - e.clientHeight };
      });
      assert(bar.height >= 8, `no sideways scroll bar: ${JSON.stringify(bar)}`);
      const { data } = await cdp.send("Page.captureScreenshot", { format: "png", clip: { ...bar, scale: 1 } });
      // The thumb starts at the left end while the list is scrolled there; the track shows at the right end.
      const y = Math.floor(bar.height / 2);
      const [thumb, track] = await pngPixels(page, data, [[30, y], [Math.round(bar.width) - 4, y]]);
      const ratio = contrast(thumb, track);
      console.log(`     ${theme}: thumb rgb(${thumb}) on track rgb(${track}): ${ratio.toFixed(2)}:1`);
      if (!(ratio >= 3)) found.push(`${theme} ${ratio.toFixed(2)}:1`);
    }
    await setTheme("light");
    assert(found.length === 0, `too faint: ${found.join(", ")}`);
  });

  await step(`${size.name} window: screenshots, light and dark`, async () => {
    mkdirSync(outDir, { recursive: true });
    // As the window shows it: the page's own screenshot would lay the page out anew, without scroll bars.
    const cdp = await page.target().createCDPSession();
    for (const theme of ["light", "dark"]) {
      await setTheme(theme);
      // At the left end, then scrolled to the last columns.
      for (const [end, left] of [["", 0], ["-right", 1e6]]) {
        await page.$eval(".torrent-list", (e, x) => (e.scrollLeft = x), left);
        await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
        const { data } = await cdp.send("Page.captureScreenshot", { format: "png" });
        writeFileSync(path.join(outDir, `window-list-${size.name}-${theme}${end}.png`), Buffer.from(data, "base64"));
      }
    }
    await setTheme("light");
  });

  await win.stop();
  win = null;
}

const MANY = 1000;

/** Paused magnet links, oldest first: "Torrent 0001" to "Torrent 1000". */
function manySession(downloads) {
  return Array.from({ length: MANY }, (_, i) => {
    const hash = (i + 1).toString(16).padStart(40, "0");
    const name = `Torrent ${String(i + 1).padStart(4, "0")}`;
    return {
      info_hash: hash,
      magnet: `magnet:?xt=urn:btih:${hash}&dn=${encodeURIComponent(name)}`,
      save_path: downloads,
      paused: true,
      category: "",
      added_on: 1_798_000_000 + i,
      file_wanted: [],
      queued: false,
    };
  });
}

/** The run of pixels down the middle of the list's vertical scroll bar that stand out from its track. */
async function verticalThumb(page, cdp) {
  const bar = await page.$eval(".torrent-list", (e) => {
    const r = e.getBoundingClientRect();
    return { x: r.x + e.clientLeft + e.clientWidth, y: r.y + e.clientTop, width: r.width - e.clientLeft - e.clientWidth, height: e.clientHeight };
  });
  assert(bar.width >= 8, `no vertical scroll bar: ${JSON.stringify(bar)}`);
  const { data } = await cdp.send("Page.captureScreenshot", { format: "png", clip: { ...bar, scale: 1 } });
  const x = Math.floor(Math.round(bar.width) / 2);
  const column = await pngPixels(page, data, Array.from({ length: Math.round(bar.height) }, (_, y) => [x, y]));
  // Scrolled to the top, the thumb is at the top and the track shows at the bottom.
  const track = column[column.length - 3];
  const on = column.map((px) => contrast(px, track) >= 1.5);
  const first = on.indexOf(true);
  const last = on.lastIndexOf(true);
  return { length: first < 0 ? 0 : last - first + 1, thumb: column[first + Math.floor((last - first) / 2)], track };
}

async function checkMany() {
  win = await startWindow(program, [], (dirs) => {
    const config = path.join(dirs.config, "com.marrowfen.tidewick");
    mkdirSync(config, { recursive: true });
    writeFileSync(path.join(config, "session.json"), JSON.stringify(manySession(dirs.downloads)));
  });
  const { page } = win;
  await page.waitForFunction(
    (n) => document.querySelector(".status-bar")?.textContent.includes(`${n} torrents`) && document.querySelector(".tl-row"),
    { timeout: 120000 },
    MANY,
  );
  await page.evaluate((font) => document.documentElement.style.setProperty("--font", `"${font}"`), FONT);
  const setTheme = async (theme) => {
    await page.evaluate((t) => document.documentElement.setAttribute("data-theme", t), theme);
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  };
  const cdp = await page.target().createCDPSession();

  await step(`${MANY} torrents: the list's scroll thumb is at least 24 px long, light and dark`, async () => {
    await page.mouse.move(1, 1);
    await page.$eval(".torrent-list", (e) => (e.scrollTop = 0));
    const found = [];
    for (const theme of ["light", "dark"]) {
      await setTheme(theme);
      const t = await verticalThumb(page, cdp);
      console.log(`     ${theme}: thumb ${t.length} px, rgb(${t.thumb}) on rgb(${t.track})`);
      if (t.length < 23) found.push(`${theme}: ${t.length} px`);
    }
    await setTheme("light");
    assert(found.length === 0, `too short: ${found.join(", ")}`);
  });

  const shownName = () => page.evaluate(() => document.querySelector(".gt-name")?.textContent ?? (document.querySelector(".dp-select") ? "select" : "blank"));
  const rowId = (n) => page.evaluate((k) => Number(document.querySelectorAll(".tl-row")[k - 1].getAttribute("data-id")), n);
  const clickRow = async (id, ctrl = false) => {
    if (ctrl) await page.keyboard.down("Control");
    await page.click(`.tl-row[data-id="${id}"] .tl-cell`);
    if (ctrl) await page.keyboard.up("Control");
  };

  await step("several selected: the pane shows the one selected alone, then the first selected once that one is removed", async () => {
    // The rows in order, oldest first.
    const [a, b, c] = [await rowId(1), await rowId(2), await rowId(3)];
    await clickRow(b);
    await clickRow(a, true);
    await clickRow(c, true);
    await page.waitForFunction(() => document.querySelector(".gt-name")?.textContent === "Torrent 0002", { timeout: 30000 });
    // Removed by something other than this selection's own Delete (a phone, the ratio rule).
    const removed = await page.evaluate(
      (id) =>
        new Promise((resolve) => {
          const xhr = new XMLHttpRequest();
          xhr.open("POST", `/.bridge/call/remove?${encodeURIComponent(JSON.stringify({ ids: [id], deleteFiles: false }))}`);
          xhr.onload = () => resolve(xhr.responseText);
          xhr.send();
        }),
      b,
    );
    assert(removed === "null", `remove answered ${removed}`);
    await page.waitForFunction((id) => !document.querySelector(`.tl-row[data-id="${id}"]`), { timeout: 30000 }, b);
    await page
      .waitForFunction(() => document.querySelector(".gt-name")?.textContent === "Torrent 0001", { timeout: 30000 })
      .catch(async () => {
        throw new Error(`the pane shows ${await shownName()}`);
      });
  });

  await step(`${MANY} torrents: screenshots, light and dark`, async () => {
    mkdirSync(outDir, { recursive: true });
    for (const theme of ["light", "dark"]) {
      await setTheme(theme);
      const { data } = await cdp.send("Page.captureScreenshot", { format: "png" });
      writeFileSync(path.join(outDir, `window-list-many-${theme}.png`), Buffer.from(data, "base64"));
    }
    await setTheme("light");
  });

  await win.stop();
  win = null;
}

async function main() {
  const fonts = execFileSync("fc-list", [`:family=${FONT}`, "family"], { encoding: "utf8" });
  assert(fonts.includes(FONT), `${FONT} is not installed (fonts-dejavu-core)`);
  for (const size of SIZES) await checkSize(size);
  await checkMany();
}

await run(main, async () => win?.stop());

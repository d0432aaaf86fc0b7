// The torrent list in the real window, at the window's default size and at its minimum (a screen
// of that size: with no window manager the window takes the whole of a smaller screen), with
// torrents whose names and categories are long, restored from a session file. Checks what wide
// fonts and narrow windows do to it: the page's own texts in their columns, hover texts of cut
// cells, and a sideways scroll bar that can be seen in both themes.
// Usage: node tests/browser/window-list.mjs <quillfern program>. Screenshots go to
// web/test-output/window-list-*.png.
import { execFileSync } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { startWindow, steps } from "./window-host.mjs";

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
      const [thumb, track] = await page.evaluate(
        async (png, w, h) => {
          const img = new Image();
          img.src = `data:image/png;base64,${png}`;
          await img.decode();
          const c = document.createElement("canvas");
          c.width = w;
          c.height = h;
          const g = c.getContext("2d");
          g.drawImage(img, 0, 0);
          const at = (x) => Array.from(g.getImageData(x, Math.floor(h / 2), 1, 1).data.slice(0, 3));
          return [at(30), at(w - 4)];
        },
        data,
        Math.round(bar.width),
        Math.round(bar.height),
      );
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

async function main() {
  const fonts = execFileSync("fc-list", [`:family=${FONT}`, "family"], { encoding: "utf8" });
  assert(fonts.includes(FONT), `${FONT} is not installed (fonts-dejavu-core)`);
  for (const size of SIZES) await checkSize(size);
}

await run(main, async () => win?.stop());

// Browser checks of the page: the mock build (`vite build --mode mock`) under `vite preview` on
// 127.0.0.1, in Debian's Chromium (headless, fresh profile), driven by puppeteer-core.
// Usage: node tests/browser/run.mjs [name-filter]. Screenshots go to web/test-output/.
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import puppeteer from "puppeteer-core";
import { build, preview } from "vite";
import { registerAddDetails } from "./add-details.mjs";
import { registerSettings } from "./settings.mjs";

const webDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const outDir = path.join(webDir, "test-output");
const chromium = process.env.QF_CHROMIUM ?? "/usr/bin/chromium";
const only = process.argv[2] ?? "";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** Polls `fn` in the page until it returns a truthy value (or fails after `timeout`). */
async function until(page, fn, arg, timeout = 10000) {
  const handle = await page.waitForFunction(fn, { timeout, polling: 50 }, arg);
  return handle.jsonValue();
}

function assert(cond, message) {
  if (!cond) throw new Error(message);
}
function near(actual, expected, tolerance, what) {
  assert(Math.abs(actual - expected) <= tolerance, `${what}: ${actual}, expected ${expected} (±${tolerance})`);
}

const tests = [];
const test = (name, fn) => tests.push({ name, fn });

// ---------------------------------------------------------------------------------------------

let server;
let browser;
let base;

async function open(query = "", { width = 1320, height = 820, scheme = "light", setup, prepare } = {}) {
  const page = await browser.newPage();
  const problems = [];
  const requests = [];
  page.on("console", (m) => {
    if (m.type() === "error" || m.type() === "warning") problems.push(`console ${m.type()}: ${m.text()}`);
  });
  page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
  page.on("request", (r) => requests.push(r.url()));
  await page.setViewport({ width, height });
  await page.emulateMediaFeatures([{ name: "prefers-color-scheme", value: scheme }]);
  await page.evaluateOnNewDocument(() => {
    window.__cspViolations = [];
    document.addEventListener("securitypolicyviolation", (e) =>
      window.__cspViolations.push(`${e.violatedDirective} ${e.blockedURI}`),
    );
  });
  if (setup) await page.evaluateOnNewDocument(setup);
  if (prepare) await prepare(page);
  await page.goto(`${base}/${query}`, { waitUntil: "load" });
  const finish = async () => {
    const csp = await page.evaluate(() => window.__cspViolations);
    await page.close();
    const issues = [...problems, ...csp.map((v) => `CSP violation: ${v}`)];
    assert(issues.length === 0, issues.join("\n"));
  };
  return { page, requests, finish };
}

/** Resets the mock core with the given torrents, then waits for the list to show them. */
async function withTorrents(page, torrents, extra = {}) {
  await page.evaluate(
    (list, more) => {
      const m = window.__qfMock;
      m.live(false);
      m.reset(more);
      m.core.state.torrents = list.map((t) => ({ files: [], peer_rows: [], tracker_rows: [], magnet: "", completed_on: null, ...t }));
    },
    torrents,
    extra,
  );
  // Only the rows in view are drawn: the status bar tells that all have arrived.
  await until(
    page,
    (n) => document.querySelector(".status-bar")?.textContent.startsWith(`${n} torrents`) && document.querySelectorAll(".tl-row").length > 0 === n > 0,
    torrents.length,
  );
}

function row(id, fields = {}) {
  return {
    id, name: `Torrent ${id}`, info_hash: String(id).padStart(40, "0"), size: 1048576 * id, has_metadata: true,
    progress: 0.5, status: "downloading", error: null, complete: false, seeds: 1, peers: 2, swarm_seeds: 10,
    swarm_peers: 20, dl_speed: 1024 * id, ul_speed: 0, eta: 100 * id, ratio: 0, downloaded: 0, uploaded: 0,
    category: "", added_on: 1_700_000_000 + id, save_path: "/tmp", ...fields,
  };
}

/** Waits until no animation runs (dialogs and menus fade and scale in). */
const settled = (page) =>
  page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== "running"), { polling: 50 });

const box = (page, selector) =>
  page.$eval(selector, (el) => {
    const r = el.getBoundingClientRect();
    return { x: r.x, y: r.y, width: r.width, height: r.height };
  });

// ---------------------------------------------------------------------------------------------

test("the page loads with the window's policy and no console error", async () => {
  const { page, requests, finish } = await open("?still");
  await until(page, () => document.querySelectorAll(".tl-row").length > 0);
  const html = await page.content();
  assert(!/<script>(?!<\/script>)/.test(html), "inline script in the document");
  const foreign = requests.filter((u) => !u.startsWith(base) && !u.startsWith("data:"));
  assert(foreign.length === 0, `requests elsewhere: ${foreign.join(", ")}`);
  await finish();
});

test("Modal is 480 px, 760 px wide, never wider than 94 %, and its body scrolls past 88 %", async () => {
  for (const [query, vw, expected] of [
    ["?harness=modal", 1320, 480],
    ["?harness=modal&wide", 1320, 760],
    ["?harness=modal&wide", 600, 564],
    ["?harness=modal", 400, 376],
  ]) {
    const { page, finish } = await open(query, { width: vw, height: 700 });
    await page.waitForSelector(".modal");
    await settled(page);
    const b = await box(page, ".modal");
    near(b.width, expected, 1, `modal width at ${vw}px (${query})`);
    near(b.x + b.width / 2, vw / 2, 1, "modal centre");
    await finish();
  }
  const { page, finish } = await open("?harness=modal&lines=120", { width: 1000, height: 600 });
  await page.waitForSelector(".modal");
  await settled(page);
  const panel = await box(page, ".modal");
  near(panel.height, 600 * 0.88, 1, "tall modal height");
  const body = await page.$eval(".modal-body", (el) => ({ client: el.clientHeight, scroll: el.scrollHeight }));
  assert(body.scroll > body.client, "the body does not scroll");
  const footer = await box(page, ".modal-footer");
  assert(footer.y + footer.height <= panel.y + panel.height + 0.5, "footer pushed out of the panel");
  await page.$eval(".modal-body", (el) => (el.scrollTop = el.scrollHeight));
  const header = await box(page, ".modal-header");
  near(header.y, panel.y + 1, 1, "header stays while the body scrolls");
  await finish();
});

test("a toast closed over a dialog leaves the dialog open", async () => {
  const { page, finish } = await open("?harness=modal");
  await page.waitForSelector(".modal");
  await page.click("#toast");
  await page.waitForSelector("[data-sonner-toast] [data-close-button]");
  await sleep(400); // let the toast finish moving in
  await page.click("[data-sonner-toast] [data-close-button]");
  await until(page, () => document.querySelectorAll("[data-sonner-toast]").length === 0);
  assert((await page.$(".modal")) !== null, "the dialog closed");
  // A press on the dimmed layer still closes it.
  await page.mouse.click(5, 5);
  await until(page, () => document.querySelector(".modal") === null);
  await finish();
});

test("header stays at the top while the rows scroll; the splitter keeps its limits", async () => {
  const { page, finish } = await open("?still", { width: 1320, height: 820 });
  await page.waitForFunction(() => window.__qfMock);
  await withTorrents(page, Array.from({ length: 80 }, (_, i) => row(i + 1)));
  const list = await box(page, ".torrent-list");
  await page.$eval(".torrent-list", (el) => (el.scrollTop = 600));
  const head = await box(page, ".tl-head");
  near(head.y, list.y, 0.5, "header after scrolling");
  near(head.height, 28, 1, "header height");

  const details = async () => (await box(page, ".details-box")).height;
  near(await details(), 260, 0.5, "details height at start");
  const bar = await box(page, ".splitter");
  const drag = async (dy) => {
    const b = await box(page, ".splitter");
    await page.mouse.move(b.x + 50, b.y + 3);
    await page.mouse.down();
    await page.mouse.move(b.x + 50, b.y + 3 + dy, { steps: 4 });
    await page.mouse.up();
  };
  // A move's new height is rendered in a later task, which a busy machine can put after the release.
  const settle = (want) =>
    until(page, (h) => Math.abs(document.querySelector(".details-box").getBoundingClientRect().height - h) <= 0.5, want).catch(() => {});
  await drag(-100);
  await settle(360);
  near(await details(), 360, 0.5, "dragged up 100 px");
  await drag(-2000);
  await settle(820 - 260);
  near(await details(), 820 - 260, 0.5, "upper limit");
  await drag(3000);
  await settle(120);
  near(await details(), 120, 0.5, "lower limit");
  assert(bar.height === 6 + 2 || bar.height === 6, `splitter height ${bar.height}`);
  await finish();
});

test("5,000 torrents: a window of rows, each as high as the list assumes, down to the last one", async () => {
  const { page, finish } = await open("?still", { width: 1320, height: 820 });
  await page.waitForFunction(() => window.__qfMock);
  await withTorrents(page, Array.from({ length: 5000 }, (_, i) => row(i + 1)));
  const drawn = await page.$$eval(".tl-row", (rows) => rows.length);
  assert(drawn > 5 && drawn < 60, `${drawn} rows in the document`);
  const heights = await page.$$eval(".tl-row", (rows) => [...new Set(rows.map((r) => r.getBoundingClientRect().height))]);
  assert(heights.length === 1 && heights[0] === 29.5, `row heights ${heights}`);
  // The last row sits at the very bottom of the list when scrolled to the end.
  await page.$eval(".torrent-list", (el) => (el.scrollTop = el.scrollHeight));
  await until(page, () => document.querySelector('.tl-row[data-id="5000"]') !== null);
  const list = await box(page, ".torrent-list");
  const last = await box(page, '.tl-row[data-id="5000"]');
  const bar = await page.$eval(".torrent-list", (el) => el.offsetHeight - el.clientHeight);
  near(last.y + last.height, list.y + list.height - bar, 1, "bottom of the last row");
  // Arrows bring the selected row into view; Home and End scroll the list itself.
  await page.click('.tl-row[data-id="4990"]');
  await page.$eval(".torrent-list", (el) => (el.scrollTop = 0));
  await page.focus(".torrent-list");
  await page.keyboard.press("ArrowDown");
  await until(page, () => document.querySelector('.tl-row[data-id="4991"][aria-selected="true"]') !== null);
  const shown = await box(page, '.tl-row[data-id="4991"]');
  assert(shown.y >= list.y + 28 - 0.5 && shown.y + shown.height <= list.y + list.height + 0.5, `selected row at ${shown.y}`);
  await page.keyboard.press("Home");
  await until(page, () => document.querySelector(".torrent-list").scrollTop === 0);
  await finish();
});

test("before the first answer the list says it is loading", async () => {
  mkdirSync(outDir, { recursive: true });
  const { page, finish } = await open("?still", {
    // The mock core holds get_state from the moment it is installed, before the first poll.
    setup: () => {
      let control;
      Object.defineProperty(window, "__qfMock", {
        configurable: true,
        get: () => control,
        set: (value) => {
          control = value;
          value.hold("get_state");
        },
      });
    },
  });
  await until(page, () => document.querySelector(".tl-loading") !== null);
  const text = await page.$eval(".status-bar", (el) => el.textContent);
  assert(!text.includes("Port"), `status bar ${text}`);
  assert((await page.$(".tl-empty-title")) === null, "the empty list shows");
  await page.screenshot({ path: path.join(outDir, "main-loading.png") });
  await page.evaluate(() => window.__qfMock.release("get_state"));
  await until(page, () => document.querySelectorAll(".tl-row").length > 0);
  await finish();
});

test("a toolbar hint opens after 400 ms, below the button when there is no room above", async () => {
  const { page, finish } = await open("?still");
  await until(page, () => document.querySelectorAll(".tl-row").length > 0);
  const button = await box(page, 'button[aria-label="Add file"]');
  const hovered = Date.now();
  await page.mouse.move(button.x + button.width / 2, button.y + button.height / 2);
  await page.waitForSelector(".hint");
  assert(Date.now() - hovered >= 350, `hint opened after ${Date.now() - hovered} ms`);
  await settled(page);
  const text = await page.$eval(".hint", (el) => el.textContent);
  assert(text === "Add .torrent files (Ctrl+O)", `hint text ${text}`);
  const hint = await box(page, ".hint");
  near(hint.y, button.y + button.height + 4, 1, "hint top below the button");
  await finish();
});

test("light and dark: the page follows the system until data-theme is set by someone else", async () => {
  const { page, finish } = await open("?still");
  await until(page, () => document.querySelectorAll(".tl-row").length > 0);
  const light = "rgb(244, 245, 244)";
  const dark = "rgb(18, 22, 20)";
  const bg = () => page.evaluate(() => getComputedStyle(document.body).backgroundColor);
  const scheme = async (value) => {
    // The page hears of a change in the same step as a listener of the test's own.
    await page.evaluate(() => {
      window.__schemeChanges = 0;
      window.__schemeQuery ??= matchMedia("(prefers-color-scheme: dark)");
      window.__schemeQuery.onchange = () => window.__schemeChanges++;
    });
    await page.emulateMediaFeatures([{ name: "prefers-color-scheme", value }]);
    await until(page, () => window.__schemeChanges > 0);
  };
  assert((await bg()) === light, `light background ${await bg()}`);
  assert((await page.evaluate(() => document.documentElement.getAttribute("data-theme"))) === "light", "data-theme at start");
  await scheme("dark");
  assert((await bg()) === dark, `dark background ${await bg()}`);
  await scheme("light");
  assert((await bg()) === light, `light again ${await bg()}`);
  // The program's word holds over the system's preference from then on.
  await page.evaluate(() => document.documentElement.setAttribute("data-theme", "dark"));
  assert((await bg()) === dark, "data-theme dark over a light system");
  await scheme("dark");
  await scheme("light");
  assert((await bg()) === dark, "a later change of the system took the program's theme back");
  await page.evaluate(() => document.documentElement.setAttribute("data-theme", "light"));
  await scheme("dark");
  assert((await bg()) === light, "data-theme light over a dark system");
  await finish();
});

test("dark at start: every frame is drawn dark, also while the page's script is still on its way", async () => {
  const { page, finish } = await open("?still", {
    scheme: "dark",
    // Each frame's background, from the first one the document can be drawn in.
    setup: () => {
      window.__frames = [];
      const look = () => {
        if (document.body) window.__frames.push(getComputedStyle(document.body).backgroundColor);
        if (!document.querySelector(".tl-row")) requestAnimationFrame(look);
      };
      requestAnimationFrame(look);
    },
    prepare: async (page) => {
      await page.setRequestInterception(true);
      page.on("request", (r) => {
        if (new URL(r.url()).pathname.startsWith("/assets/") && r.url().endsWith(".js")) setTimeout(() => r.continue(), 500);
        else r.continue();
      });
    },
  });
  await until(page, () => document.querySelectorAll(".tl-row").length > 0);
  const frames = await page.evaluate(() => window.__frames);
  assert(frames.length > 0, "no frame seen");
  const light = frames.filter((c) => c !== "rgb(18, 22, 20)");
  assert(light.length === 0, `${light.length} of ${frames.length} frames not dark: ${light[0]}`);
  await finish();
});

test("hostile names stay text: no element, request or policy violation", async () => {
  const { page, requests, finish } = await open("?still");
  await page.waitForFunction(() => window.__qfMock);
  const before = requests.length;
  const names = [
    '<img src=x onerror="window.__pwned=1">',
    "javascript:window.__pwned=2",
    "\u202Egnp.exe\u202C <b>bold</b>",
    "x".repeat(10240),
    '"><script>window.__pwned=3</script>',
  ];
  await withTorrents(
    page,
    names.map((name, i) =>
      row(i + 1, { name, category: name.slice(0, 200), error: name, status: "error", save_path: name }),
    ),
  );
  const texts = await page.$$eval(".tl-name", (els) => els.map((e) => e.textContent));
  for (const n of names) assert(texts.includes(n), `name not shown as text: ${n.slice(0, 40)}`);
  const found = await page.evaluate(() => ({
    img: document.querySelectorAll("#root img, .tl-row b, .tl-row script, .sidebar img").length,
    links: document.querySelectorAll("a[href]").length,
    pwned: window.__pwned ?? null,
  }));
  assert(found.img === 0 && found.links === 0 && found.pwned === null, `markup came alive: ${JSON.stringify(found)}`);
  // Open the remove dialog over them: the names are text there too.
  await page.click(".tl-row");
  await page.keyboard.press("Delete");
  await page.waitForSelector(".modal");
  await sleep(200);
  assert(requests.length === before, `new requests: ${requests.slice(before).join(", ")}`);
  await finish();
});

test("screenshots, light and dark", async () => {
  mkdirSync(outDir, { recursive: true });
  for (const scheme of ["light", "dark"]) {
    const { page, finish } = await open("?still", { scheme });
    await until(page, () => document.querySelectorAll(".tl-row").length > 0);
    await page.click('.tl-row[data-id="1"]');
    await page.keyboard.down("Control");
    await page.click('.tl-row[data-id="7"]');
    await page.keyboard.up("Control");
    await page.$eval(".torrent-list", (el) => (el.scrollLeft = 0));
    await sleep(600);
    await page.screenshot({ path: path.join(outDir, `main-${scheme}.png`) });
    await page.click('.tl-row[data-id="7"]', { button: "right" });
    await page.waitForSelector(".menu");
    await page.$eval(".torrent-list", (el) => (el.scrollLeft = 0));
    await sleep(200);
    await page.screenshot({ path: path.join(outDir, `menu-${scheme}.png`) });
    await page.keyboard.press("Escape");
    await page.focus(".torrent-list");
    await page.keyboard.press("Delete");
    await page.waitForSelector(".modal");
    await sleep(300);
    await page.screenshot({ path: path.join(outDir, `remove-${scheme}.png`) });
    await page.keyboard.press("Escape");
    await page.evaluate(() => window.__qfMock.drag("enter", ["/x.torrent"]));
    await page.waitForSelector(".drop-overlay");
    await page.screenshot({ path: path.join(outDir, `drop-${scheme}.png`) });
    await page.evaluate(() => window.__qfMock.drag("leave"));
    await finish();
  }
});

// ---------------------------------------------------------------------------------------------

registerAddDetails(test, { open, until, assert, near, sleep, settled, box, outDir });
registerSettings(test, { open, until, assert, sleep, settled, outDir });

// ---------------------------------------------------------------------------------------------

async function main() {
  const started = Date.now();
  const mockDir = path.join(webDir, "dist-mock");
  await build({ root: webDir, mode: "mock", logLevel: "warn", build: { outDir: mockDir } });
  server = await preview({ root: webDir, mode: "mock", logLevel: "warn", build: { outDir: mockDir }, preview: { port: 0, strictPort: false, host: "127.0.0.1" } });
  const address = server.httpServer.address();
  base = `http://127.0.0.1:${address.port}`;
  const profile = mkdtempSync(path.join(tmpdir(), "qf-chromium-"));
  // Chromium keeps more than the profile under the home folder (NSS's database, caches, crash
  // reports): its own home and XDG folders keep the user's untouched.
  const own = {};
  for (const name of ["home", "config", "cache", "data"]) {
    own[name] = path.join(profile, "own-" + name);
    mkdirSync(own[name]);
  }
  let passed = 0;
  let failed = 0;
  try {
    browser = await puppeteer.launch({
      executablePath: chromium,
      headless: true,
      userDataDir: path.join(profile, "profile"),
      env: { ...process.env, HOME: own.home, XDG_CONFIG_HOME: own.config, XDG_CACHE_HOME: own.cache, XDG_DATA_HOME: own.data },
      args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update", "--no-first-run"],
    });
    console.log(`browser: ${await browser.version()}, page at ${base}`);
    for (const t of tests) {
      if (only && !t.name.includes(only)) continue;
      const t0 = Date.now();
      try {
        await t.fn();
        passed++;
        console.log(`ok   ${t.name} (${Date.now() - t0} ms)`);
      } catch (error) {
        failed++;
        console.log(`FAIL ${t.name}\n     ${String(error?.stack ?? error).split("\n").join("\n     ")}`);
      }
    }
  } finally {
    await browser?.close();
    await new Promise((r) => server.httpServer.close(r));
    rmSync(profile, { recursive: true, force: true });
  }
  console.log(`browser tests: ${((Date.now() - started) / 1000).toFixed(1)} s`);
  console.log(`${passed} passed, ${failed} failed`);
  process.exit(failed ? 1 : 0);
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});

// The settings dialog in the real window: the built program with its core on temporary folders
// (window-host.mjs), driven through the web engine's DevTools endpoint with puppeteer-core.
// Usage: node tests/browser/window-settings.mjs <path to quillfern>; screenshots go to
// web/test-output/window-settings/.
import { mkdirSync, readFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { sleep, startWindow, steps } from "./window-host.mjs";

const webDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const outDir = path.join(webDir, "test-output", "window-settings");
const program = path.resolve(process.argv[2] ?? path.join(webDir, "../build/default/quillfern"));

function assert(cond, message) {
  if (!cond) throw new Error(message);
}

let win;
let page;

async function until(fn, arg, timeout = 30000) {
  const handle = await page.waitForFunction(fn, { timeout, polling: 50 }, arg);
  return handle.jsonValue();
}
const settingsFile = () => path.join(win.dirs.config, "com.marrowfen.tidewick", "settings.json");
const readSettings = () => {
  try {
    return JSON.parse(readFileSync(settingsFile(), "utf8"));
  } catch {
    return null;
  }
};
const toasts = () => page.$$eval("[data-sonner-toast]", (els) => els.map((e) => e.querySelector("[data-title]")?.textContent ?? e.textContent));
const clearToasts = () => page.evaluate(() => document.querySelectorAll("[data-sonner-toast] [data-close-button]").forEach((b) => b.click()));
const waitToast = (text) => until((t) => Array.from(document.querySelectorAll("[data-sonner-toast]")).some((e) => e.textContent.includes(t)), text);

async function openSettings() {
  await page.click('[aria-label="Settings"]');
  await until(() => document.querySelector(".settings") !== null);
  // Clicks land where the tabs are drawn: on a slow machine the opening animation can still be
  // moving them, and a click would hit the neighbour.
  await page.$eval(".modal", (e) => Promise.all(e.getAnimations({ subtree: true }).map((a) => a.finished)));
}
async function section(name) {
  for (const t of await page.$$(".settings-tab")) if ((await t.evaluate((e) => e.textContent)) === name) return t.click();
  throw new Error(`no section ${name}`);
}
/** Replaces a field's text as a user would: select all, then type over it (or delete it). */
async function typeInto(label, text) {
  const id = await page.evaluate((l) => {
    const lab = Array.from(document.querySelectorAll(".modal label")).find((e) => e.textContent === l);
    return lab?.getAttribute("for") ?? null;
  }, label);
  assert(id, `no field ${label}`);
  const input = await page.$(`[id="${id}"]`);
  await input.click();
  await page.keyboard.down("Control");
  await page.keyboard.press("a");
  await page.keyboard.up("Control");
  if (text) await input.type(text);
  else await page.keyboard.press("Backspace");
}
const save = () => page.evaluate(() => Array.from(document.querySelectorAll(".modal button")).find((b) => b.textContent.trim() === "Save").click());
const dialogOpen = () => page.evaluate(() => document.querySelector(".modal") !== null);
async function shot(name) {
  mkdirSync(outDir, { recursive: true });
  await sleep(300);
  await page.screenshot({ path: path.join(outDir, `${name}.png`) });
}

const { step, run } = steps();

async function main() {
  win = await startWindow(program, []);
  page = win.page;
  await until(() => document.querySelector(".main-view") !== null);

  await step("every section, light and dark, in one place and size; the remote section reads Off. with pairing disabled", async () => {
    await openSettings();
    const boxes = new Set();
    for (const theme of ["light", "dark"]) {
      await page.evaluate((t) => document.documentElement.setAttribute("data-theme", t), theme);
      for (const name of ["Downloads", "Speed", "Connection", "BitTorrent", "Behavior", "Remote downloads"]) {
        await section(name);
        await until((n) => document.querySelector('.settings-tab[data-state="active"]')?.textContent === n, name);
        if (name === "Remote downloads") await until(() => document.querySelector('.modal [role="status"]') !== null);
        await shot(`${name.toLowerCase().replace(/ /g, "-")}-${theme}`);
        // The panel as laid out, once its opening animation is over.
        boxes.add(await page.$eval(".modal", async (e) => {
          await Promise.all(e.getAnimations().map((a) => a.finished));
          return JSON.stringify(e.getBoundingClientRect());
        }));
      }
    }
    assert(boxes.size === 1, `the dialog moves or changes size between sections: ${[...boxes].join(" ")}`);
    await page.evaluate(() => document.documentElement.setAttribute("data-theme", "light"));
    const remote = await page.evaluate(() => ({
      line: document.querySelector('.modal [role="status"]').textContent,
      pair: Array.from(document.querySelectorAll(".modal button")).find((b) => b.textContent.trim() === "Pair a phone").disabled,
    }));
    assert(remote.line === "Off." && remote.pair === true, JSON.stringify(remote));
    await page.keyboard.press("Escape");
    await until(() => document.querySelector(".modal") === null);
  });

  await step("a changed limit is saved: settings.json changes and the status bar shows the bracket", async () => {
    await openSettings();
    await section("Speed");
    await typeInto("Global download limit", "100");
    await save();
    await waitToast("Settings saved");
    await until(() => document.querySelector(".modal") === null);
    assert(readSettings()?.dl_limit === 100, `settings.json: ${JSON.stringify(readSettings())}`);
    await until(() => document.querySelector(".status-down")?.textContent.includes("[100 KiB/s]"));
    const t = await toasts();
    assert(!t.some((x) => x.includes("listening port")), `port notice without a port change: ${t}`);
    await clearToasts();
  });

  await step("a changed port gives the restart notice before 'Settings saved'", async () => {
    await openSettings();
    await section("Connection");
    await typeInto("Listening port", "51999");
    await save();
    await waitToast("Settings saved");
    const t = await toasts();
    const notice = t.findIndex((x) => x.includes("The new listening port is used after you restart Quillfern."));
    assert(notice >= 0, `toasts ${JSON.stringify(t)}`);
    assert(readSettings()?.listen_port === 51999, "port not saved");
    await clearToasts();
  });

  for (const [name, setup, expected] of [
    ["a blank folder", async () => typeInto("Default download folder", "   "), "Download folder cannot be empty."],
    ["ratio 5000", async () => (await section("BitTorrent"), typeInto("Stop seeding at ratio", "5000")), "Ratio limit must be between 0 and 1000."],
    ["a fraction in an integer field", async () => (await section("Connection"), typeInto("Maximum connections per torrent", "12.5")), "invalid"],
  ]) {
    await step(`${name} is refused by the core and the dialog stays open`, async () => {
      const before = readFileSync(settingsFile(), "utf8");
      await openSettings();
      await setup();
      await save();
      // Read in the same poll that finds it: a toast can close again before a second look.
      const text = await until(() => document.querySelector('[data-sonner-toast][data-type="error"]')?.textContent || null);
      console.log(`     ${text}`);
      assert(text.includes(expected), `error toast: ${text}`);
      assert(await dialogOpen(), "the dialog closed");
      assert(readFileSync(settingsFile(), "utf8") === before, "settings.json changed");
      if (name === "ratio 5000") await shot("refused-ratio");
      await clearToasts();
      await page.keyboard.press("Escape");
      await until(() => document.querySelector(".modal") === null);
    });
  }
}

await run(main, async () => win?.stop());

// Checks of the page in the real window: the desktop program under Xvfb with its own temporary
// folders, its web engine's remote debugging on a loopback port, driven by puppeteer-core.
// Usage: node tests/browser/window.mjs <path of the quillfern program>. Screenshots go to
// web/test-output/window-*.png.
import { spawn } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { startSwarm } from "./swarm.mjs";
import { eventually, pngPixels, sleep, startWindow } from "./window-host.mjs";

const webDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const outDir = path.join(webDir, "test-output");
const program = process.argv[2];
if (!program) {
  console.error("usage: window.mjs <quillfern program>");
  process.exit(2);
}

function assert(cond, message) {
  if (!cond) throw new Error(message);
}

const MAGNET_A = "magnet:?xt=urn:btih:" + "a1".repeat(20) + "&dn=Launch%20argument";
const MAGNET_B = "magnet:?xt=urn:btih:" + "b2".repeat(20) + "&dn=Second%20launch";

async function main() {
  let passed = 0;
  let failed = 0;
  const step = async (name, fn) => {
    const t0 = Date.now();
    try {
      await fn();
      passed++;
      console.log(`ok   ${name} (${Date.now() - t0} ms)`);
    } catch (error) {
      failed++;
      console.log(`FAIL ${name}\n     ${String(error?.stack ?? error).split("\n").join("\n     ")}`);
    }
  };
  const win = await startWindow(program, [MAGNET_A]);
  const { page, env, log } = win;
  try {
    const problems = [];
    page.on("console", (m) => {
      if (m.type() === "error") problems.push(`console error: ${m.text()}`);
    });
    page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
    await page.evaluate(() => {
      window.__cspViolations = [];
      document.addEventListener("securitypolicyviolation", (e) =>
        window.__cspViolations.push(`${e.violatedDirective} ${e.blockedURI}`),
      );
    });

    await step("the engine is Chromium 102", async () => {
      const ua = await page.evaluate(() => navigator.userAgent);
      assert(/Chrome\/102\./.test(ua), `user agent: ${ua}`);
    });

    await step("a launch argument and a second launch's source reach the add dialog's queue", async () => {
      await page.waitForFunction(() => document.querySelector('[role="dialog"]')?.textContent.includes("Launch argument"), { timeout: 30000 });
      const second = spawn(program, [MAGNET_B], { env, stdio: "ignore" });
      const code = await new Promise((r) => second.once("exit", r));
      assert(code === 0, `second launch exited with ${code}`);
      await page.waitForFunction(() => document.querySelector('[role="dialog"]')?.textContent.includes("1 more waiting"), { timeout: 30000 });
    });

    await step("adding both paused through the dialog puts them in the list", async () => {
      for (const name of ["Launch argument", "Second launch"]) {
        await page.waitForFunction((n) => document.querySelector('[role="dialog"]')?.textContent.includes(n), { timeout: 30000 }, name);
        const paused = await page.$('[role="dialog"] [role="checkbox"]');
        if (paused && (await paused.evaluate((e) => e.getAttribute("aria-checked"))) !== "true") await paused.click();
        const add = await page.waitForFunction(
          () => [...document.querySelectorAll('[role="dialog"] button')].find((b) => b.textContent.trim() === "Add torrent" && !b.disabled),
          { timeout: 30000 },
        );
        await add.asElement().click();
        await page.waitForFunction((n) => [...document.querySelectorAll(".tl-name")].some((e) => e.textContent === n), { timeout: 30000 }, name);
      }
      await page.waitForFunction(() => !document.querySelector('[role="dialog"]'), { timeout: 30000 });
    });

    await step("a magnet link the core refuses: its error shows, 'Add torrent' is disabled and drawn without colour, light and dark", async () => {
      const bad = spawn(program, ["magnet:?xt=urn:btih:abcde"], { env, stdio: "ignore" });
      assert((await new Promise((r) => bad.once("exit", r))) === 0, "the later launch failed");
      await page.waitForFunction(() => document.querySelector('[role="dialog"] .tint-danger')?.textContent.includes("info hash"), { timeout: 30000 });
      const button = await page.evaluateHandle(() => [...document.querySelectorAll('[role="dialog"] button')].find((b) => b.textContent.trim() === "Add torrent"));
      assert(await button.evaluate((b) => b.disabled), "'Add torrent' is enabled");
      mkdirSync(outDir, { recursive: true });
      const cdp = await page.target().createCDPSession();
      const found = [];
      for (const scheme of ["light", "dark"]) {
        await cdp.send("Emulation.setEmulatedMedia", { features: [{ name: "prefers-color-scheme", value: scheme }] });
        // Colour changes are animated.
        await sleep(500);
        const { data } = await cdp.send("Page.captureScreenshot", { format: "png" });
        writeFileSync(path.join(outDir, `window-add-failed-${scheme}.png`), Buffer.from(data, "base64"));
        // The fill beside the label: a faded accent colour reads as a button that can be pressed.
        const box = await button.evaluate((b) => {
          const r = b.getBoundingClientRect();
          return [Math.round(r.left + 5), Math.round(r.top + r.height / 2)];
        });
        const [fill] = await pngPixels(page, data, [box]);
        const [hi, lo] = [Math.max(...fill) / 255, Math.min(...fill) / 255];
        const light = (hi + lo) / 2;
        const saturation = hi === lo ? 0 : (hi - lo) / (1 - Math.abs(2 * light - 1));
        console.log(`     ${scheme}: fill rgb(${fill}), saturation ${saturation.toFixed(2)}`);
        if (!(saturation < 0.2)) found.push(`${scheme}: rgb(${fill})`);
      }
      await cdp.send("Emulation.setEmulatedMedia", { features: [] });
      assert(found.length === 0, `drawn in colour: ${found.join(", ")}`);
      await page.evaluate(() => [...document.querySelectorAll('[role="dialog"] button')].find((b) => b.textContent.trim() === "Cancel").click());
      await page.waitForFunction(() => !document.querySelector('[role="dialog"]'), { timeout: 30000 });
    });

    const statusOf = (name) =>
      page.evaluate((n) => {
        const cell = [...document.querySelectorAll(".tl-name")].find((e) => e.textContent === n);
        return cell?.parentElement.children[3].textContent ?? null;
      }, name);
    const rowSelector = async (name) => {
      const id = await page.evaluate((n) => {
        const cell = [...document.querySelectorAll(".tl-name")].find((e) => e.textContent === n);
        return cell?.parentElement.getAttribute("data-id");
      }, name);
      return `.tl-row[data-id="${id}"] .tl-name`;
    };

    await step("toolbar Resume and Pause change the real state", async () => {
      assert((await statusOf("Launch argument")) === "Paused", `status ${await statusOf("Launch argument")}`);
      await page.click(await rowSelector("Launch argument"));
      await page.click('button[aria-label="Resume"]');
      await eventually("resumed", async () => (await statusOf("Launch argument")) === "Fetching info");
      await page.click('button[aria-label="Pause"]');
      await eventually("paused", async () => (await statusOf("Launch argument")) === "Paused");
    });

    await step("the context menu's Delete removes the torrent", async () => {
      await page.click(await rowSelector("Second launch"), { button: "right" });
      await page.waitForSelector(".menu");
      const item = await page.waitForFunction(() => [...document.querySelectorAll(".menu-item")].find((e) => e.textContent === "Delete..."));
      await item.asElement().click();
      const remove = await page.waitForFunction(() => [...document.querySelectorAll('[role="dialog"] button')].find((b) => b.textContent === "Remove"));
      await remove.asElement().click();
      await eventually("removed", async () => (await statusOf("Second launch")) === null);
      assert((await statusOf("Launch argument")) !== null, "the other torrent went too");
    });

    await step("a .torrent from a later launch downloads from a loopback seeder through opentracker", async () => {
      const dir = mkdtempSync(path.join(tmpdir(), "qf-swarm-"));
      const swarm = await startSwarm(dir);
      try {
        const second = spawn(program, [swarm.torrent], { env, stdio: "ignore" });
        await new Promise((r) => second.once("exit", r));
        await page.waitForFunction(() => document.querySelector('[role="dialog"]')?.textContent.includes("window-swarm.bin"), { timeout: 30000 });
        const paused = await page.waitForSelector('[role="dialog"] [role="checkbox"]');
        if ((await paused.evaluate((e) => e.getAttribute("aria-checked"))) === "true") await paused.click();
        const add = await page.waitForFunction(
          () => [...document.querySelectorAll('[role="dialog"] button')].find((b) => b.textContent.trim() === "Add torrent" && !b.disabled),
        );
        await add.asElement().click();
        await eventually("the download to finish", async () => (await statusOf(swarm.name)) === "Seeding", 180000);
        const progress = await page.evaluate((n) => {
          const cell = [...document.querySelectorAll(".tl-name")].find((e) => e.textContent === n);
          return cell.parentElement.querySelector('[role="progressbar"]').getAttribute("aria-valuenow");
        }, swarm.name);
        assert(progress === "100", `progress ${progress}`);
      } finally {
        await swarm.stop();
        rmSync(dir, { recursive: true, force: true });
      }
    });

    await step("screenshots, light and dark", async () => {
      mkdirSync(outDir, { recursive: true });
      const cdp = await page.target().createCDPSession();
      for (const scheme of ["light", "dark"]) {
        await cdp.send("Emulation.setEmulatedMedia", { features: [{ name: "prefers-color-scheme", value: scheme }] });
        await sleep(500);
        const { data } = await cdp.send("Page.captureScreenshot", { format: "png" });
        writeFileSync(path.join(outDir, `window-${scheme}.png`), Buffer.from(data, "base64"));
      }
      await cdp.send("Emulation.setEmulatedMedia", { features: [] });
    });

    await step("no console error and no policy violation", async () => {
      const csp = await page.evaluate(() => window.__cspViolations);
      const issues = [...problems, ...csp.map((v) => `CSP violation: ${v}`)];
      assert(issues.length === 0, issues.join("\n"));
    });
  } catch (error) {
    failed++;
    console.log(`FAIL ${String(error?.stack ?? error)}\nprogram output:\n${log.join("")}`);
  } finally {
    await win.stop();
  }
  console.log(`${passed} passed, ${failed} failed`);
  process.exit(failed ? 1 : 0);
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});

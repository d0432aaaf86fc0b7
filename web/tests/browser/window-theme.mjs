// The page in the system's colour scheme: the desktop program under Xvfb on a private session bus
// with a stand-in for the desktop portal (its "color-scheme" setting), once per case. At start
// the program reads the setting; while it runs it follows the portal's SettingChanged.
// Usage: node tests/browser/window-theme.mjs <quillfern program> <fake portal program>.
// Screenshots go to web/test-output/window-theme-*.png.
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { eventually, startWindow } from "./window-host.mjs";

const webDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const outDir = path.join(webDir, "test-output");
const [program, fakePortal] = process.argv.slice(2);
if (!program || !fakePortal) {
  console.error("usage: window-theme.mjs <quillfern program> <fake portal program>");
  process.exit(2);
}

function assert(cond, message) {
  if (!cond) throw new Error(message);
}

/** Answers the first line that `child` writes to its standard output. */
function firstLine(child, what) {
  return new Promise((resolve, reject) => {
    let text = "";
    child.stdout.on("data", (d) => {
      text += d.toString();
      const end = text.indexOf("\n");
      if (end >= 0) resolve(text.slice(0, end));
    });
    child.once("error", reject);
    child.once("exit", (code) => reject(new Error(`${what} exited with ${code}`)));
  });
}

/** A session bus of our own (nothing to start on demand), and the fake portal on it when `scheme` is given. */
async function startBus(scheme) {
  const dir = mkdtempSync(path.join(tmpdir(), "qf-bus-"));
  const config = path.join(dir, "bus.conf");
  writeFileSync(
    config,
    `<busconfig><type>session</type><listen>unix:dir=${dir}</listen><auth>EXTERNAL</auth>` +
      `<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/>` +
      `<allow own="*"/></policy></busconfig>\n`,
  );
  const daemon = spawn("dbus-daemon", [`--config-file=${config}`, "--nofork", "--print-address=1"], {
    stdio: ["ignore", "pipe", "inherit"],
  });
  const address = await firstLine(daemon, "dbus-daemon");
  let portal = null;
  if (scheme !== null) {
    portal = spawn(fakePortal, scheme === "" ? [] : [scheme], {
      env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: address },
      stdio: ["pipe", "pipe", "inherit"],
    });
    assert((await firstLine(portal, "the fake portal")) === "ready", "the fake portal did not start");
  }
  const stop = () => {
    for (const p of [portal, daemon]) if (p && p.exitCode === null) p.kill("SIGTERM");
    rmSync(dir, { recursive: true, force: true });
  };
  return { address, portal, stop };
}

const rootState = (page) =>
  page.evaluate(() => ({
    dark: matchMedia("(prefers-color-scheme: dark)").matches,
    theme: document.documentElement.getAttribute("data-theme"),
    bg: getComputedStyle(document.documentElement).getPropertyValue("--bg").trim(),
    // A fresh element's "medium" is the engine's default font size.
    medium: (() => {
      const probe = document.createElement("span");
      probe.style.fontSize = "medium";
      document.body.append(probe);
      const size = getComputedStyle(probe).fontSize;
      probe.remove();
      return size;
    })(),
  }));

async function screenshot(page, name) {
  mkdirSync(outDir, { recursive: true });
  const cdp = await page.target().createCDPSession();
  const { data } = await cdp.send("Page.captureScreenshot", { format: "png" });
  writeFileSync(path.join(outDir, `window-theme-${name}.png`), Buffer.from(data, "base64"));
}

async function main() {
  let passed = 0;
  let failed = 0;
  // One start of the program per case: the engine takes the scheme once, when it starts.
  const run = async (name, scheme, userFlags, fn) => {
    const t0 = Date.now();
    const bus = await startBus(scheme);
    const saved = { ...process.env };
    process.env.DBUS_SESSION_BUS_ADDRESS = bus.address;
    if (userFlags === null) delete process.env.QTWEBENGINE_CHROMIUM_FLAGS;
    else process.env.QTWEBENGINE_CHROMIUM_FLAGS = userFlags;
    let win = null;
    try {
      win = await startWindow(program, []);
      await win.page.waitForSelector("#root > *", { timeout: 60000 });
      await fn(win.page, bus);
      passed++;
      console.log(`ok   ${name} (${Date.now() - t0} ms)`);
    } catch (error) {
      failed++;
      console.log(`FAIL ${name}\n     ${String(error?.stack ?? error).split("\n").join("\n     ")}`);
      if (win) console.log(`program output:\n${win.log.join("")}`);
    } finally {
      process.env = saved;
      if (win) await win.stop();
      bus.stop();
    }
  };

  await run("color-scheme 1: the page starts dark", "1", null, async (page) => {
    const s = await rootState(page);
    assert(s.dark === true, `prefers dark: ${s.dark}`);
    // The page's own, from the scheme the engine started in: the program sets it only on a change.
    assert(s.theme === "dark", `data-theme before any change: ${s.theme}`);
    assert(s.bg === "#121614", `--bg ${s.bg}`);
    await screenshot(page, "dark-at-start");
  });

  await run("color-scheme 2 with the user's own engine options: light, then dark on SettingChanged", "2",
    "--blink-settings=defaultFontSize=20", async (page, bus) => {
      let s = await rootState(page);
      assert(s.dark === false, `prefers dark: ${s.dark}`);
      assert(s.bg === "#f4f5f4", `--bg ${s.bg}`);
      assert(s.medium === "20px", `the user's engine option was lost: medium is ${s.medium}`);
      await screenshot(page, "light");
      bus.portal.stdin.write("1\n");
      s = await eventually("the page to turn dark", async () => {
        const now = await rootState(page);
        return now.theme === "dark" && now.bg === "#121614" ? now : null;
      });
      await screenshot(page, "dark-after-change");
      bus.portal.stdin.write("0\n");
      await eventually("the page to turn light again", async () => (await rootState(page)).bg === "#f4f5f4");
    });

  await run("color-scheme unknown to the portal: light", "", null, async (page) => {
    const s = await rootState(page);
    assert(s.dark === false && s.bg === "#f4f5f4", JSON.stringify(s));
  });

  await run("no portal on the bus: light", null, null, async (page) => {
    const s = await rootState(page);
    assert(s.dark === false && s.bg === "#f4f5f4", JSON.stringify(s));
  });

  console.log(`${passed} passed, ${failed} failed`);
  process.exit(failed ? 1 : 0);
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});

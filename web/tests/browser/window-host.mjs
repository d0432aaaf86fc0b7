// Starts the desktop program in a window of its own: Xvfb on a display it picks, temporary home
// and XDG folders, the web engine's remote debugging on a free loopback port.
import { spawn } from "node:child_process";
import { chmodSync, mkdirSync, mkdtempSync, rmSync } from "node:fs";
import dgram from "node:dgram";
import net from "node:net";
import { tmpdir } from "node:os";
import path from "node:path";
import puppeteer from "puppeteer-core";

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function eventually(what, fn, timeout = 30000) {
  const end = Date.now() + timeout;
  for (;;) {
    const value = await fn();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

/** The [r, g, b] of each [x, y] of a PNG screenshot (base64), decoded by the page. */
export function pngPixels(page, png, points) {
  return page.evaluate(
    async (data, at) => {
      const img = new Image();
      img.src = `data:image/png;base64,${data}`;
      await img.decode();
      const c = document.createElement("canvas");
      c.width = img.width;
      c.height = img.height;
      const g = c.getContext("2d");
      g.drawImage(img, 0, 0);
      return at.map(([x, y]) => Array.from(g.getImageData(x, y, 1, 1).data.slice(0, 3)));
    },
    png,
    points,
  );
}

/**
 * Named checks that print "ok" or "FAIL" lines; `results` holds one boolean per step run. With
 * `stopOnFailure` a failed step throws on, for suites whose steps build on each other. `run(main,
 * finish, onError)` runs a suite's `main`, then `finish` whatever happens, prints the tally and
 * exits (0 when every step passed); `onError` may print more after a failure.
 */
export function steps({ stopOnFailure = false } = {}) {
  const results = [];
  let thrown = null;
  async function step(name, fn) {
    const t0 = Date.now();
    try {
      await fn();
      results.push(true);
      console.log(`ok   ${name} (${Date.now() - t0} ms)`);
    } catch (error) {
      results.push(false);
      console.log(`FAIL ${name}\n     ${String(error?.stack ?? error).split("\n").join("\n     ")}`);
      if (stopOnFailure) throw (thrown = error);
    }
  }
  async function run(main, finish, onError = () => {}) {
    let code = 1;
    try {
      await main();
      code = results.every(Boolean) ? 0 : 1;
    } catch (error) {
      if (error !== thrown) console.log(`FAIL ${String(error?.stack ?? error)}`);
      onError();
    } finally {
      await finish();
    }
    console.log(`${results.filter(Boolean).length} passed, ${results.filter((r) => !r).length} failed`);
    process.exit(code);
  }
  return { results, step, run };
}

/**
 * A loopback port free for TCP, and with `udp` for UDP as well (opentracker binds both). It is
 * free when this answers; the caller's child binds it a moment later.
 */
export async function freePort({ udp = false } = {}) {
  for (;;) {
    const port = await new Promise((resolve, reject) => {
      const s = net.createServer();
      s.once("error", reject);
      s.listen(0, "127.0.0.1", () => {
        const { port } = s.address();
        s.close(() => resolve(port));
      });
    });
    if (!udp) return port;
    const free = await new Promise((resolve) => {
      const s = dgram.createSocket("udp4");
      s.once("error", () => resolve(false));
      s.bind(port, "127.0.0.1", () => s.close(() => resolve(true)));
    });
    if (free) return port;
  }
}

/** Starts Xvfb on a display it picks itself; answers the display text and the process. */
function startXvfb(screen) {
  return new Promise((resolve, reject) => {
    const xvfb = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", `${screen}x24`, "-nolisten", "tcp"], {
      stdio: ["ignore", "ignore", "ignore", "pipe"],
    });
    let text = "";
    xvfb.stdio[3].on("data", (d) => {
      text += d.toString();
      if (text.includes("\n")) resolve({ display: `:${text.trim()}`, xvfb });
    });
    xvfb.once("error", reject);
    xvfb.once("exit", (code) => reject(new Error(`Xvfb exited with ${code}`)));
  });
}

/**
 * Prepares the folders (`prepare(dirs)` may write files into them before the start), starts the
 * program with `args`, connects to its page. Answers { page, browser, env, dirs, log, stop }.
 * `screen` ("WIDTHxHEIGHT") is the display's size: the window takes its default size on a larger
 * screen and the whole screen on a smaller one.
 */
export async function startWindow(program, args, prepare = () => {}, { screen = "1600x1000" } = {}) {
  const root = mkdtempSync(path.join(tmpdir(), "qf-window-"));
  const dirs = {};
  for (const name of ["home", "config", "data", "cache", "runtime", "downloads"]) {
    dirs[name] = path.join(root, name);
    mkdirSync(dirs[name], { recursive: true });
  }
  chmodSync(dirs.runtime, 0o700);
  const port = await freePort();
  const { display, xvfb } = await startXvfb(screen);
  const env = {
    ...process.env,
    DISPLAY: display,
    HOME: dirs.home,
    XDG_CONFIG_HOME: dirs.config,
    XDG_DATA_HOME: dirs.data,
    XDG_CACHE_HOME: dirs.cache,
    XDG_RUNTIME_DIR: dirs.runtime,
    XDG_DOWNLOAD_DIR: dirs.downloads,
    QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`,
    QT_QPA_PLATFORM: "xcb",
  };
  delete env.WAYLAND_DISPLAY;
  if (process.getuid?.() === 0) env.QTWEBENGINE_DISABLE_SANDBOX = "1";

  await prepare(dirs);
  const log = [];
  const app = spawn(program, args, { env, stdio: ["ignore", "pipe", "pipe"] });
  app.stdout.on("data", (d) => log.push(d.toString()));
  app.stderr.on("data", (d) => log.push(d.toString()));
  const stop = async () => {
    app.kill("SIGTERM");
    await Promise.race([new Promise((r) => app.once("exit", r)), sleep(5000)]);
    if (app.exitCode === null) app.kill("SIGKILL");
    xvfb.kill("SIGTERM");
    rmSync(root, { recursive: true, force: true });
  };
  try {
    const browser = await eventually(
      "the window's remote debugging",
      async () => {
        try {
          return await puppeteer.connect({ browserURL: `http://127.0.0.1:${port}`, defaultViewport: null });
        } catch {
          return null;
        }
      },
      60000,
    );
    const page = await eventually("the page", async () => {
      const pages = await browser.pages();
      return pages.find((p) => !p.url().startsWith("devtools")) ?? null;
    });
    return { page, browser, env, dirs, log, stop: async () => (browser.disconnect(), stop()) };
  } catch (error) {
    await stop();
    throw new Error(`${error.message}\nprogram output:\n${log.join("")}`);
  }
}

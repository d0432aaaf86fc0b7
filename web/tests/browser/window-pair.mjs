// Pairing a phone from the settings dialog in the real window: the built program (window-host.mjs)
// with remote downloads turned on against the TLS test relay, its device key in a Secret Service
// on the test's own session bus, and the test phone (qf_fake_phone) reading the pairing link.
// Run it inside tests/desktop/keyring/with-test-keyring, which it checks:
//   with-test-keyring node tests/browser/window-pair.mjs <quillfern> <qf_fake_phone>
// Screenshots go to web/test-output/window-pair/.
import { spawn } from "node:child_process";
import { mkdirSync } from "node:fs";
import path from "node:path";
import readline from "node:readline";
import { fileURLToPath } from "node:url";
import { sleep, startWindow, steps } from "./window-host.mjs";

const webDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const outDir = path.join(webDir, "test-output", "window-pair");
const program = path.resolve(process.argv[2] ?? path.join(webDir, "../build/default/quillfern"));
const fakePhone = path.resolve(process.argv[3] ?? path.join(webDir, "../build/default/tests/qf_fake_phone"));

function assert(cond, message) {
  if (!cond) throw new Error(message);
}

// The program stores its device key in whatever Secret Service the session bus offers: only ever
// the test's own.
if (!process.env.QF_TEST_KEYRING_BUS || process.env.QF_TEST_KEYRING_BUS !== process.env.DBUS_SESSION_BUS_ADDRESS) {
  console.log("window-pair.mjs runs only inside tests/desktop/keyring/with-test-keyring");
  process.exit(2);
}

/** The relay and phone process: one answer line per command line. */
function startPhone() {
  const child = spawn(fakePhone, [], { stdio: ["pipe", "pipe", "inherit"] });
  const lines = readline.createInterface({ input: child.stdout });
  const waiting = [];
  const queued = [];
  lines.on("line", (l) => (waiting.length ? waiting.shift()(l) : queued.push(l)));
  const next = (timeout = 90000) =>
    new Promise((resolve, reject) => {
      if (queued.length) return resolve(queued.shift());
      const timer = setTimeout(() => reject(new Error("no answer from the test phone")), timeout);
      waiting.push((l) => (clearTimeout(timer), resolve(l)));
    });
  return {
    next,
    ask: (command) => (child.stdin.write(`${command}\n`), next()),
    // The end of its input ends it, and it removes its CA folder; a signal only when it hangs.
    stop: () =>
      new Promise((resolve) => {
        if (child.exitCode !== null || child.signalCode !== null) return resolve();
        const timer = setTimeout(() => child.kill("SIGTERM"), 30000);
        child.once("exit", () => (clearTimeout(timer), resolve()));
        child.stdin.end();
      }),
  };
}

let win;
let page;
let phone;

/** Waits for `fn` to hold in the page; timeout 0 waits as long as it takes. */
async function until(fn, arg, timeout = 60000) {
  const handle = await page.waitForFunction(fn, { timeout, polling: 50 }, arg);
  return handle.jsonValue();
}
async function openRemoteSection() {
  await page.click('[aria-label="Settings"]');
  await until(() => document.querySelector(".settings") !== null);
  for (const t of await page.$$(".settings-tab")) {
    if ((await t.evaluate((e) => e.textContent)) === "Remote downloads") await t.click();
  }
  await until(() => document.querySelector('.settings-tab[data-state="active"]')?.textContent === "Remote downloads");
}
const statusText = () => page.evaluate(() => document.querySelector('.modal [role="status"]')?.textContent ?? null);
const button = (text) =>
  page.evaluateHandle((t) => Array.from(document.querySelectorAll(".modal button")).find((b) => b.textContent.trim() === t), text);
async function shots(name, { keepToasts = false } = {}) {
  mkdirSync(outDir, { recursive: true });
  if (!keepToasts) {
    // The saved-settings toast would cover the dialog's buttons.
    await page.evaluate(() => document.querySelectorAll("[data-sonner-toast] [data-close-button]").forEach((b) => b.click()));
    await page.waitForFunction(() => document.querySelector("[data-sonner-toast]") === null, { timeout: 30000 });
  }
  for (const theme of ["light", "dark"]) {
    await page.evaluate((t) => document.documentElement.setAttribute("data-theme", t), theme);
    await sleep(300);
    await page.screenshot({ path: path.join(outDir, `${name}-${theme}.png`) });
  }
  await page.evaluate(() => document.documentElement.setAttribute("data-theme", "light"));
}

/** Types the relay URL over the field's text and saves; waits for the dialog to close. */
async function saveRelay(url) {
  const relay = await page.evaluateHandle(() => {
    const lab = Array.from(document.querySelectorAll(".modal label")).find((e) => e.textContent === "Relay");
    return document.getElementById(lab.getAttribute("for"));
  });
  await relay.click({ clickCount: 3 });
  await page.keyboard.down("Control");
  await page.keyboard.press("a");
  await page.keyboard.up("Control");
  await relay.type(url);
  await (await button("Save")).click();
  await until(() => document.querySelector(".modal") === null);
}

// Each step needs the one before it.
const { step, run } = steps({ stopOnFailure: true });

async function main() {
  phone = startPhone();
  const [word, relayUrl, caFile] = (await phone.next()).split(" ");
  assert(word === "relay", `test phone: ${word}`);
  // The program trusts the test relay's CA, and nothing else.
  process.env.SSL_CERT_FILE = caFile;
  process.env.SSL_CERT_DIR = path.dirname(caFile);
  win = await startWindow(program, []);
  page = win.page;
  await until(() => document.querySelector(".main-view") !== null);

  await step("remote downloads turned on with a relay nobody answers: the section shows why", async () => {
    await openRemoteSection();
    await until(() => document.querySelector('.modal [role="status"]')?.textContent === "Off.");
    await page.click(".modal .switch-row .switch");
    await saveRelay("ws://127.0.0.1:1/quillfern-relay");
    await openRemoteSection();
    const line = await until(() => {
      const text = document.querySelector('.modal [role="status"]')?.textContent ?? "";
      return text.startsWith("Error: cannot reach the relay: ") ? text : null;
    });
    console.log(`     ${line}`);
    const disabled = await (await button("Pair a phone")).evaluate((b) => b.disabled);
    assert(!disabled, "Pair a phone is disabled");
    await shots("unreachable");
    await page.keyboard.press("Escape");
    await until(() => document.querySelector(".modal") === null);
  });

  await step("remote downloads turned on with the test relay: the status line says the PC is online", async () => {
    await openRemoteSection();
    await saveRelay(relayUrl);
    // The toast takes the page's theme, also when the root's data-theme changes.
    await until(() => document.querySelector("[data-sonner-toast]")?.textContent.includes("Settings saved"));
    // A press held on the toast keeps it, so that it is still there for the screenshots and the
    // theme check however long they take (it goes 4 s after it came, and the list of toasts with
    // it; a mere hover is undone while it is the only toast).
    await page.hover("[data-sonner-toast] [data-title]");
    await page.mouse.down();
    await shots("saved", { keepToasts: true });
    await page.evaluate(() => document.documentElement.setAttribute("data-theme", "dark"));
    await until(() => document.querySelector("[data-sonner-toaster]")?.getAttribute("data-sonner-theme") === "dark");
    await page.evaluate(() => document.documentElement.setAttribute("data-theme", "light"));
    await page.mouse.up();
    await openRemoteSection();
    // However long the relay connection takes: on a busy machine its TLS set-up may run out of
    // time and be tried again later. The client's own limits decide, and ctest's ends a test that
    // hangs; no wait of this test's own.
    const online = () => document.querySelector('.modal [role="status"]')?.textContent.endsWith("is online at the relay.");
    await until(online, undefined, 0);
    const line = await statusText();
    assert(line.startsWith("On. "), line);
    const disabled = await (await button("Pair a phone")).evaluate((b) => b.disabled);
    assert(!disabled, "Pair a phone is disabled");
  });

  let link = "";
  await step("Pair a phone shows the QR code and the pairing link", async () => {
    await (await button("Pair a phone")).click();
    await until(() => {
      const img = document.querySelector(".modal .pairing-qr");
      return img !== null && img.complete && img.naturalWidth >= 220;
    });
    link = await page.$eval(".modal .pairing-link", (e) => e.value);
    assert(link.includes("code=") && link.includes("key=") && link.includes("relay="), `link: ${link}`);
    const box = await page.$eval(".modal .pairing-qr", (e) => {
      const r = e.getBoundingClientRect();
      return { w: r.width, h: r.height };
    });
    assert(box.w === 220 && box.h === 220, `QR code box ${JSON.stringify(box)}`);
    await page.$eval(".modal .pairing-qr", (e) => e.scrollIntoView({ block: "center" }));
    await shots("pairing");
  });

  await step("the test phone pairs from the link: the phone is listed and the code is gone", async () => {
    const answer = await phone.ask(`pair ${link} Pixel`);
    assert(answer.startsWith("paired "), answer);
    await until(() => Array.from(document.querySelectorAll(".modal .remote-phone-name")).some((e) => e.textContent === "Pixel"));
    await until(() => document.querySelector(".modal .pairing-qr") === null);
    await page.$eval(".modal .remote-phone", (e) => e.scrollIntoView({ block: "center" }));
    await shots("paired");
  });

  await step("Unpair removes the phone from the list, and the phone hears of it", async () => {
    await page.click('.modal [aria-label="Unpair Pixel"]');
    await until(() => document.querySelector(".modal .remote-empty") !== null);
    const heard = await phone.ask("next");
    assert(heard.startsWith("message ") && JSON.parse(heard.slice(8)).body?.t === "unpair", heard);
    await page.keyboard.press("Escape");
    await until(() => document.querySelector(".modal") === null);
  });
}

await run(
  main,
  async () => (await win?.stop(), await phone?.stop()),
  () => win && console.log(`program output:\n${win.log.join("")}`),
);

// Browser checks of the settings dialog on the mock core, registered into run.mjs's list.
import path from "node:path";
import { mkdirSync } from "node:fs";

export function registerSettings(test, h) {
  const { open, until, assert, sleep, settled, outDir } = h;

  async function section(page, name) {
    for (const t of await page.$$(".settings-tab")) if ((await t.evaluate((e) => e.textContent)) === name) return t.click();
    throw new Error(`no section ${name}`);
  }

  test("settings: the pairing QR code shows as an image under the page's policy; screenshots of every section", async () => {
    mkdirSync(outDir, { recursive: true });
    for (const scheme of ["light", "dark"]) {
      const { page, finish } = await open("?still", { scheme });
      await page.waitForFunction(() => window.__qfMock);
      await page.evaluate(() => {
        const m = window.__qfMock;
        m.core.state.settings.remote_enabled = true;
        m.core.state.settings.remote_roots = ["/home/user/Downloads", "/srv/media/films"];
        m.core.state.remote = {
          enabled: true, connected: true, pc_name: "STUDIO-PC", error: null,
          phones: [{ key: "3f9a0c1e77d24b55", name: "Pixel 8 Pro" }, { key: "c0ffee00d15ea5e5", name: '<img src=x onerror="window.__pwned=1">' }],
        };
      });
      await page.click('[aria-label="Settings"]');
      await page.waitForSelector(".settings");
      for (const name of ["Downloads", "Speed", "Connection", "BitTorrent", "Behavior", "Remote downloads"]) {
        await section(page, name);
        await until(page, (n) => document.querySelector('.settings-tab[data-state="active"]')?.textContent === n, name);
        await settled(page);
        await page.screenshot({ path: path.join(outDir, `settings-${name.toLowerCase().replace(/ /g, "-")}-${scheme}.png`) });
      }
      await until(page, () => document.querySelector('.modal [role="status"]')?.textContent === "On. STUDIO-PC is online at the relay.");
      await page.evaluate(() => Array.from(document.querySelectorAll(".modal button")).find((b) => b.textContent.trim() === "Pair a phone").click());
      await page.waitForSelector(".pairing-qr");
      await until(page, () => document.querySelector(".pairing-qr").complete);
      const qr = await page.$eval(".pairing-qr", (img) => ({ w: img.naturalWidth, h: img.naturalHeight, svgs: document.querySelectorAll(".modal svg.lucide").length, inline: document.querySelectorAll(".pairing svg").length }));
      assert(qr.w > 0 && qr.h > 0, `the QR image did not load: ${JSON.stringify(qr)}`);
      assert(qr.inline === 0, "SVG markup in the document");
      const pwned = await page.evaluate(() => window.__pwned ?? null);
      assert(pwned === null, "a phone name came alive");
      await sleep(200);
      await page.screenshot({ path: path.join(outDir, `settings-pairing-${scheme}.png`) });
      await finish();
    }
  });
}

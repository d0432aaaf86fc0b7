// Browser checks of the add dialogs and the details pane, registered into run.mjs's list.
import path from "node:path";
import { mkdirSync } from "node:fs";

export function registerAddDetails(test, h) {
  const { open, until, assert, sleep, settled, outDir } = h;

  /** Puts .torrent files on the mock's disk and queues them as a later launch would. */
  async function queue(page, files) {
    await page.evaluate((list) => {
      const m = window.__qfMock;
      m.live(false);
      for (const [p, f] of Object.entries(list)) m.core.state.files[p] = f;
      m.emit("open-sources", Object.keys(list));
    }, files);
  }
  const title = (page) => page.$eval(".modal-title", (e) => e.textContent);
  const waitTitle = (page, text) => until(page, (t) => document.querySelector(".modal-title")?.textContent === t, text);
  const clickButton = (page, label) =>
    page.evaluate((l) => {
      const b = Array.from(document.querySelectorAll(".modal button")).find((x) => x.textContent.trim() === l || x.getAttribute("aria-label") === l);
      if (!b) throw new Error(`no button ${l}`);
      b.click();
    }, label);
  // Tabs switch on a press of the pointer, so a real click rather than element.click().
  async function clickTab(page, name) {
    const tabs = await page.$$(".dp-tab");
    for (const t of tabs) if ((await t.evaluate((e) => e.textContent)) === name) return t.click();
    throw new Error(`no tab ${name}`);
  }
  const hash = (n) => String(n).repeat(40).slice(0, 40);
  const torrent = (name, n, files) => ({ name, info_hash: hash(n), trackers: 1, files });

  test("add dialog: three queued sources step through in order", async () => {
    const { page, finish } = await open("?still");
    await page.waitForFunction(() => window.__qfMock);
    await queue(page, {
      "/q/one.torrent": torrent("One", 1, [{ path: "one/a", size: 10 }, { path: "one/b", size: 20 }]),
      "/q/two.torrent": torrent("Two", 2, [{ path: "two", size: 30 }]),
      "/q/three.torrent": torrent("Three", 3, [{ path: "three", size: 40 }]),
    });
    await waitTitle(page, "One");
    assert((await page.$eval(".modal-description", (e) => e.textContent)) === "2 more waiting after this one", "count of waiting");
    await page.click('[aria-label="one/b"]');
    await clickButton(page, "Add torrent");
    await waitTitle(page, "Two");
    await clickButton(page, "Cancel");
    await waitTitle(page, "Three");
    assert((await page.$(".modal-description")) === null || (await page.$eval(".modal-description", (e) => e.className)).includes("visually-hidden"), "no description for the last one");
    await clickButton(page, "Add torrent");
    await until(page, () => document.querySelector(".modal") === null);
    const adds = await page.evaluate(() => window.__qfMock.callsOf("add_torrent").map((a) => [a.req.source, a.req.skip_files.join(",")]));
    assert(JSON.stringify(adds) === JSON.stringify([["/q/one.torrent", "1"], ["/q/three.torrent", ""]]), `adds ${JSON.stringify(adds)}`);
    await until(page, () => Array.from(document.querySelectorAll(".tl-name")).some((e) => e.textContent === "Three"));
    await finish();
  });

  test("add dialog: the folder picker's answer replaces the folder, a cancel keeps it", async () => {
    const { page, finish } = await open("?still");
    await page.waitForFunction(() => window.__qfMock);
    await queue(page, { "/q/p.torrent": torrent("Picked", 5, [{ path: "p", size: 1 }]) });
    await waitTitle(page, "Picked");
    const folder = () => page.$eval(".add-folder input", (e) => e.value);
    await page.evaluate(() => window.__qfMock.answerDialog("/mnt/media/films", null));
    await page.click('[aria-label="Browse for folder"]');
    await until(page, () => document.querySelector(".add-folder input").value === "/mnt/media/films");
    await page.click('[aria-label="Browse for folder"]');
    await until(page, () => window.__qfMock.dialogCalls.length === 2);
    await sleep(200);
    assert((await folder()) === "/mnt/media/films", "a cancelled picker changed the folder");
    const calls = await page.evaluate(() => window.__qfMock.dialogCalls);
    assert(calls[1].defaultPath === "/mnt/media/films" && calls[1].directory === true && calls[1].title === "Save files to", JSON.stringify(calls));
    await finish();
  });

  test("add dialog: hostile names and 20,000 files render as text and stay usable", async () => {
    const { page, finish } = await open("?still");
    await page.waitForFunction(() => window.__qfMock);
    const hostile = ['<img src=x onerror="window.__pwned=1">', "\u202Egnp.exe", "__proto__", "constructor"];
    const files = Array.from({ length: 20000 }, (_, i) => ({
      path: `${hostile[i % 4]}/${i % 7 === 3 ? hostile[0] : `part ${i}`}.bin`,
      size: 1000 + i,
    }));
    const t0 = Date.now();
    await queue(page, { "/q/huge.torrent": torrent('<b>Huge</b> "set"', 6, files) });
    await waitTitle(page, '<b>Huge</b> "set"');
    await page.waitForSelector(".add-files .ft-row");
    const shownMs = Date.now() - t0;
    const found = await page.evaluate(() => ({
      rows: document.querySelectorAll(".add-files .ft-window .ft-row").length,
      img: document.querySelectorAll(".modal img, .modal b").length,
      pwned: window.__pwned ?? null,
      folders: Array.from(document.querySelectorAll(".add-files .ft-label")).slice(0, 2).map((e) => e.textContent),
    }));
    assert(found.img === 0 && found.pwned === null, `markup came alive: ${JSON.stringify(found)}`);
    assert(found.rows < 200, `${found.rows} rows in the document`);
    assert(found.folders[0] === hostile[0], `first folder ${found.folders[0]}`);
    // Scroll to the end and untick the last file; then collapse the first folder.
    await page.$eval(".add-files .file-tree", (el) => (el.scrollTop = el.scrollHeight));
    await until(page, () => document.querySelector('[aria-label="constructor/part 19999.bin"]') !== null);
    const t1 = Date.now();
    await page.click('[aria-label="constructor/part 19999.bin"]');
    await until(page, () => document.querySelector('[aria-label="constructor/part 19999.bin"]').getAttribute("aria-checked") === "false");
    const toggleMs = Date.now() - t1;
    await page.$eval(".add-files .file-tree", (el) => (el.scrollTop = 0));
    await until(page, () => document.querySelector('.add-files [aria-label="Collapse"]') !== null);
    await page.click('.add-files [aria-label="Collapse"]');
    await until(page, () => document.querySelector('.add-files [aria-label="Expand"]') !== null);
    await clickButton(page, "Add torrent");
    await until(page, () => window.__qfMock.callsOf("add_torrent").length === 1);
    const skip = await page.evaluate(() => window.__qfMock.callsOf("add_torrent")[0].req.skip_files);
    assert(JSON.stringify(skip) === "[19999]", `skip_files ${JSON.stringify(skip).slice(0, 80)}`);
    console.log(`     20,000 files: shown in ${shownMs} ms, a toggle at the end in ${toggleMs} ms`);
    await finish();
  });

  test("details pane: tabs, Content toggle and screenshots of the dialogs and every tab, light and dark", async () => {
    mkdirSync(outDir, { recursive: true });
    for (const scheme of ["light", "dark"]) {
      const { page, finish } = await open("?still", { scheme });
      await until(page, () => document.querySelectorAll(".tl-row").length > 0);
      await page.evaluate(() => {
        const m = window.__qfMock;
        const t = m.core.state.torrents.find((x) => x.id === 1);
        t.files = [
          { index: 0, path: "debian/debian-12.5.0-amd64-DVD-1.iso", size: 3994091520, progress: 0.64, wanted: true },
          { index: 1, path: "debian/sums/SHA256SUMS", size: 1230, progress: 1, wanted: true },
          { index: 2, path: "debian/sums/SHA256SUMS.sign", size: 833, progress: 0, wanted: false },
          { index: 3, path: "README.txt", size: 4100, progress: 1, wanted: true },
        ];
        t.tracker_rows.push({ url: "http://tracker.invalid:8080/announce", status: "connection refused", peers: 0, seeders: null, leechers: null });
      });
      await page.click('.tl-row[data-id="1"]');
      await until(page, () => document.querySelector(".gt-name")?.textContent === "debian-12.5.0-amd64-DVD-1");
      for (const tab of ["General", "Trackers", "Peers", "Content", "Speed"]) {
        await clickTab(page, tab);
        await until(page, (name) => document.querySelector('.dp-tab[data-state="active"]').textContent === name, tab);
        if (tab === "Speed") await until(page, () => document.querySelectorAll(".speed-chart path").length === 2);
        const gap = await page.evaluate(() => {
          const shown = Array.from(document.querySelectorAll(".dp-body")).filter((e) => e.getBoundingClientRect().height > 0);
          return [shown.length, shown[0].getBoundingClientRect().top - document.querySelector(".dp-tabs").getBoundingClientRect().bottom];
        });
        assert(gap[0] === 1 && Math.abs(gap[1]) < 0.5, `${tab}: panels shown ${gap[0]}, gap under the tabs ${gap[1]}`);
        await sleep(250);
        await page.screenshot({ path: path.join(outDir, `details-${tab.toLowerCase()}-${scheme}.png`) });
      }
      // The chart's lines stay 2 px wide however the box stretches it.
      const stroke = await page.$eval(".speed-chart path", (e) => getComputedStyle(e).strokeWidth);
      assert(stroke === "2px", `stroke ${stroke}`);
      await clickTab(page, "Content");
      await page.waitForSelector('[aria-label="debian/sums/SHA256SUMS.sign"]');
      await page.click('[aria-label="debian/sums/SHA256SUMS.sign"]');
      await until(page, () => document.querySelector('[aria-label="debian/sums/SHA256SUMS.sign"]').getAttribute("aria-checked") === "true");
      const sent = await page.evaluate(() => window.__qfMock.callsOf("set_file_wanted"));
      assert(JSON.stringify(sent) === JSON.stringify([{ id: 1, indexes: [2], wanted: true }]), JSON.stringify(sent));

      // The add dialog with a folder tree, a duplicate and the magnet dialog with an error line.
      await queue(page, {
        "/q/shot.torrent": torrent("Fedora-Workstation-Live-x86_64-41", 8, [
          { path: "Fedora/Fedora-Workstation-Live-x86_64-41-1.4.iso", size: 2295853056 },
          { path: "Fedora/CHECKSUM", size: 1082 },
          { path: "Fedora/extras/README", size: 3300 },
          { path: "LICENSE", size: 18000 },
        ]),
      });
      await waitTitle(page, "Fedora-Workstation-Live-x86_64-41");
      await page.click('[aria-label="Fedora/extras/README"]');
      await page.type('input[placeholder="None"]', "Linux");
      await settled(page);
      await page.screenshot({ path: path.join(outDir, `add-${scheme}.png`) });
      await clickButton(page, "Cancel");
      await until(page, () => document.querySelector(".modal") === null);
      await page.evaluate(() => window.__qfMock.emit("open-sources", ["magnet:?xt=urn:btih:" + window.__qfMock.core.state.torrents[0].info_hash + "&dn=Again&tr=udp%3A%2F%2Ft%3A1"]));
      await page.waitForSelector(".tint-warn");
      await settled(page);
      await page.screenshot({ path: path.join(outDir, `add-duplicate-${scheme}.png`) });
      await clickButton(page, "Cancel");
      await until(page, () => document.querySelector(".modal") === null);
      await page.click('[aria-label="Add link"]');
      await page.waitForSelector(".magnet-input");
      await page.type(".magnet-input", "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&dn=First\nhttps://example.org/not-a-magnet");
      await settled(page);
      await page.screenshot({ path: path.join(outDir, `magnet-${scheme}.png`) });
      await page.keyboard.press("Escape");
      await finish();
    }
  });
}

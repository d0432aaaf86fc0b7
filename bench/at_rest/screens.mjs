// Screens of the at-rest bench: screenshots of an Xvfb display (xwd), how much two frames differ,
// PNG copies of the final screens, and the watch that times exec -> list painted and rows first
// drawn.
import { execFile } from "node:child_process";
import { writeFileSync } from "node:fs";
import { deflateSync } from "node:zlib";
import { sleep } from "./processes.mjs";

function screenshot(display) {
  return new Promise((resolve, reject) => {
    execFile("xwd", ["-root", "-silent", "-display", display], { encoding: "buffer", maxBuffer: 64 << 20 }, (err, out) => {
      if (err) return reject(err);
      const header = out.readUInt32BE(0);
      const width = out.readUInt32BE(16);
      const height = out.readUInt32BE(20);
      const bpp = out.readUInt32BE(44);
      const stride = out.readUInt32BE(48);
      const colors = out.readUInt32BE(76);
      // Xvfb's depth 24 comes as 4 bytes a pixel (xwd may call it 24 bits).
      if (stride < width * 4 || (bpp !== 24 && bpp !== 32)) return reject(new Error(`xwd: ${bpp} bits per pixel`));
      const start = header + colors * 12;
      const px = new Uint32Array(width * height);
      for (let y = 0; y < height; y++) {
        const row = out.subarray(start + y * stride, start + y * stride + width * 4);
        px.set(new Uint32Array(row.buffer.slice(row.byteOffset, row.byteOffset + width * 4)), y * width);
      }
      resolve({ width, height, px });
    });
  });
}

function differing(a, b) {
  if (!a || !b || a.px.length !== b.px.length) return Infinity;
  let n = 0;
  for (let i = 0; i < a.px.length; i++) if ((a.px[i] & 0xffffff) !== (b.px[i] & 0xffffff)) n++;
  return n;
}

// Frames that differ in fewer pixels than this are the same screen: a text cursor blinks.
const SAME_SCREEN = 400;
// Rows of a list: well beyond a caret or a counter.
const ROWS_DIFFER = 4000;

const blankLike = (frame) => ({ ...frame, px: new Uint32Array(frame.px.length) });

export function writePng(file, { width, height, px }) {
  const raw = Buffer.alloc((width * 3 + 1) * height);
  for (let y = 0; y < height; y++) {
    const o = y * (width * 3 + 1);
    for (let x = 0; x < width; x++) {
      const v = px[y * width + x];
      raw[o + 1 + x * 3] = (v >> 16) & 255;
      raw[o + 2 + x * 3] = (v >> 8) & 255;
      raw[o + 3 + x * 3] = v & 255;
    }
  }
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const b of buf) c = crcTable[(c ^ b) & 255] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type), data]);
    const sum = Buffer.alloc(4);
    sum.writeUInt32BE(crc(body));
    return Buffer.concat([len, body, sum]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8;
  ihdr[9] = 2;
  writeFileSync(
    file,
    Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk("IHDR", ihdr), chunk("IDAT", deflateSync(raw)), chunk("IEND", Buffer.alloc(0))]),
  );
}

/**
 * Watches the display from `t0` on: answers when the screen has stayed the same for `stable`
 * seconds and differs from `empty` (when given) by rows; `painted` is the seconds from t0 to the
 * first frame of that still run. With `empty`, `rows` is the seconds to the first frame that is
 * nearer that still screen than the empty list was (it has more than half of the change from the
 * empty list to the final list): with 1,000 seeding torrents the rows are drawn at once and then
 * change while their checks run. A blank window or the loading list are not nearer.
 */
export async function watchPaint(display, t0, { stable, empty, timeout, alive }) {
  let run = null; // { frame, since }
  let last = null;
  const changes = []; // { frame, at }: each frame that differs from the one before, the first 64
  // Xvfb's screen is black until a window is drawn; with torrents, the list must differ from the
  // same client's empty one.
  const showsRows = (frame) =>
    differing(blankLike(frame), frame) >= ROWS_DIFFER && (!empty || differing(empty, frame) >= ROWS_DIFFER);
  const firstRows = (final) => {
    if (!empty) return null;
    const whole = differing(empty, final);
    const near = changes.find(({ frame }) => differing(frame, final) * 2 < whole);
    return near ? near.at : null;
  };
  for (;;) {
    const taken = Date.now();
    let frame = null;
    try {
      frame = await screenshot(display);
    } catch {
      // no screen yet
    }
    if (frame) {
      last = frame;
      if (!run || differing(run.frame, frame) >= SAME_SCREEN) {
        run = { frame, since: taken };
        if (changes.length < 64) changes.push({ frame, at: (taken - t0) / 1000 });
      }
      if (showsRows(run.frame) && Date.now() - run.since >= stable * 1000) {
        return { painted: (run.since - t0) / 1000, rows: firstRows(run.frame), frame: run.frame };
      }
    }
    if (!alive()) throw new Error("the program ended while starting");
    if (Date.now() - t0 > timeout * 1000) return { painted: null, rows: null, frame: last };
    await sleep(Math.max(0, 250 - (Date.now() - taken)));
  }
}

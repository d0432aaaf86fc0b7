import { describe, expect, it } from "vitest";
import fc from "fast-check";
import { classNames, formatDate, formatEta, formatSize, formatSpeed, statusLabel, statusLabels } from "../src/format";

// Reference rounding: the exact binary value of a double, rounded half away from zero to `d`
// decimals with integer arithmetic, independent of toFixed.
function exactFixed(x: number, d: number): string {
  const negative = x < 0;
  const view = new DataView(new ArrayBuffer(8));
  view.setFloat64(0, Math.abs(x));
  const bits = view.getBigUint64(0);
  const exp = Number((bits >> 52n) & 0x7ffn);
  let mant = bits & ((1n << 52n) - 1n);
  let e2: number;
  if (exp === 0) e2 = -1074;
  else {
    mant |= 1n << 52n;
    e2 = exp - 1075;
  }
  // value = mant * 2^e2; scaled = value * 10^d, as a fraction num/den
  let num = mant * 10n ** BigInt(d);
  let den = 1n;
  if (e2 >= 0) num <<= BigInt(e2);
  else den <<= BigInt(-e2);
  let q = num / den;
  if ((num % den) * 2n >= den) q += 1n;
  let text = q.toString().padStart(d + 1, "0");
  if (d > 0) text = `${text.slice(0, -d)}.${text.slice(-d)}`;
  return (negative && q !== 0n ? "-" : "") + text;
}

describe("formatSize", () => {
  it.each([
    [null, "?"],
    [undefined, "?"],
    [0, "0 B"],
    [512, "512 B"],
    [1023, "1023 B"],
    [1024, "1.0 KiB"],
    [1280, "1.3 KiB"],
    [1536, "1.5 KiB"],
    [102400, "100 KiB"],
    [1048575, "1024 KiB"],
    [1073741824, "1.0 GiB"],
    [2 ** 40, "1.0 TiB"],
    [2 ** 50, "1024 TiB"],
    [2 ** 51, "2048 TiB"],
  ])("%s gives %s", (value, text) => {
    expect(formatSize(value)).toBe(text);
  });

  it("rounds like the exact reference and never throws", () => {
    fc.assert(
      fc.property(fc.double({ min: 1024, max: 2 ** 60, noNaN: true }), (bytes) => {
        let n = bytes;
        let unit = 0;
        while (n >= 1024 && unit < 4) {
          n /= 1024;
          unit++;
        }
        const expected = `${exactFixed(n, n >= 100 ? 0 : 1)} ${["B", "KiB", "MiB", "GiB", "TiB"][unit]}`;
        expect(formatSize(bytes)).toBe(expected);
      }),
    );
    fc.assert(fc.property(fc.anything(), (v) => void formatSize(v as number)));
  });
});

describe("formatSpeed", () => {
  it.each([
    [null, "0 B/s"],
    [0, "0 B/s"],
    [0.4, "0 B/s"],
    [1, "1 B/s"],
    [1.5, "2 B/s"],
    [1023.6, "1.0 KiB/s"],
    [1536, "1.5 KiB/s"],
    [-5, "0 B/s"],
  ])("%s gives %s", (value, text) => {
    expect(formatSpeed(value)).toBe(text);
  });
  it("never throws", () => {
    fc.assert(fc.property(fc.oneof(fc.double(), fc.constant(null)), (v) => {
      expect(formatSpeed(v)).toMatch(/\/s$/);
    }));
  });
});

describe("formatEta", () => {
  it.each([
    [null, "∞"],
    [undefined, "∞"],
    [8_639_999, "99d 23h"],
    [8_640_000, "∞"],
    [86_400, "1d 0h"],
    [3 * 86_400 + 4 * 3600 + 59, "3d 4h"],
    [3_600, "1h 0m"],
    [2 * 3600 + 5 * 60 + 30, "2h 5m"],
    [61, "1m 1s"],
    [60, "1m 0s"],
    [59, "59s"],
    [0, "0s"],
    [12.9, "12s"],
  ])("%s gives %s", (value, text) => {
    expect(formatEta(value)).toBe(text);
  });
  it("never throws", () => {
    fc.assert(fc.property(fc.oneof(fc.double(), fc.constant(null)), (v) => void formatEta(v)));
  });
});

describe("formatDate", () => {
  // The suite runs with TZ=UTC; a zone of its own shows that the time is the local one.
  it.each<[string, number | null, string | undefined, string]>([
    ["0", 0, undefined, "-"],
    ["absent", null, undefined, "-"],
    ["beyond what a date holds", 1e20, undefined, "-"],
    ["afternoon", 1_700_000_000, undefined, "2023-11-14 22:13"],
    ["single digits padded", 1_704_164_645, undefined, "2024-01-02 03:04"],
    ["local time, not UTC", 1_704_164_645, "Asia/Kolkata", "2024-01-02 08:34"],
    ["the day before the UTC date", 1_704_164_645, "America/New_York", "2024-01-01 22:04"],
  ])("%s", (_, value, zone, text) => {
    const saved = process.env.TZ;
    if (zone) process.env.TZ = zone;
    try {
      expect(formatDate(value)).toBe(text);
    } finally {
      process.env.TZ = saved;
    }
  });
  it("never throws", () => {
    fc.assert(fc.property(fc.oneof(fc.double(), fc.constant(null)), (v) => void formatDate(v)));
  });
});

describe("status labels and classNames", () => {
  it("labels every status word and shows an unknown one as itself", () => {
    expect(Object.keys(statusLabels)).toHaveLength(7);
    expect(statusLabel("metadata")).toBe("Fetching info");
    expect(statusLabel("error")).toBe("Errored");
    expect(statusLabel("toString")).toBe("toString");
    expect(statusLabel(null)).toBe("");
  });
  it("joins only truthy parts", () => {
    expect(classNames("a", false, null, undefined, "", "b", 0)).toBe("a b");
    expect(classNames()).toBe("");
  });
});

import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { chainWhileVisible } from "../src/poll";

// A step whose answers the test hands out: each call waits until `settle` or `fail`.
function steps() {
  const calls: { first: boolean; settle: () => void; fail: () => void }[] = [];
  const step = (first: boolean) =>
    new Promise<void>((resolve, reject) => calls.push({ first, settle: resolve, fail: () => reject(new Error("x")) }));
  return { calls, step };
}

const flush = async () => {
  for (let i = 0; i < 5; i++) await Promise.resolve();
};

function setHidden(on: boolean) {
  Object.defineProperty(document, "hidden", { configurable: true, get: () => on });
  document.dispatchEvent(new Event("visibilitychange"));
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setInterval", "clearInterval", "Date"] });
});

afterEach(() => {
  vi.useRealTimers();
  delete (document as { hidden?: boolean }).hidden;
});

describe("chainWhileVisible", () => {
  it("one step at a time: a held answer is followed at once, a quick one (or a failure) a period after it began", async () => {
    const { calls, step } = steps();
    const stop = chainWhileVisible(step, 1000);
    expect(calls.map((c) => c.first)).toEqual([true]);
    // The first may be answered at once: the next follows at once.
    calls[0].settle();
    await flush();
    expect(calls.map((c) => c.first)).toEqual([true, false]);
    // Held for 3 s: the next at once.
    await vi.advanceTimersByTimeAsync(3000);
    expect(calls).toHaveLength(2);
    calls[1].settle();
    await flush();
    expect(calls).toHaveLength(3);
    // Failed after 200 ms: the next at 1000 ms from the start of the failed one, not before.
    await vi.advanceTimersByTimeAsync(200);
    calls[2].fail();
    await flush();
    await vi.advanceTimersByTimeAsync(799);
    expect(calls).toHaveLength(3);
    await vi.advanceTimersByTimeAsync(1);
    expect(calls).toHaveLength(4);
    stop();
    calls[3].settle();
    await flush();
    await vi.advanceTimersByTimeAsync(5000);
    expect(calls).toHaveLength(4);
  });

  it("hidden: no step begins (one under way ends), shown: a first step, unless one is still under way", async () => {
    const { calls, step } = steps();
    const stop = chainWhileVisible(step, 1000);
    calls[0].settle();
    await flush();
    setHidden(true);
    calls[1].settle();
    await flush();
    await vi.advanceTimersByTimeAsync(5000);
    expect(calls).toHaveLength(2);
    setHidden(false);
    expect(calls.map((c) => c.first)).toEqual([true, false, true]);
    // Hidden and shown again while a step is under way: it goes on, no second one.
    setHidden(true);
    setHidden(false);
    expect(calls).toHaveLength(3);
    // Then the next is a first step too, as it would have been at the showing.
    calls[2].settle();
    await flush();
    expect(calls.map((c) => c.first)).toEqual([true, false, true, true]);
    // Hidden while waiting out a quick answer: the wait is dropped.
    calls[3].settle();
    await flush();
    calls[4].settle();
    await flush();
    setHidden(true);
    await vi.advanceTimersByTimeAsync(5000);
    expect(calls).toHaveLength(5);
    stop();
  });
});

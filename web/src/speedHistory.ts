// The speed samples of the state poll, kept outside React state: only a chart on screen should draw
// them. The poll adds; a shown chart subscribes (an unmounted tab does not), so at rest a sample
// renders nothing.
//
// The history holds one sample a step (a second). The poll's answers come only when the state
// changes, so the seconds in between, when the speeds stayed as they were, are filled with the
// last sample: when the next one comes, or while a chart is shown, once a step (carry).
import { useEffect, useSyncExternalStore } from "react";
import type { SpeedSample } from "./types";

export interface SpeedHistory {
  /** The samples, oldest first; a new array after every change. */
  samples(): readonly SpeedSample[];
  /** Adds a sample taken at `sample.t`, after the last one repeated for each step in between. */
  add(sample: SpeedSample): void;
  /** Repeats the last sample for each whole step from it up to `now`. */
  carry(now: number): void;
  subscribe(listener: () => void): () => void;
}

/** A history of at most `limit` samples, one each `step` ms; the oldest go first. */
export function speedHistory(limit: number, step = 1000): SpeedHistory {
  let samples: readonly SpeedSample[] = [];
  const listeners = new Set<() => void>();
  // The last sample again at each whole step after it, up to `until`; at most a full history.
  const repeats = (until: number): SpeedSample[] => {
    const last = samples[samples.length - 1];
    if (!last) return [];
    const steps = Math.min(limit, Math.floor((until - last.t) / step));
    const start = last.t + (Math.floor((until - last.t) / step) - steps) * step;
    return Array.from({ length: Math.max(0, steps) }, (_, i) => ({ ...last, t: start + (i + 1) * step }));
  };
  const append = (more: SpeedSample[]) => {
    if (more.length === 0) return;
    const all = [...samples, ...more];
    samples = all.length > limit ? all.slice(all.length - limit) : all;
    for (const listener of Array.from(listeners)) listener();
  };
  return {
    samples: () => samples,
    add(sample) {
      // A sample less than a step after the last is no gap: no repeat before it.
      append([...repeats(sample.t - step), sample]);
    },
    carry(now) {
      append(repeats(now));
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => void listeners.delete(listener);
    },
  };
}

/** The samples, drawn again with every change while the caller is mounted, which carries them on. */
export function useSpeedSamples(history: SpeedHistory, step = 1000): readonly SpeedSample[] {
  useEffect(() => {
    const timer = setInterval(() => history.carry(Date.now()), step);
    return () => clearInterval(timer);
  }, [history, step]);
  return useSyncExternalStore(history.subscribe, history.samples);
}

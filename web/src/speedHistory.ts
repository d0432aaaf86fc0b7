// The speed samples of the state poll, kept outside React state: a sample comes with every answer,
// changed or not, and only a chart on screen should draw it. The poll adds; a shown chart
// subscribes (an unmounted tab does not), so at rest a sample renders nothing.
import { useSyncExternalStore } from "react";
import type { SpeedSample } from "./types";

export interface SpeedHistory {
  /** The samples, oldest first; a new array after every add. */
  samples(): readonly SpeedSample[];
  add(sample: SpeedSample): void;
  subscribe(listener: () => void): () => void;
}

/** A history of at most `limit` samples; the oldest go first. */
export function speedHistory(limit: number): SpeedHistory {
  let samples: readonly SpeedSample[] = [];
  const listeners = new Set<() => void>();
  return {
    samples: () => samples,
    add(sample) {
      samples = samples.length >= limit ? [...samples.slice(samples.length - limit + 1), sample] : [...samples, sample];
      for (const listener of Array.from(listeners)) listener();
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => void listeners.delete(listener);
    },
  };
}

/** The samples, drawn again with every add while the caller is mounted. */
export function useSpeedSamples(history: SpeedHistory): readonly SpeedSample[] {
  return useSyncExternalStore(history.subscribe, history.samples);
}

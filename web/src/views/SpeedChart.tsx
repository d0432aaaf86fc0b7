import { formatSpeed, num } from "../format";
import type { SpeedSample } from "../types";

export const CHART_WIDTH = 800;
export const CHART_HEIGHT = 180;
const MIN_PEAK = 1024;

const rate = (v: unknown) => Math.max(0, num(v));

/** The scale's top: the largest rate of the history, at least 1 KiB/s. */
export function chartPeak(history: readonly SpeedSample[]): number {
  let peak = MIN_PEAK;
  for (const s of history) peak = Math.max(peak, rate(s.dl), rate(s.ul));
  return peak;
}

/** One line through the given rates, oldest at the left, "M x,y L x,y ..." with one decimal. */
export function chartPath(values: readonly number[], peak: number): string {
  const span = Math.max(1, values.length - 1);
  const parts: string[] = [];
  values.forEach((v, i) => {
    const x = (i / span) * CHART_WIDTH;
    const y = CHART_HEIGHT - (rate(v) / peak) * (CHART_HEIGHT - 10);
    parts.push(`${i === 0 ? "M" : "L"}${x.toFixed(1)},${y.toFixed(1)}`);
  });
  return parts.join(" ");
}

const GRID = [45, 90, 135];

export function SpeedChart({ history }: { history: readonly SpeedSample[] }) {
  const peak = chartPeak(history);
  const newest = history.length ? history[history.length - 1] : null;
  const lines = history.length >= 2;
  return (
    <div className="speed">
      <div className="speed-legend tabular">
        <span className="speed-item">
          <span className="speed-swatch swatch-down" aria-hidden="true" />
          <span> Download {newest ? formatSpeed(rate(newest.dl)) : ""}</span>
        </span>
        <span className="speed-item">
          <span className="speed-swatch swatch-up" aria-hidden="true" />
          <span> Upload {newest ? formatSpeed(rate(newest.ul)) : ""}</span>
        </span>
        <span className="speed-peak">
          peak {formatSpeed(peak)} · last {history.length} s
        </span>
      </div>
      <svg
        className="speed-chart"
        role="img"
        aria-label="Transfer speed chart"
        viewBox={`0 0 ${CHART_WIDTH} ${CHART_HEIGHT}`}
        preserveAspectRatio="none"
      >
        {GRID.map((y) => (
          <line key={y} className="speed-grid" x1={0} x2={CHART_WIDTH} y1={y} y2={y} vectorEffect="non-scaling-stroke" />
        ))}
        {lines && (
          <>
            <path className="speed-line line-down" d={chartPath(history.map((s) => s.dl), peak)} vectorEffect="non-scaling-stroke" />
            <path className="speed-line line-up" d={chartPath(history.map((s) => s.ul), peak)} vectorEffect="non-scaling-stroke" />
          </>
        )}
      </svg>
      {!lines && <div className="speed-note">Collecting samples...</div>}
    </div>
  );
}

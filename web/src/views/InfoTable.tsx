import { memo } from "react";

export type Cell = string | number;

export interface InfoTableProps {
  head: string[];
  /** One CSS grid width per column: "70px", or "minmax(0, 1fr)" for a share of the free width. */
  cols: string[];
  rows: Cell[][];
}

/** A plain table: a head that stays while the rows scroll, one line per cell, no actions. */
export const InfoTable = memo(function InfoTable({ head, cols, rows }: InfoTableProps) {
  const template = cols.join(" ");
  return (
    <div className="info-table" role="table" style={{ gridTemplateColumns: template }}>
      <div className="it-row it-head" role="row">
        {head.map((title) => (
          <div key={title} className="it-cell" role="columnheader">
            {title}
          </div>
        ))}
      </div>
      {rows.map((row, r) => (
        <div key={r} className="it-row" role="row">
          {row.map((value, c) => {
            const text = String(value);
            return (
              <div key={c} className="it-cell selectable tabular" role="cell" title={text}>
                {text}
              </div>
            );
          })}
        </div>
      ))}
    </div>
  );
});

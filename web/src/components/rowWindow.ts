// Long lists of equal-height rows draw only the rows in view (and a few either side): the rest
// would cost layout, paint and memory for nothing. The scroller holds a spacer of the full height,
// so its scroll bar, wheel and page keys behave as with every row present.
import { useCallback, useLayoutEffect, useRef, useState } from "react";

const OVERSCAN = 12;
// Rows drawn while the height of the view is not known yet (first paint, or no layout at all).
const FALLBACK_ROWS = 60;

export interface RowWindow<E extends HTMLElement> {
  /** The scrolling element. */
  scroller: React.RefObject<E | null>;
  onScroll: () => void;
  /** The first drawn row and one past the last. */
  first: number;
  last: number;
  /** Scrolls the least that shows row `index` whole below a sticky header `headerHeight` high. */
  reveal: (index: number, headerHeight: number) => void;
}

export function useRowWindow<E extends HTMLElement>(count: number, rowHeight: number): RowWindow<E> {
  const scroller = useRef<E>(null);
  const [view, setView] = useState({ top: 0, height: 0 });
  const measure = useCallback(() => {
    const el = scroller.current;
    if (!el) return;
    const top = el.scrollTop;
    const height = el.clientHeight;
    setView((v) => (v.top === top && v.height === height ? v : { top, height }));
  }, []);
  useLayoutEffect(() => {
    const el = scroller.current;
    if (!el) return;
    measure();
    if (typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(measure);
    observer.observe(el);
    return () => observer.disconnect();
  }, [measure]);

  const reveal = useCallback(
    (index: number, headerHeight: number) => {
      const el = scroller.current;
      if (!el || index < 0) return;
      const top = index * rowHeight;
      const room = el.clientHeight - headerHeight;
      if (top < el.scrollTop) el.scrollTop = top;
      else if (room > 0 && top + rowHeight > el.scrollTop + room) el.scrollTop = top + rowHeight - room;
      measure();
    },
    [rowHeight, measure],
  );

  const visible = view.height > 0 ? Math.ceil(view.height / rowHeight) : FALLBACK_ROWS;
  const at = Math.floor(view.top / rowHeight);
  const first = Math.min(count, Math.max(0, at - OVERSCAN));
  const last = Math.min(count, at + visible + OVERSCAN);
  return { scroller, onScroll: measure, first, last, reveal };
}

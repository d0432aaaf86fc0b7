// A poll that rests while nobody can see the page: a window hidden to the tray or minimised
// reports the document hidden, and its figures would only be drawn for no one.

/**
 * Calls `tick` at once and every `ms` while the document is visible; stops while it is hidden
 * and calls at once when it is shown again. Answers the operation that ends the poll.
 */
export function pollWhileVisible(tick: () => void, ms: number): () => void {
  let timer: ReturnType<typeof setInterval> | null = null;
  const start = () => {
    if (timer !== null) return;
    tick();
    timer = setInterval(tick, ms);
  };
  const stop = () => {
    if (timer === null) return;
    clearInterval(timer);
    timer = null;
  };
  const onChange = () => (document.hidden ? stop() : start());
  document.addEventListener("visibilitychange", onChange);
  onChange();
  return () => {
    document.removeEventListener("visibilitychange", onChange);
    stop();
  };
}

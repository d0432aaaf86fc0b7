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

/**
 * A chain of requests while the document is visible: `step` runs at once and again as soon as its
 * promise settles, so a request that the other side holds until something changes paces the chain
 * (one request under way, no timer). A step that settles less than `ms` after it began (a failure,
 * an answer that was not held) is followed by the next only `ms` after it began. `first` is true
 * for the first step after the start and after the document was hidden: that one should not be
 * held. While hidden no step begins; one under way runs to its end. Answers the operation that ends
 * the chain.
 */
export function chainWhileVisible(step: (first: boolean) => Promise<unknown>, ms: number): () => void {
  let ended = false;
  let running = false;
  let first = true;
  let timer: ReturnType<typeof setInterval> | null = null;
  const wait = (rest: number) => {
    // One call, as an interval stopped at its first: the page paces with intervals alone, which
    // its tests drive.
    timer = setInterval(() => {
      clearTimer();
      begin();
    }, rest);
  };
  const clearTimer = () => {
    if (timer === null) return;
    clearInterval(timer);
    timer = null;
  };
  const begin = () => {
    if (ended || running || timer !== null || document.hidden) return;
    running = true;
    const unheld = first;
    first = false;
    const started = Date.now();
    step(unheld)
      .catch(() => {})
      .then(() => {
        running = false;
        const rest = unheld ? 0 : ms - (Date.now() - started);
        if (rest > 0) wait(rest);
        else begin();
      });
  };
  const onChange = () => {
    if (!document.hidden) return begin();
    first = true;
    clearTimer();
  };
  document.addEventListener("visibilitychange", onChange);
  onChange();
  return () => {
    ended = true;
    document.removeEventListener("visibilitychange", onChange);
    clearTimer();
  };
}

// The first state is asked for as the page's script starts (see main.tsx): the bridge connects and
// the program answers while the page's modules are evaluated and React draws the loading list, and
// the store takes the answer when it starts, instead of asking only then.
import { invokeTextInOneMessage } from "./bridge";

let asked: Promise<string> | null = null;

/**
 * Sends get_state (no revision, not held), unless an answer asked for before waits to be taken.
 * Through the channel: its one message is taken as soon as the first render has ended, where the
 * call URL's answer would be read in pieces after it and after the frame of the loading list.
 */
export function askFirstState() {
  if (asked) return;
  asked = invokeTextInOneMessage("get_state");
  // A failure is for the taker to report; one that nobody takes is no unhandled rejection.
  asked.catch(() => {});
}

/** The answer asked for by `askFirstState`, for one taker only; null when none waits. */
export function takeFirstState(): Promise<string> | null {
  const taken = asked;
  asked = null;
  return taken;
}

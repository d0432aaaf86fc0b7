// Shared waits of the dialog suites.
import { act } from "@testing-library/react";
import userEvent from "@testing-library/user-event";

/** Lets pending replies, and the renders they cause, run. */
export async function flush() {
  await act(async () => {
    for (let i = 0; i < 6; i++) await Promise.resolve();
  });
}

/** A user without delays between its steps. */
export const user = () => userEvent.setup({ delay: null });

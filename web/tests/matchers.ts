// The few DOM matchers the suites use.
import { expect } from "vitest";

type R = { pass: boolean; message: () => string };
const el = (x: unknown) => x as HTMLElement;

function describedBy(node: HTMLElement): string {
  const ids = (node.getAttribute("aria-describedby") ?? "").split(/\s+/).filter(Boolean);
  return ids.map((id) => document.getElementById(id)?.textContent ?? "").join(" ").trim();
}

expect.extend({
  toBeInTheDocument(received): R {
    const pass = received instanceof Node && received.ownerDocument!.contains(received);
    return { pass, message: () => `expected element ${pass ? "not " : ""}to be in the document` };
  },
  toHaveAttribute(received, name: string, value?: string): R {
    const actual = el(received).getAttribute(name);
    const pass = value === undefined ? actual !== null : actual === value;
    return { pass, message: () => `expected attribute ${name}${value === undefined ? "" : `=${value}`}, got ${actual}` };
  },
  toHaveFocus(received): R {
    const pass = received === document.activeElement;
    return { pass, message: () => `expected focus, but it is on ${document.activeElement?.outerHTML.slice(0, 80)}` };
  },
  toHaveAccessibleDescription(received, text: string): R {
    const actual = describedBy(el(received));
    return { pass: actual === text, message: () => `expected description "${text}", got "${actual}"` };
  },
  toHaveTextContent(received, text: string | RegExp): R {
    const actual = el(received).textContent ?? "";
    const pass = typeof text === "string" ? actual.includes(text) : text.test(actual);
    return { pass, message: () => `expected text ${String(text)}, got "${actual}"` };
  },
  toBeDisabled(received): R {
    const pass = (received as HTMLButtonElement).disabled === true;
    return { pass, message: () => `expected element ${pass ? "not " : ""}to be disabled` };
  },
  toHaveClass(received, ...names: string[]): R {
    const list = el(received).classList;
    const pass = names.every((n) => list.contains(n));
    return { pass, message: () => `expected classes ${names.join(" ")}, got "${el(received).className}"` };
  },
});

interface DomMatchers<R = unknown> {
  toBeInTheDocument(): R;
  toHaveAttribute(name: string, value?: string): R;
  toHaveFocus(): R;
  toHaveAccessibleDescription(text: string): R;
  toHaveTextContent(text: string | RegExp): R;
  toBeDisabled(): R;
  toHaveClass(...names: string[]): R;
}

declare module "vitest" {
  // eslint-disable-next-line @typescript-eslint/no-empty-object-type
  interface Matchers<T = any> extends DomMatchers<T> {}
}

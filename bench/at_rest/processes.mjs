// Child processes of the at-rest bench: every one started through run() is remembered in
// `children`, so that an interrupted or failed run leaves none behind.
import { spawn } from "node:child_process";

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const children = new Set();

export function run(cmd, args, opts = {}) {
  const child = spawn(cmd, args, { stdio: ["ignore", "pipe", "pipe"], ...opts });
  children.add(child);
  child.once("exit", () => children.delete(child));
  child.log = [];
  child.stdout?.on("data", (d) => child.log.push(d.toString()));
  child.stderr?.on("data", (d) => child.log.push(d.toString()));
  return child;
}

export function firstLine(child, what, timeout = 30000) {
  return new Promise((resolve, reject) => {
    let text = "";
    const timer = setTimeout(() => reject(new Error(`${what}: no answer`)), timeout);
    child.stdout.on("data", (d) => {
      text += d.toString();
      const end = text.indexOf("\n");
      if (end >= 0) {
        clearTimeout(timer);
        resolve(text.slice(0, end).trim());
      }
    });
    child.once("exit", (code) => reject(new Error(`${what} exited with ${code}: ${child.log.join("")}`)));
  });
}

export function exited(child, ms) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve(true);
  return Promise.race([new Promise((r) => child.once("exit", () => r(true))), sleep(ms).then(() => false)]);
}

/** Kills whatever the bench started and has not ended yet. */
export function killAll() {
  for (const child of children) child.kill("SIGKILL");
}

/// <reference types="vitest/config" />
import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";
import type { Plugin } from "vite";

// The window's engine is Chromium 102. The page ships as one script and one stylesheet
// (assets/index-[hash].js and .css) that the desktop program embeds from dist/. A `--mode mock`
// build swaps the window's bridge for an in-memory core (dev/: the mock, the layout harness and their
// entry, which takes the place of src/main.tsx) and goes to dist-mock/ instead, so it can never be
// embedded by accident.
const PAGE_CSP = [
  "default-src 'self'",
  "script-src 'self'",
  "style-src 'self' 'unsafe-inline'",
  "img-src 'self' data:",
  "font-src 'self' data:",
  "connect-src 'self'",
  "object-src 'none'",
  "base-uri 'none'",
  "form-action 'none'",
].join("; ");

const mockEntry: Plugin = {
  name: "quillfern-mock-entry",
  transformIndexHtml: {
    order: "pre",
    handler(html) {
      const entry = 'src="/src/main.tsx"';
      if (!html.includes(entry)) throw new Error(`index.html has no ${entry} for the mock build to replace`);
      return html.replace(entry, 'src="/dev/main.tsx"');
    },
  },
};

export default defineConfig(({ mode }) => ({
  plugins: mode === "mock" ? [react(), mockEntry] : [react()],
  build: {
    target: "chrome102",
    cssTarget: "chrome102",
    outDir: mode === "mock" ? "dist-mock" : "dist",
    emptyOutDir: true,
    assetsDir: "assets",
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    rolldownOptions: {
      output: {
        entryFileNames: "assets/index-[hash].js",
        chunkFileNames: "assets/index-[hash].js",
        assetFileNames: "assets/index-[hash][extname]",
        codeSplitting: false,
      },
    },
  },
  server: { host: "127.0.0.1", port: 5173, strictPort: true },
  // The preview serves with the window's content security policy, so the browser tests see what
  // the window would block.
  preview: { host: "127.0.0.1", port: 4173, headers: { "Content-Security-Policy": PAGE_CSP } },
  test: {
    environment: "jsdom",
    setupFiles: ["./tests/setup.ts"],
    include: ["tests/**/*.test.{ts,tsx}"],
    env: { TZ: "UTC" },
    // The machine may be busy with other builds: slow is not wrong.
    testTimeout: 60_000,
    hookTimeout: 60_000,
    // A worker that takes over a minute to start fails the run, and on a busy machine a start can
    // take that long: two workers, each started once and reused for every file it runs (every test
    // cleans up after itself in tests/setup.ts). CTest runs other suites beside this one.
    maxWorkers: 2,
    isolate: false,
  },
}));

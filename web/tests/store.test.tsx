import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, render } from "@testing-library/react";
import { api } from "../src/api";
import { resetBridgeForTests } from "../src/bridge";
import { askFirstState, takeFirstState } from "../src/firstState";
import { createMock, mockTorrent, type MockControl } from "../dev/mock";
import { createPageStore, derived, PageStoreProvider, selectTorrents, useSnapshot, type PageStore } from "../src/store";
import type { StateSummary, TorrentSummary } from "../src/types";
import { flush } from "./settle";


let mock: MockControl;

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setInterval", "clearInterval", "Date"] });
  resetBridgeForTests();
  const created = createMock(false);
  mock = created.control;
  window.__qfBridgeObject = created.object;
});

afterEach(() => {
  vi.useRealTimers();
  delete window.__qfBridgeObject;
});

async function tick(ms = 1000) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

// Views that count their renders, each with its own selection.
function probes(store: PageStore, selectors: Record<string, (state: StateSummary | null) => unknown>) {
  const renders: Record<string, number> = Object.fromEntries(Object.keys(selectors).map((name) => [name, 0]));
  function Probe({ name }: { name: string }) {
    useSnapshot(selectors[name]);
    renders[name] += 1;
    return null;
  }
  render(
    <PageStoreProvider value={store}>
      {Object.keys(selectors).map((name) => (
        <Probe key={name} name={name} />
      ))}
    </PageStoreProvider>,
  );
  return renders;
}

describe("the page store", () => {
  it("a view draws again only when what it selects changes; an unchanged answer draws none", async () => {
    mock.core.state.torrents = [mockTorrent({ id: 1 })];
    const store = createPageStore();
    const renders = probes(store, {
      count: (state) => selectTorrents(state).length,
      alt: (state) => state?.alt_enabled === true,
      port: (state) => state?.listen_port,
    });
    const stop = store.start();
    await flush();
    const afterFirst = { ...renders };
    expect(afterFirst.count).toBeGreaterThan(1);
    // The held request answers after its last look: the same state.
    await tick(30000);
    expect(renders).toEqual(afterFirst);
    mock.core.state.torrents = [mockTorrent({ id: 1 }), mockTorrent({ id: 2 })];
    await tick();
    await flush();
    expect(renders).toEqual({ ...afterFirst, count: afterFirst.count + 1 });
    stop();
  });

  it("after its stop, a late answer and a command's failure change and show nothing", async () => {
    // The store's own error display: the test files share one module cache, so a module mock of the
    // toasts may not be the one that an earlier file's store was built with.
    const showError = vi.fn();
    const store = createPageStore(showError);
    mock.hold("get_state");
    const stop = store.start();
    await flush();
    stop();
    mock.core.state.torrents = [mockTorrent({ id: 1 })];
    await act(async () => mock.release("get_state"));
    await flush();
    expect(store.snapshot()).toBeNull();
    expect(store.running()).toBe(false);
    mock.failNext("pause", "gone");
    expect(await store.run(() => api.pause([1]))).toBe(false);
    expect(showError).not.toHaveBeenCalled();
    // While running, the same failure shows.
    const stopAgain = store.start();
    mock.failNext("pause", "gone");
    expect(await store.run(() => api.pause([1]))).toBe(false);
    expect(showError).toHaveBeenCalledWith("gone");
    stopAgain();
  });

  describe("the first state, asked for as the page's script starts", () => {
    afterEach(() => void takeFirstState());

    it.each([
      ["answered before the store starts", false],
      ["answered after the store started", true],
    ])("%s: the store shows that answer and asks for no other unheld one", async (_, held) => {
      mock.core.state.torrents = [mockTorrent({ id: 1 }), mockTorrent({ id: 2 })];
      if (held) mock.hold("get_state");
      askFirstState();
      await flush();
      const store = createPageStore();
      const stop = store.start();
      await flush();
      if (held) {
        expect(store.snapshot()).toBeNull();
        await act(async () => mock.release("get_state"));
        await flush();
      }
      expect(store.snapshot()?.torrents.map((t) => t.id)).toEqual([1, 2]);
      // Then the held request that names the answer's revision, as after the store's own first.
      expect(mock.callsOf("get_state")).toEqual([{}, { since: store.snapshot()?.revision, wait: true }]);
      stop();
      // Taken once: a later store asks for itself.
      const later = createPageStore();
      const stopLater = later.start();
      await flush();
      expect(mock.callsOf("get_state").filter((args) => args.wait !== true)).toEqual([{}, {}]);
      expect(later.snapshot()?.torrents).toHaveLength(2);
      stopLater();
    });

    it("a failure is reported as the store's own first request's, and the polling goes on", async () => {
      const logged = vi.spyOn(console, "error").mockImplementation(() => {});
      mock.failNext("get_state", "not restored");
      askFirstState();
      const store = createPageStore();
      const stop = store.start();
      await flush();
      expect(logged).toHaveBeenCalledWith("get_state failed:", "not restored");
      expect(mock.callsOf("get_state")).toHaveLength(2);
      stop();
      logged.mockRestore();
    });
  });

  it("a derived selection is computed once per torrent list, however many ask", () => {
    const compute = vi.fn((torrents: TorrentSummary[]) => torrents.length);
    const select = derived(compute);
    const rows = [mockTorrent({ id: 1 })] as unknown as TorrentSummary[];
    const a = { torrents: rows } as StateSummary;
    const b = { torrents: rows, dl_speed: 5 } as StateSummary;
    expect([select(a), select(b), select(a)]).toEqual([1, 1, 1]);
    expect(compute).toHaveBeenCalledTimes(1);
    select({ torrents: [...rows] } as StateSummary);
    expect(compute).toHaveBeenCalledTimes(2);
  });
});

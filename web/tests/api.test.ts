import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { api, errorText } from "../src/api";
import {
  invoke,
  invokeText,
  invokeTextInOneMessage,
  listen,
  onDragDrop,
  openDialog,
  resetBridgeForTests,
  type BridgeObject,
} from "../src/bridge";

// A bridge object that records every call and answers each with the command name.
function spyBridge() {
  const seen: { name: string; args: unknown }[] = [];
  let reply: (id: number, ok: boolean, json: string) => void = () => {};
  let event: (name: string, json: string) => void = () => {};
  let ready = 0;
  const object: BridgeObject = {
    call(id, name, argsJson) {
      seen.push({ name, args: JSON.parse(argsJson) });
      queueMicrotask(() => reply(id, name !== "fail", JSON.stringify(name === "fail" ? "it broke" : name)));
    },
    openDialog(id, optionsJson) {
      seen.push({ name: "openDialog", args: JSON.parse(optionsJson) });
      queueMicrotask(() => reply(id, true, JSON.stringify(["/a.torrent"])));
    },
    ready: () => void ready++,
    reply: { connect: (h) => void (reply = h) },
    event: { connect: (h) => void (event = h) },
  };
  return { object, seen, emit: (n: string, j: string) => event(n, j), replyNow: (id: number, ok: boolean, j: string) => reply(id, ok, j), ready: () => ready };
}

let spy: ReturnType<typeof spyBridge>;
beforeEach(() => {
  resetBridgeForTests();
  spy = spyBridge();
  window.__qfBridgeObject = spy.object;
});
afterEach(() => {
  delete window.__qfBridgeObject;
});

describe("api", () => {
  it("sends every command under its name with exactly its argument keys", async () => {
    const settings = { download_dir: "/d" } as never;
    const req = { source: "s", save_path: "/p", skip_files: [1], paused: false, category: "" };
    const calls: [() => Promise<unknown>, string, unknown][] = [
      [() => api.state(), "get_state", {}],
      [() => api.details(3), "get_details", { id: 3 }],
      [() => api.inspect("magnet:?x"), "inspect_source", { source: "magnet:?x" }],
      [() => api.add(req), "add_torrent", { req }],
      [() => api.pause([1, 2]), "pause", { ids: [1, 2] }],
      [() => api.resume([2]), "resume", { ids: [2] }],
      [() => api.remove([4], true), "remove", { ids: [4], deleteFiles: true }],
      [() => api.setFileWanted(5, [0, 2], false), "set_file_wanted", { id: 5, indexes: [0, 2], wanted: false }],
      [() => api.setCategory([1], " Linux "), "set_category", { ids: [1], category: " Linux " }],
      [() => api.openLocation(9), "open_location", { id: 9 }],
      [() => api.settings(), "get_settings", {}],
      [() => api.saveSettings(settings), "save_settings", { settings }],
      [() => api.setAltSpeed(true), "set_alt_speed", { enabled: true }],
      [() => api.takePending(), "take_pending_sources", {}],
      [() => api.remoteStatus(), "remote_status", {}],
      [() => api.remotePairStart(), "remote_pair_start", {}],
      [() => api.remotePairStop(), "remote_pair_stop", {}],
      [() => api.remoteUnpair("ab"), "remote_unpair", { key: "ab" }],
    ];
    expect(new Set(calls.map((c) => c[1])).size).toBe(18);
    expect(Object.keys(api)).toHaveLength(18);
    for (const [call, name, args] of calls) {
      // get_state answers its JSON text unparsed.
      await expect(call()).resolves.toBe(name === "get_state" ? JSON.stringify(name) : name);
      expect(spy.seen.at(-1)).toEqual({ name, args });
    }
    // Commands alone do not say that the page listens.
    expect(spy.ready()).toBe(0);
  });

  it("fails with the command's error value and ignores unknown or repeated reply ids", async () => {
    await expect(invoke("fail")).rejects.toBe("it broke");
    await expect(invokeText("fail")).rejects.toBe("it broke");
    await expect(invokeText("get_details")).resolves.toBe('"get_details"');
    spy.replyNow(12345, true, "1");
    const p = invoke("get_state");
    await expect(p).resolves.toBe("get_state");
  });

  it("delivers events with their JSON payload until unsubscribed, and drags as four kinds", async () => {
    await invoke("get_state");
    expect(spy.ready()).toBe(0);
    const got: unknown[] = [];
    const undo = await listen<string[]>("open-sources", (e) => got.push(e.payload));
    // Ready once, when the first handler is in place.
    expect(spy.ready()).toBe(1);
    spy.emit("open-sources", '["magnet:?a"]');
    spy.emit("open-sources", "{not json");
    spy.emit("other", '"x"');
    undo();
    spy.emit("open-sources", '["magnet:?b"]');
    expect(got).toEqual([["magnet:?a"]]);

    const drags: unknown[] = [];
    const undoDrag = await onDragDrop((e) => drags.push(e));
    spy.emit("drag-enter", JSON.stringify({ paths: ["/a.torrent", 7], position: { x: 1, y: 2 } }));
    spy.emit("drag-over", JSON.stringify({ position: { x: 3, y: 4 } }));
    spy.emit("drag-drop", JSON.stringify({ paths: ["/a.torrent"], position: { x: 3, y: 4 } }));
    spy.emit("drag-leave", "null");
    undoDrag();
    spy.emit("drag-leave", "null");
    expect(drags).toEqual([
      { type: "enter", paths: ["/a.torrent"], position: { x: 1, y: 2 } },
      { type: "over", position: { x: 3, y: 4 } },
      { type: "drop", paths: ["/a.torrent"], position: { x: 3, y: 4 } },
      { type: "leave" },
    ]);
    expect(spy.ready()).toBe(1);
  });

  it("opens the native dialog with its options", async () => {
    const options = { multiple: true, title: "Open torrent files", filters: [{ name: "Torrent files", extensions: ["torrent"] }] };
    await expect(openDialog(options)).resolves.toEqual(["/a.torrent"]);
    expect(spy.seen.at(-1)).toEqual({ name: "openDialog", args: options });
  });

  it("fails every call when the desktop program offers no bridge", async () => {
    resetBridgeForTests();
    delete window.__qfBridgeObject;
    await expect(api.state()).rejects.toMatch(/not available/);
  });
});

// Stands in for the web engine's XMLHttpRequest: records each request and answers it as `answer` says.
function fakeEndpoint(answer: (url: string) => { type: string; body: string } | "network error") {
  const sent: { method: string; url: string }[] = [];
  class FakeXhr {
    private method = "";
    private url = "";
    private type = "";
    responseText = "";
    onload: (() => void) | null = null;
    onerror: (() => void) | null = null;
    open(method: string, url: string) {
      this.method = method;
      this.url = url;
    }
    getResponseHeader(name: string) {
      return name.toLowerCase() === "content-type" ? this.type : null;
    }
    send() {
      sent.push({ method: this.method, url: this.url });
      const a = answer(this.url);
      queueMicrotask(() => {
        if (a === "network error") return this.onerror?.();
        this.type = a.type;
        this.responseText = a.body;
        this.onload?.();
      });
    }
  }
  vi.stubGlobal("XMLHttpRequest", FakeXhr);
  return sent;
}

describe("the command endpoint", () => {
  afterEach(() => void vi.unstubAllGlobals());
  beforeEach(() => {
    spy.object.callUrl = "quillfern://app/.bridge/call/";
  });

  it("posts the name and arguments, escaped, and reads the answer by its type", async () => {
    const sent = fakeEndpoint((url) =>
      url.includes("fail")
        ? { type: "application/vnd.quillfern.error+json", body: '"torrent not found"' }
        : { type: "application/json; charset=utf-8", body: '{"torrents":[],"n":1}' },
    );
    await expect(invoke("get_state")).resolves.toEqual({ torrents: [], n: 1 });
    await expect(invoke("a/b?c#d", { x: "&= %é" })).resolves.toEqual({ torrents: [], n: 1 });
    await expect(invoke("fail", {})).rejects.toBe("torrent not found");
    await expect(invokeText("get_state")).resolves.toBe('{"torrents":[],"n":1}');
    await expect(invokeText("fail")).rejects.toBe("torrent not found");
    expect(sent).toEqual([
      { method: "POST", url: "quillfern://app/.bridge/call/get_state?%7B%7D" },
      { method: "POST", url: "quillfern://app/.bridge/call/a%2Fb%3Fc%23d?%7B%22x%22%3A%22%26%3D%20%25%C3%A9%22%7D" },
      { method: "POST", url: "quillfern://app/.bridge/call/fail?%7B%7D" },
      { method: "POST", url: "quillfern://app/.bridge/call/get_state?%7B%7D" },
      { method: "POST", url: "quillfern://app/.bridge/call/fail?%7B%7D" },
    ]);
    expect(spy.seen).toEqual([]);
  });

  it("fails a refused request and sends a request too long for a URL through the channel", async () => {
    const sent = fakeEndpoint(() => "network error");
    await expect(invoke("get_state")).rejects.toMatch(/not available/);
    const big = { text: "x".repeat(1 << 20) };
    await expect(invoke("remove", big)).resolves.toBe("remove");
    expect(sent).toHaveLength(1);
    expect(spy.seen).toEqual([{ name: "remove", args: big }]);
  });

  it("sends a request for an answer in one message through the channel, and answers its text", async () => {
    const sent = fakeEndpoint(() => ({ type: "application/json", body: "{}" }));
    await expect(invokeTextInOneMessage("get_state")).resolves.toBe('"get_state"');
    await expect(invokeTextInOneMessage("fail", { id: 1 })).rejects.toBe("it broke");
    expect(sent).toEqual([]);
    expect(spy.seen).toEqual([
      { name: "get_state", args: {} },
      { name: "fail", args: { id: 1 } },
    ]);
  });
});

describe("errorText", () => {
  const cyclic: Record<string, unknown> = { a: 1 };
  cyclic.self = cyclic;
  it.each<[string, unknown, string]>([
    ["a text unchanged", "torrent not found", "torrent not found"],
    ["an empty text", "", ""],
    ["an error's message", new Error("boom"), "boom"],
    ["a typed error's message", new TypeError("bad type"), "bad type"],
    ["a record as JSON", { code: 5, why: "x" }, '{"code":5,"why":"x"}'],
    ["an array as JSON", [1, "a"], '[1,"a"]'],
    ["null as JSON", null, "null"],
    ["a number as JSON", 42, "42"],
    ["undefined by its name", undefined, "undefined"],
    ["a cyclic record by its string form", cyclic, "[object Object]"],
    ["a BigInt by its digits", 12n, "12"],
    ["a function by its string form", Symbol("s"), "Symbol(s)"],
  ])("%s", (_, value, text) => {
    expect(errorText(value)).toBe(text);
  });
});

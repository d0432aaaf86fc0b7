// The page's only contact with the desktop program. The shell publishes one object, "quillfern",
// over Qt's web channel (qwebchannel.js is injected by the shell as a user script, since the
// content security policy would refuse to load it):
//
//   callUrl                       the command endpoint on the page's own origin: a POST to
//                                 callUrl + encodeURIComponent(name) + "?" +
//                                 encodeURIComponent(argsJson) is answered with the command's
//                                 JSON as the body, typed "application/json" on success and
//                                 anything else on failure (then the body is the error value).
//                                 A large answer comes as it is, where the channel would wrap it
//                                 into a JSON string inside its own message.
//   call(id, name, argsJson)      a command through the channel; answered by reply(id, ok, json),
//                                 where json is the command's JSON result, or its error text as a
//                                 JSON string. Used without a callUrl, for a request too long
//                                 for a URL, and for the page's first state (firstState.ts)
//   openDialog(id, optionsJson)   the native open dialog; answered through reply as well
//   ready()                       the page has connected its handlers; events may flow
//   signal reply(id, ok, json)
//   signal event(name, payloadJson)   the application's events and the window's drag
//                                 notifications "drag-enter" {paths, position}, "drag-over"
//                                 {position}, "drag-drop" {paths, position}, "drag-leave" null
//
// A `--mode mock` build puts an in-memory object with the same shape in `window.__qfBridgeObject`.

export interface BridgeSignal<A extends unknown[]> {
  connect(handler: (...args: A) => void): void;
  disconnect?(handler: (...args: A) => void): void;
}

export interface BridgeObject {
  callUrl?: string;
  call(id: number, name: string, argsJson: string): void;
  openDialog(id: number, optionsJson: string): void;
  ready(): void;
  reply: BridgeSignal<[number, boolean, string]>;
  event: BridgeSignal<[string, string]>;
}

declare global {
  interface Window {
    __qfBridgeObject?: BridgeObject;
    QWebChannel?: new (
      transport: unknown,
      init: (channel: { objects: Record<string, BridgeObject | undefined> }) => void,
    ) => unknown;
    qt?: { webChannelTransport?: unknown };
  }
}

export const BRIDGE_UNAVAILABLE = "The connection to Quillfern is not available.";

// `raw`: the caller takes a successful answer as its JSON text (see invokeText).
type Pending = { resolve: (value: unknown) => void; reject: (error: unknown) => void; raw: boolean };

let objectPromise: Promise<BridgeObject> | null = null;
// Whether ready() was sent: at the first subscription, not at the connection, which the page makes
// as its script starts (firstState.ts), long before its views subscribe.
let readySent = false;
let nextId = 1;
const pending = new Map<number, Pending>();
const listeners = new Map<string, Set<(payload: unknown) => void>>();

function parse(json: string): unknown {
  try {
    return JSON.parse(json);
  } catch {
    return json;
  }
}

function onReply(id: number, ok: boolean, json: string) {
  const waiting = pending.get(id);
  if (!waiting) return; // an answer nobody waits for (a stale or foreign id)
  pending.delete(id);
  if (ok) waiting.resolve(waiting.raw ? json : parse(json));
  else waiting.reject(parse(json));
}

function onEvent(name: string, payloadJson: string) {
  const set = listeners.get(name);
  if (!set || set.size === 0) return;
  let payload: unknown;
  try {
    payload = payloadJson === "" ? null : JSON.parse(payloadJson);
  } catch {
    console.error(`event ${name}: unreadable payload`);
    return;
  }
  for (const handler of Array.from(set)) {
    try {
      handler(payload);
    } catch (error) {
      console.error(`event ${name}:`, error);
    }
  }
}

function attach(object: BridgeObject): BridgeObject {
  object.reply.connect(onReply);
  object.event.connect(onEvent);
  return object;
}

function findObject(): Promise<BridgeObject> {
  const mock = window.__qfBridgeObject;
  if (mock) return Promise.resolve(attach(mock));
  const Channel = window.QWebChannel;
  const transport = window.qt?.webChannelTransport;
  if (!Channel || !transport) return Promise.reject(BRIDGE_UNAVAILABLE);
  return new Promise((resolve, reject) => {
    new Channel(transport, (channel) => {
      const object = channel.objects.quillfern;
      if (object) resolve(attach(object));
      else reject(BRIDGE_UNAVAILABLE);
    });
  });
}

function bridgeObject(): Promise<BridgeObject> {
  if (!objectPromise) objectPromise = findObject();
  return objectPromise;
}

function request(send: (object: BridgeObject, id: number) => void, raw = false): Promise<unknown> {
  return bridgeObject().then(
    (object) =>
      new Promise((resolve, reject) => {
        const id = nextId++;
        pending.set(id, { resolve, reject, raw });
        try {
          send(object, id);
        } catch (error) {
          pending.delete(id);
          reject(error);
        }
      }),
  );
}

const CALL_OK_TYPE = "application/json";
// The web engine refuses URLs above 2 MiB; longer requests take the channel.
const MAX_CALL_URL = 1 << 20;

function post(url: string, raw: boolean): Promise<unknown> {
  return new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    xhr.open("POST", url);
    xhr.onload = () => {
      const text = xhr.responseText;
      if ((xhr.getResponseHeader("Content-Type") ?? "").startsWith(CALL_OK_TYPE)) resolve(raw ? text : parse(text));
      else reject(parse(text));
    };
    xhr.onerror = () => reject(BRIDGE_UNAVAILABLE);
    xhr.send();
  });
}

function call(name: string, args: Record<string, unknown>, raw: boolean): Promise<unknown> {
  const argsJson = JSON.stringify(args);
  return bridgeObject().then((object) => {
    if (object.callUrl) {
      const url = `${object.callUrl}${encodeURIComponent(name)}?${encodeURIComponent(argsJson)}`;
      if (url.length <= MAX_CALL_URL) return post(url, raw);
    }
    return request((o, id) => o.call(id, name, argsJson), raw);
  });
}

/** Calls a command of the application core; answers its result or fails with its error value. */
export function invoke<T>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  return call(name, args, false) as Promise<T>;
}

/**
 * Like `invoke`, but answers the result's JSON text as it came: a poller can tell an unchanged
 * answer by comparing texts, which costs far less than parsing it. Failures are parsed as usual.
 */
export function invokeText(name: string, args: Record<string, unknown> = {}): Promise<string> {
  return call(name, args, true) as Promise<string>;
}

/**
 * Like `invokeText`, but through the channel even where there is a call URL. The answer comes as
 * one message, taken in one task, where the call URL's body comes in pieces that the page reads
 * between its other tasks: an answer that arrives while the page's script runs for long (its first
 * render) waits for that script's end either way, and then for one task rather than many.
 */
export function invokeTextInOneMessage(name: string, args: Record<string, unknown> = {}): Promise<string> {
  const argsJson = JSON.stringify(args);
  return request((object, id) => object.call(id, name, argsJson), true) as Promise<string>;
}

/** Subscribes to an application event; answers the operation that undoes the subscription. */
export function listen<T>(
  event: string,
  handler: (record: { event: string; payload: T }) => void,
): Promise<() => void> {
  return subscribe(event, (payload) => handler({ event, payload: payload as T }));
}

function subscribe(event: string, handler: (payload: unknown) => void): Promise<() => void> {
  return bridgeObject().then((object) => {
    let set = listeners.get(event);
    if (!set) listeners.set(event, (set = new Set()));
    const entry = (payload: unknown) => handler(payload);
    set.add(entry);
    // The events the program held come as messages, after the subscriptions made with this one.
    if (!readySent) {
      readySent = true;
      object.ready();
    }
    return () => {
      listeners.get(event)?.delete(entry);
    };
  });
}

export interface DragPosition {
  x: number;
  y: number;
}

export type DragDropEvent =
  | { type: "enter"; paths: string[]; position: DragPosition | null }
  | { type: "over"; position: DragPosition | null }
  | { type: "drop"; paths: string[]; position: DragPosition | null }
  | { type: "leave" };

function paths(payload: unknown): string[] {
  const list = (payload as { paths?: unknown } | null)?.paths;
  return Array.isArray(list) ? list.filter((p): p is string => typeof p === "string") : [];
}

function position(payload: unknown): DragPosition | null {
  const p = (payload as { position?: { x?: unknown; y?: unknown } } | null)?.position;
  return p && typeof p.x === "number" && typeof p.y === "number" ? { x: p.x, y: p.y } : null;
}

/** The window's file drag-and-drop notifications, through one subscription. */
export function onDragDrop(handler: (event: DragDropEvent) => void): Promise<() => void> {
  const parts = [
    subscribe("drag-enter", (p) => handler({ type: "enter", paths: paths(p), position: position(p) })),
    subscribe("drag-over", (p) => handler({ type: "over", position: position(p) })),
    subscribe("drag-drop", (p) => handler({ type: "drop", paths: paths(p), position: position(p) })),
    subscribe("drag-leave", () => handler({ type: "leave" })),
  ];
  return Promise.all(parts).then((undo) => () => undo.forEach((u) => u()));
}

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  directory?: boolean;
  multiple?: boolean;
  defaultPath?: string;
  title?: string;
  filters?: DialogFilter[];
}

/** The native open dialog: null when cancelled, one path, or a list when several may be picked. */
export function openDialog(options: OpenDialogOptions): Promise<string | string[] | null> {
  return request((object, id) => object.openDialog(id, JSON.stringify(options))) as Promise<
    string | string[] | null
  >;
}

/** For tests: forgets the connected object, pending calls and subscriptions. */
export function resetBridgeForTests() {
  objectPromise = null;
  readySent = false;
  pending.clear();
  listeners.clear();
}

import { createPlatform } from "./client";
import { callMismatch, hasType, OPERATIONS } from "./operations";
import type { InvokeArgs, LogLevel, Platform, Transport } from "./types";

/** A command of the mock core: gets the arguments and the calling window's label. */
export type MockCommand = (args: InvokeArgs, label: string) => unknown | Promise<unknown>;

export interface MockWindowRecord {
  label: string;
  width: number;
  height: number;
  minWidth: number;
  minHeight: number;
  x: number;
  y: number;
  visible: boolean;
  focused: boolean;
  resizable: boolean;
  title: string;
  scaleFactor: number;
  dragRequests: number;
}

export interface MockHost {
  /** The page API of one window, as that window's page would see it. */
  platform(label: string): Platform;
  /** Registers (or replaces) an application command. */
  handle(cmd: string, command: MockCommand): void;
  /** An event from the core to every window. */
  emit(event: string, payload?: unknown): void;
  /** An event from the core to one window. */
  emitTo(label: string, event: string, payload?: unknown): void;
  /** Drops a window's connection: its pending invokes reject and later ones fail. */
  disconnect(label: string): void;
  /** Every invoke in arrival order, framework operations included. */
  readonly calls: { label: string; cmd: string; args: InvokeArgs }[];
  readonly logs: { label: string; level: LogLevel; message: string }[];
  /** Store files: live maps and the last saved copy of each. */
  readonly stores: Map<string, Map<string, unknown>>;
  readonly saved: Map<string, Record<string, unknown>>;
  /** Makes the next saves fail with this text until it is set back to null. */
  failSaves: string | null;
  readonly windows: Map<string, MockWindowRecord>;
  /** Settles every reply and event already queued (commands that wait on timers excepted). */
  flush(): Promise<void>;
}

const WINDOW_DEFAULTS: Record<string, Partial<MockWindowRecord>> = {
  main: { width: 1080, height: 720, minWidth: 720, minHeight: 520, visible: true },
  overlay: { width: 600, height: 190, minWidth: 360, minHeight: 52, visible: false },
};

// Values through the mock travel as JSON, as they would through the core.
const roundTrip = <T,>(value: T): T => (value === undefined ? (null as T) : JSON.parse(JSON.stringify(value)));

/**
 * An in-memory core for unit tests: several windows on one bus, the application commands the
 * test registers, the framework's event, window, store and log operations, and delivery in
 * order on microtasks, just as a page would see it from the real core.
 */
export function createMockHost(labels: string[] = ["main", "overlay"]): MockHost {
  const commands = new Map<string, MockCommand>();
  const receivers = new Map<string, (event: string, payload: unknown) => void>();
  const connected = new Set(labels);
  const platforms = new Map<string, Platform>();
  const windows = new Map<string, MockWindowRecord>();
  const pendingRejects = new Map<string, Set<(reason: string) => void>>();
  let tail: Promise<void> = Promise.resolve();

  for (const label of labels) {
    windows.set(label, {
      label,
      width: 800,
      height: 600,
      minWidth: 0,
      minHeight: 0,
      x: 0,
      y: 0,
      visible: true,
      focused: false,
      resizable: true,
      title: "Orvenna",
      scaleFactor: 1,
      dragRequests: 0,
      ...WINDOW_DEFAULTS[label],
    });
  }

  const host: MockHost = {
    platform,
    handle: (cmd, command) => void commands.set(cmd, command),
    emit: (event, payload) => {
      for (const label of labels) deliver(label, event, payload);
    },
    emitTo: (label, event, payload) => deliver(label, event, payload),
    disconnect(label) {
      connected.delete(label);
      const waiting = pendingRejects.get(label);
      if (waiting) for (const reject of [...waiting]) reject("IPC connection closed");
    },
    calls: [],
    logs: [],
    stores: new Map(),
    saved: new Map(),
    failSaves: null,
    windows,
    // Microtasks only, so that it also settles everything under fake timers.
    async flush() {
      for (let i = 0; i < 50; i++) {
        await tail;
        await Promise.resolve();
      }
    },
  };

  // One chain keeps every delivery, to every window, in the order the core produced it.
  function deliver(label: string, event: string, payload: unknown) {
    if (!connected.has(label)) return;
    const copy = roundTrip(payload);
    tail = tail.then(() => {
      if (connected.has(label)) receivers.get(label)?.(event, copy);
    });
  }

  function windowOf(args: InvokeArgs): MockWindowRecord {
    const record = windows.get(String(args.label));
    if (!record) throw `window not found: ${String(args.label)}`;
    return record;
  }

  function storeOf(args: InvokeArgs): Map<string, unknown> {
    const path = String(args.path);
    let store = host.stores.get(path);
    if (!store) host.stores.set(path, (store = new Map()));
    return store;
  }

  // Only what the windows are granted is offered; anything else is refused like the core does.
  const plugins: Record<string, (args: InvokeArgs, label: string) => unknown> = {
    "event.emit": (args) => host.emit(String(args.event), args.payload),
    "event.emit_to": (args) => deliver(String(args.target), String(args.event), args.payload),
    "window.get_all_windows": () => [...windows.keys()],
    "window.inner_size": (args) => ({ width: windowOf(args).width, height: windowOf(args).height }),
    "window.outer_position": (args) => ({ x: windowOf(args).x, y: windowOf(args).y }),
    "window.scale_factor": (args) => windowOf(args).scaleFactor,
    "window.is_visible": (args) => windowOf(args).visible,
    "window.set_size": (args) => Object.assign(windowOf(args), { width: args.width, height: args.height }),
    "window.set_min_size": (args) =>
      Object.assign(windowOf(args), { minWidth: args.width, minHeight: args.height }),
    "window.set_position": (args) => Object.assign(windowOf(args), { x: args.x, y: args.y }),
    "window.set_resizable": (args) => Object.assign(windowOf(args), { resizable: args.value }),
    "window.set_title": (args) => Object.assign(windowOf(args), { title: args.title }),
    "window.title": (args) => windowOf(args).title,
    "window.show": (args) => Object.assign(windowOf(args), { visible: true }),
    "window.hide": (args) => Object.assign(windowOf(args), { visible: false, focused: false }),
    "window.set_focus": (args) => Object.assign(windowOf(args), { focused: true }),
    "window.start_dragging": (args) => void (windowOf(args).dragRequests += 1),
    "store.load": (args) => void storeOf(args),
    "store.get": (args) => {
      const store = storeOf(args);
      const key = String(args.key);
      return store.has(key) ? { exists: true, value: store.get(key) } : { exists: false };
    },
    "store.set": (args) => void storeOf(args).set(String(args.key), args.value),
    "store.has": (args) => storeOf(args).has(String(args.key)),
    "store.delete": (args) => storeOf(args).delete(String(args.key)),
    "store.save": (args) => {
      if (host.failSaves !== null) throw host.failSaves;
      host.saved.set(String(args.path), Object.fromEntries(storeOf(args)));
    },
    "log.log": (args, label) =>
      void host.logs.push({ label, level: args.level as LogLevel, message: String(args.message) }),
  };

  async function route(label: string, cmd: string, args: InvokeArgs): Promise<unknown> {
    if (cmd.startsWith("plugin:")) {
      const name = cmd.slice("plugin:".length);
      const op = plugins[name];
      if (!op) throw `${cmd} not allowed`;
      // The calls are held to the shared operations file, so a page that drifts from the core's
      // argument names fails here as it would in the real program.
      const mismatch = callMismatch(cmd, args);
      if (mismatch) throw mismatch;
      const result = OPERATIONS[name].result;
      // A window operation acts on the calling window unless it names another.
      const answer = await op(name.startsWith("window.") ? { label, ...args } : args, label);
      // Setters answer nothing, whatever the record update above returned.
      const value = result === "null" ? null : (answer ?? null);
      if (!hasType(value, result)) throw new Error(`mock ${cmd} answered outside the file`);
      return value;
    }
    const command = commands.get(cmd);
    if (!command) throw `Command ${cmd} not found`;
    return command(args, label);
  }

  function platform(label: string): Platform {
    const existing = platforms.get(label);
    if (existing) return existing;
    if (!windows.has(label)) throw new Error(`no mock window ${label}`);
    const transport: Transport = {
      label,
      invoke(cmd, args) {
        if (!connected.has(label)) return Promise.reject("IPC connection closed");
        const sent = roundTrip(args);
        host.calls.push({ label, cmd, args: sent });
        return new Promise((resolve, reject) => {
          let waiting = pendingRejects.get(label);
          if (!waiting) pendingRejects.set(label, (waiting = new Set()));
          const settle = waiting;
          const fail = (reason: string) => {
            settle.delete(fail);
            reject(reason);
          };
          settle.add(fail);
          queueMicrotask(() => {
            route(label, cmd, sent).then(
              (value) => {
                if (!settle.has(fail)) return;
                settle.delete(fail);
                // Replies queue behind earlier events, as on a real connection.
                const reply = roundTrip(value);
                tail = tail.then(() => resolve(reply));
              },
              (err) => fail(typeof err === "string" ? err : err instanceof Error ? err.message : String(err)),
            );
          });
        });
      },
      onEvent(receiver) {
        receivers.set(label, receiver);
      },
      fileUrl: (path) => `mock-asset://${label}${path}`,
    };
    const created = createPlatform(transport);
    platforms.set(label, created);
    return created;
  }

  return host;
}

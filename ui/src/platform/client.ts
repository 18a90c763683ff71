import type {
  EventHandler,
  InvokeArgs,
  LogLevel,
  OvStore,
  OvWindow,
  Platform,
  Position,
  Size,
  Transport,
  UnlistenFn,
} from "./types";

// The same rule the core applies to event names.
const EVENT_NAME = /^[A-Za-z0-9\-/:_]+$/;

function checkEventName(event: string): Promise<void> | null {
  return EVENT_NAME.test(event) ? null : Promise.reject(`invalid event name: ${JSON.stringify(event)}`);
}

/**
 * The page's host API over any transport. Events are filtered here, by name: the core pushes
 * every event addressed to this window, so registering a listener needs no round trip and an
 * event that arrives after `listen` resolved always reaches the handler.
 */
export function createPlatform(transport: Transport): Platform {
  const listeners = new Map<string, Set<EventHandler>>();
  let received = 0;

  transport.onEvent((event, payload) => {
    received += 1;
    const set = listeners.get(event);
    if (!set) return;
    const id = received;
    // A handler that unlistens another one during dispatch must not skip or repeat anyone.
    for (const handler of [...set]) {
      if (!set.has(handler)) continue;
      try {
        handler({ event, id, payload });
      } catch (err) {
        console.error(`listener of ${event} failed`, err);
      }
    }
  });

  const invoke = <T,>(cmd: string, args: InvokeArgs = {}): Promise<T> =>
    transport.invoke(cmd, args) as Promise<T>;

  const plugin = <T,>(op: string, args: InvokeArgs = {}): Promise<T> => invoke<T>(`plugin:${op}`, args);

  function makeWindow(label: string): OvWindow {
    const op = <T,>(name: string, args: InvokeArgs = {}) => plugin<T>(`window.${name}`, { label, ...args });
    return {
      label,
      innerSize: () => op<Size>("inner_size"),
      outerPosition: () => op<Position>("outer_position"),
      scaleFactor: () => op<number>("scale_factor"),
      setSize: (width, height) => op<void>("set_size", { width, height }),
      setMinSize: (width, height) => op<void>("set_min_size", { width, height }),
      setPosition: (x, y) => op<void>("set_position", { x, y }),
      setResizable: (resizable) => op<void>("set_resizable", { value: resizable }),
      setTitle: (title) => op<void>("set_title", { title }),
      show: () => op<void>("show"),
      hide: () => op<void>("hide"),
      setFocus: () => op<void>("set_focus"),
      isVisible: () => op<boolean>("is_visible"),
      startDragging: () => op<void>("start_dragging"),
    };
  }

  function makeStore(path: string): OvStore {
    return {
      path,
      get: async <T,>(key: string) => {
        const found = await plugin<{ exists: boolean; value?: T }>("store.get", { path, key });
        return found.exists ? (found.value as T) : undefined;
      },
      set: (key, value) => plugin<void>("store.set", { path, key, value: value ?? null }),
      has: (key) => plugin<boolean>("store.has", { path, key }),
      delete: (key) => plugin<boolean>("store.delete", { path, key }),
      save: () => plugin<void>("store.save", { path }),
    };
  }

  const logAt = (level: LogLevel) => (message: string) => plugin<void>("log.log", { level, message });

  const current = makeWindow(transport.label);

  return {
    label: transport.label,
    invoke,
    listen<T>(event: string, handler: EventHandler<T>): Promise<UnlistenFn> {
      const bad = checkEventName(event);
      if (bad) return bad as Promise<never>;
      let set = listeners.get(event);
      if (!set) listeners.set(event, (set = new Set()));
      // Each registration is its own entry, so the same function listened twice needs two unlistens.
      const entry: EventHandler = (e) => handler(e as Parameters<EventHandler<T>>[0]);
      set.add(entry);
      const unlisten: UnlistenFn = () => {
        const current = listeners.get(event);
        if (current) {
          current.delete(entry);
          if (current.size === 0) listeners.delete(event);
        }
        return Promise.resolve();
      };
      return Promise.resolve(unlisten);
    },
    emit(event, payload) {
      return checkEventName(event) ?? plugin<void>("event.emit", { event, payload: payload ?? null });
    },
    emitTo(target, event, payload) {
      return (
        checkEventName(event) ?? plugin<void>("event.emit_to", { target, event, payload: payload ?? null })
      );
    },
    currentWindow: () => current,
    async windowByLabel(label) {
      if (label === transport.label) return current;
      const labels = await plugin<string[]>("window.get_all_windows");
      return labels.includes(label) ? makeWindow(label) : null;
    },
    store: {
      async load(path) {
        await plugin<void>("store.load", { path });
        return makeStore(path);
      },
    },
    log: { error: logAt("error"), warn: logAt("warn"), info: logAt("info"), debug: logAt("debug") },
    fileUrl: (path) => transport.fileUrl(path),
  };
}

// The one module through which page code reaches the core. Nothing else in the page touches a
// WebSocket, `window.webkit` or any host global.
import { createBrowserTransport } from "./browser";
import { createPlatform } from "./client";
import type { EventHandler, InvokeArgs, OvLog, OvStore, OvWindow, Platform, UnlistenFn } from "./types";
import { createWebkitTransport, webkitHostInfo } from "./webkit";

export type { EventHandler, HostEvent, InvokeArgs, OvLog, OvStore, OvWindow, Platform, Size, UnlistenFn } from "./types";
export { CONNECTION_CLOSED } from "./browser";

let active: Platform | null = null;

/** The platform of this page, created from the environment on first use. */
export function platform(): Platform {
  if (!active) {
    const info = webkitHostInfo(globalThis);
    active = createPlatform(
      info ? createWebkitTransport(globalThis, info) : createBrowserTransport(globalThis.location),
    );
  }
  return active;
}

/** Replaces the platform (tests install a mock host's window here). */
export function installPlatform(next: Platform | null): void {
  active = next;
}

/** This window's label ("main" or "overlay"), available synchronously at boot. */
export const windowLabel = (): string => platform().label;

export const invoke = <T = unknown>(cmd: string, args?: InvokeArgs): Promise<T> => platform().invoke<T>(cmd, args);

export const listen = <T = unknown>(event: string, handler: EventHandler<T>): Promise<UnlistenFn> =>
  platform().listen<T>(event, handler);

export const emit = (event: string, payload?: unknown): Promise<void> => platform().emit(event, payload);

export const emitTo = (label: string, event: string, payload?: unknown): Promise<void> =>
  platform().emitTo(label, event, payload);

export const currentWindow = (): OvWindow => platform().currentWindow();

export const windowByLabel = (label: string): Promise<OvWindow | null> => platform().windowByLabel(label);

export const loadStore = (path: string): Promise<OvStore> => platform().store.load(path);

export const log: OvLog = {
  error: (message) => platform().log.error(message),
  warn: (message) => platform().log.warn(message),
  info: (message) => platform().log.info(message),
  debug: (message) => platform().log.debug(message),
};

/** A URL for a local file the page may load (audio recordings); the core enforces the scopes. */
export const fileUrl = (path: string): string => platform().fileUrl(path);

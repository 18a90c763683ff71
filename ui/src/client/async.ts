// Small asynchronous tools shared by the screens. Each owns only what it creates.
import { listen as platformListen } from "../platform";
import type { EventHandler, OvWindow, UnlistenFn } from "../platform";
import { reportUiError } from "./errors";

/**
 * Settles like `promise`, or rejects with `message` when `ms` pass first. The command behind the
 * promise keeps running; its late result is simply dropped.
 */
export function withTimeout<T>(promise: Promise<T>, ms: number, message: string): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(message)), ms);
    promise.then(
      (value) => {
        clearTimeout(timer);
        resolve(value);
      },
      (error: unknown) => {
        clearTimeout(timer);
        reject(error);
      },
    );
  });
}

export interface SerialQueue {
  run<T>(task: () => Promise<T>): Promise<T>;
}

/** Runs tasks one after another; a failed task does not stop the ones queued behind it. */
export function createSerialQueue(): SerialQueue {
  let tail: Promise<unknown> = Promise.resolve();
  return {
    run<T>(task: () => Promise<T>): Promise<T> {
      const result = tail.then(task, task);
      tail = result.catch(() => undefined);
      return result;
    },
  };
}

export interface WindowShape {
  minimum: { width: number; height: number };
  size: { width: number; height: number };
}

const errorText = (error: unknown): string => (error instanceof Error ? error.message : String(error));

/** Moves the window to `next`; on failure puts `previous` back so it is never left half-resized. */
export async function resizeWindowWithRollback(
  win: Pick<OvWindow, "setMinSize" | "setSize">,
  previous: WindowShape,
  next: WindowShape,
): Promise<void> {
  try {
    await win.setMinSize(next.minimum.width, next.minimum.height);
    await win.setSize(next.size.width, next.size.height);
  } catch (first) {
    try {
      await win.setMinSize(previous.minimum.width, previous.minimum.height);
      await win.setSize(previous.size.width, previous.size.height);
    } catch (second) {
      throw new Error(
        `Window resize failed: ${errorText(first)}; restoring previous size failed: ${errorText(second)}`,
        { cause: second },
      );
    }
    throw first;
  }
}

type Listen = <T>(event: string, handler: EventHandler<T>) => Promise<UnlistenFn>;

export interface SubscriptionSet {
  readonly disposed: boolean;
  on<T>(event: string, handler: EventHandler<T>): Promise<void>;
  dispose(): void;
}

const release = (unlisten: UnlistenFn): void => {
  void Promise.resolve()
    .then(unlisten)
    .catch((error: unknown) => reportUiError("events.release", error));
};

/**
 * Event listeners that go away together. A listener whose registration was still pending when the
 * set was disposed is released as soon as it arrives, so an unmounted screen never hears events.
 */
export function createSubscriptionSet(listen: Listen = platformListen): SubscriptionSet {
  let disposed = false;
  let held: UnlistenFn[] = [];
  return {
    get disposed() {
      return disposed;
    },
    async on<T>(event: string, handler: EventHandler<T>): Promise<void> {
      await Promise.resolve();
      if (disposed) return;
      const unlisten = await listen<T>(event, (e) => {
        if (!disposed) handler(e);
      });
      if (disposed) release(unlisten);
      else held.push(unlisten);
    },
    dispose() {
      disposed = true;
      const kept = held;
      held = [];
      kept.forEach(release);
    },
  };
}

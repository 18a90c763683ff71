import type { EventHandler, UnlistenFn } from "../platform";
import { createSerialQueue, createSubscriptionSet, resizeWindowWithRollback, withTimeout } from "./async";

describe("withTimeout", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("rejects with the message when time runs out, and drops a late result", async () => {
    let resolve!: (v: number) => void;
    const slow = withTimeout(new Promise<number>((r) => (resolve = r)), 5000, "Connection status read timed out.");
    const caught = slow.catch((e: Error) => e.message);
    await vi.advanceTimersByTimeAsync(5000);
    resolve(1);
    expect(await caught).toBe("Connection status read timed out.");
  });

  it("settles like the promise and clears its timer when the promise wins", async () => {
    await expect(withTimeout(Promise.resolve(7), 5000, "late")).resolves.toBe(7);
    await expect(withTimeout(Promise.reject(new Error("core")), 5000, "late")).rejects.toThrow("core");
    expect(vi.getTimerCount()).toBe(0);
  });
});

describe("createSerialQueue", () => {
  it("starts each task after the previous one settled, and goes on after a failure", async () => {
    const queue = createSerialQueue();
    const order: string[] = [];
    let finishFirst!: () => void;
    const first = queue.run(
      () =>
        new Promise<void>((_, reject) => {
          order.push("first start");
          finishFirst = () => reject(new Error("save failed"));
        }),
    );
    const second = queue.run(async () => {
      order.push("second start");
      return "saved";
    });
    await Promise.resolve();
    expect(order).toEqual(["first start"]);
    finishFirst();
    await expect(first).rejects.toThrow("save failed");
    await expect(second).resolves.toBe("saved");
    expect(order).toEqual(["first start", "second start"]);
  });
});

describe("resizeWindowWithRollback", () => {
  const previous = { minimum: { width: 400, height: 300 }, size: { width: 800, height: 600 } };
  const next = { minimum: { width: 400, height: 120 }, size: { width: 800, height: 120 } };

  function fakeWindow(failures: string[]) {
    const calls: string[] = [];
    const step = (name: string) => async (w: number, h: number) => {
      calls.push(`${name} ${w}x${h}`);
      const failure = failures.shift();
      if (failure) throw new Error(failure);
    };
    return { calls, win: { setMinSize: step("min"), setSize: step("size") } };
  }

  it("applies the minimum before the size", async () => {
    const { calls, win } = fakeWindow([]);
    await resizeWindowWithRollback(win, previous, next);
    expect(calls).toEqual(["min 400x120", "size 800x120"]);
  });

  it("restores the previous shape and rejects with the first error", async () => {
    const { calls, win } = fakeWindow(["", "size refused"]);
    await expect(resizeWindowWithRollback(win, previous, next)).rejects.toThrow("size refused");
    expect(calls).toEqual(["min 400x120", "size 800x120", "min 400x300", "size 800x600"]);
  });

  it("names both errors when the restore fails too", async () => {
    const { win } = fakeWindow(["min refused", "restore refused"]);
    const error = await resizeWindowWithRollback(win, previous, next).catch((e: Error) => e);
    expect(error).toBeInstanceOf(Error);
    expect((error as Error).message).toBe(
      "Window resize failed: min refused; restoring previous size failed: restore refused",
    );
    expect(((error as Error).cause as Error).message).toBe("restore refused");
  });
});

describe("createSubscriptionSet", () => {
  function fakeBus() {
    const handlers = new Map<string, EventHandler<unknown>>();
    const released: string[] = [];
    const pending: (() => void)[] = [];
    const listen = <T>(event: string, handler: EventHandler<T>): Promise<UnlistenFn> =>
      new Promise((resolve) =>
        pending.push(() => {
          handlers.set(event, handler as EventHandler<unknown>);
          resolve(async () => void released.push(event));
        }),
      );
    const send = (event: string, payload: unknown) => handlers.get(event)?.({ event, payload } as never);
    return { listen, released, pending, send };
  }
  const settle = () => new Promise((r) => setTimeout(r, 0));

  it("delivers until disposed, then releases every listener", async () => {
    const bus = fakeBus();
    const set = createSubscriptionSet(bus.listen);
    const got: unknown[] = [];
    const on = set.on("caption", (e) => got.push(e.payload));
    await settle();
    bus.pending.shift()!();
    await on;
    bus.send("caption", 1);
    set.dispose();
    bus.send("caption", 2);
    await settle();
    expect(got).toEqual([1]);
    expect(bus.released).toEqual(["caption"]);
    expect(set.disposed).toBe(true);
  });

  it("releases a listener whose registration finished after dispose, and registers none once disposed", async () => {
    const bus = fakeBus();
    const set = createSubscriptionSet(bus.listen);
    const on = set.on("caption", () => {});
    await settle();
    set.dispose();
    bus.pending.shift()!();
    await on;
    await settle();
    expect(bus.released).toEqual(["caption"]);

    await set.on("audio-warning", () => {});
    expect(bus.pending).toHaveLength(0);
  });
});

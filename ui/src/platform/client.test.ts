import { createMockHost } from "./mock";
import type { HostEvent } from "./types";

describe("events", () => {
  it("delivers every event that arrives after listen resolved, in the core's order, to both windows", async () => {
    const host = createMockHost();
    const seen: Record<string, unknown[]> = { main: [], overlay: [] };
    for (const label of ["main", "overlay"]) {
      await host.platform(label).listen("caption", (e) => seen[label].push(e.payload));
    }
    // Emitted synchronously right after the subscription: nothing may be lost.
    for (let i = 0; i < 5; i++) host.emit("caption", { n: i });
    await host.flush();
    const expected = [0, 1, 2, 3, 4].map((n) => ({ n }));
    expect(seen.main).toEqual(expected);
    expect(seen.overlay).toEqual(expected);
  });

  it("numbers events per window and passes the name through", async () => {
    const host = createMockHost();
    const got: HostEvent[] = [];
    await host.platform("main").listen("b", (e) => got.push(e));
    host.emit("a", 1);
    host.emit("b", 2);
    await host.flush();
    expect(got).toEqual([{ event: "b", id: 2, payload: 2 }]);
  });

  it("stops delivering after unlisten, also when it happens during a dispatch", async () => {
    const host = createMockHost();
    const p = host.platform("main");
    const calls: string[] = [];
    let unlistenB: () => Promise<void> = async () => {};
    const unlistenA = await p.listen("x", () => {
      calls.push("a");
      void unlistenB();
    });
    unlistenB = await p.listen("x", () => calls.push("b"));
    host.emit("x");
    await host.flush();
    expect(calls).toEqual(["a"]);
    await unlistenA();
    host.emit("x");
    await host.flush();
    expect(calls).toEqual(["a"]);
  });

  it("emit reaches every window including the sender; emitTo reaches only its target", async () => {
    const host = createMockHost();
    const got: string[] = [];
    for (const label of ["main", "overlay"]) {
      await host.platform(label).listen("ping", (e) => got.push(`${label}:${JSON.stringify(e.payload)}`));
    }
    await host.platform("overlay").emit("ping", { from: "overlay" });
    await host.platform("main").emitTo("overlay", "ping", 2);
    await host.platform("main").emit("ping");
    await host.flush();
    expect(got).toEqual([
      'main:{"from":"overlay"}',
      'overlay:{"from":"overlay"}',
      "overlay:2",
      "main:null",
      "overlay:null",
    ]);
  });

  it("emitTo resolves when the target window is not connected", async () => {
    const host = createMockHost();
    host.disconnect("overlay");
    await expect(host.platform("main").emitTo("overlay", "captions-cleared", [])).resolves.toBeNull();
  });

  it.each(["", "has space", "dot.name", "ümlaut"])("refuses the event name %j", async (name) => {
    const p = createMockHost().platform("main");
    await expect(p.listen(name, () => {})).rejects.toMatch(/invalid event name/);
    await expect(p.emit(name)).rejects.toMatch(/invalid event name/);
    await expect(p.emitTo("main", name)).rejects.toMatch(/invalid event name/);
  });
});

describe("invoke", () => {
  it("resolves with the result and rejects with the core's plain text", async () => {
    const host = createMockHost();
    host.handle("echo", (args, label) => ({ args, label }));
    host.handle("fail", () => {
      throw "Selected microphone is unavailable.";
    });
    const p = host.platform("overlay");
    await expect(p.invoke("echo", { mode: null, n: 1 })).resolves.toEqual({
      args: { mode: null, n: 1 },
      label: "overlay",
    });
    await expect(p.invoke("fail")).rejects.toBe("Selected microphone is unavailable.");
    await expect(p.invoke("nope")).rejects.toBe("Command nope not found");
  });

  it("rejects what is waiting when the connection drops, and everything after", async () => {
    const host = createMockHost();
    host.handle("slow", () => new Promise(() => {}));
    const p = host.platform("main");
    const waiting = p.invoke("slow");
    await Promise.resolve();
    host.disconnect("main");
    await expect(waiting).rejects.toBe("IPC connection closed");
    await expect(p.invoke("slow")).rejects.toBe("IPC connection closed");
  });
});

describe("windows, store and log", () => {
  it("drives the current window and finds others by label", async () => {
    const host = createMockHost();
    const main = host.platform("main");
    expect(main.label).toBe("main");
    const overlay = await main.windowByLabel("overlay");
    expect(overlay?.label).toBe("overlay");
    expect(await overlay!.isVisible()).toBe(false);
    await overlay!.show();
    await main.currentWindow().setMinSize(800, 600);
    await main.currentWindow().setSize(900, 700);
    expect(host.windows.get("overlay")!.visible).toBe(true);
    expect(await main.currentWindow().innerSize()).toEqual({ width: 900, height: 700 });
    expect(host.windows.get("main")).toMatchObject({ minWidth: 800, minHeight: 600 });
    expect(await main.windowByLabel("settings")).toBeNull();
  });

  it("shares one store per path between windows and tells absent from null", async () => {
    const host = createMockHost();
    const fromOverlay = await host.platform("overlay").store.load("settings.json");
    const fromMain = await host.platform("main").store.load("settings.json");
    await fromOverlay.set("caption-strip", { b: 1, a: 2 });
    await fromOverlay.set("empty", null);
    expect(await fromMain.get("caption-strip")).toEqual({ b: 1, a: 2 });
    expect(Object.keys((await fromMain.get<object>("caption-strip"))!)).toEqual(["b", "a"]);
    expect(await fromMain.get("empty")).toBeNull();
    expect(await fromMain.get("missing")).toBeUndefined();
    host.failSaves = "disk full";
    await expect(fromMain.save()).rejects.toBe("disk full");
    host.failSaves = null;
    await fromMain.save();
    expect(host.saved.get("settings.json")).toEqual({ "caption-strip": { b: 1, a: 2 }, empty: null });
  });

  it("sends log lines with their level", async () => {
    const host = createMockHost();
    await host.platform("main").log.info("main UI ready");
    expect(host.logs).toEqual([{ label: "main", level: "info", message: "main UI ready" }]);
  });

  it("refuses framework operations the windows are not granted", async () => {
    const p = createMockHost().platform("overlay");
    await expect(p.invoke("plugin:window.close", { label: "overlay" })).rejects.toMatch(/not allowed/);
  });
});

describe("mock host under fake timers", () => {
  it("settles invokes and events without running the clock", async () => {
    vi.useFakeTimers();
    try {
      const host = createMockHost();
      host.handle("bridge_status", () => ({ phase: "idle" }));
      const got: unknown[] = [];
      await host.platform("overlay").listen("caption", (e) => got.push(e.payload));
      const status = host.platform("overlay").invoke("bridge_status");
      host.emit("caption", 1);
      await host.flush();
      expect(got).toEqual([1]);
      await expect(status).resolves.toEqual({ phase: "idle" });
    } finally {
      vi.useRealTimers();
    }
  });
});

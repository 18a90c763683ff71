import type { MicControlState, MicModeResult } from "../app/commands";
import { installPlatform } from "../platform";
import { createMockHost, type MockHost } from "../platform/mock";
import { createMicControl } from "./micControl";
import { createPushToTalk, type KeyLike } from "./pushToTalk";

const state = (revision: number, extra: Partial<MicControlState> = {}): MicControlState => ({
  mode: "translate",
  running: true,
  revision,
  generation: 4,
  ...extra,
});

describe("createPushToTalk", () => {
  const space = (extra: Partial<KeyLike> = {}) => ({ key: " ", repeat: false, target: null, preventDefault: vi.fn(), ...extra });
  function setup(enabled = true) {
    const calls: string[] = [];
    const warnings: unknown[] = [];
    const begin: MicModeResult = { state: state(5, { mode: "original" }), previousMode: "translate" };
    const ops = {
      enabled: () => enabled,
      toggle: vi.fn(async () => void calls.push("toggle")),
      holdBegin: vi.fn(async () => (calls.push("begin"), begin)),
      holdEnd: vi.fn(async (b: Promise<MicModeResult>) => void calls.push(`end:${(await b).previousMode}`)),
      warn: (e: unknown) => warnings.push(e),
    };
    return { ptt: createPushToTalk(ops), calls, warnings, ops };
  }
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("a tap under 300 ms toggles; a longer press holds and restores on release", async () => {
    const { ptt, calls } = setup();
    const down = space();
    ptt.keyDown(down);
    expect(down.preventDefault).toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(299);
    ptt.keyUp(space());
    await vi.advanceTimersByTimeAsync(0);
    expect(calls).toEqual(["toggle"]);

    ptt.keyDown(space());
    ptt.keyDown(space({ repeat: true }));
    await vi.advanceTimersByTimeAsync(300);
    expect(ptt.holding).toBe(true);
    ptt.keyUp(space());
    await vi.advanceTimersByTimeAsync(0);
    expect(calls).toEqual(["toggle", "begin", "end:translate"]);
  });

  it("blur ends a hold and drops a pending tap without toggling", async () => {
    const { ptt, calls } = setup();
    ptt.keyDown(space());
    await vi.advanceTimersByTimeAsync(400);
    ptt.end();
    await vi.advanceTimersByTimeAsync(0);
    expect(calls).toEqual(["begin", "end:translate"]);
    ptt.keyDown(space());
    ptt.end();
    await vi.advanceTimersByTimeAsync(1000);
    ptt.keyUp(space());
    expect(calls).toEqual(["begin", "end:translate"]);
  });

  it("ignores typing and a disabled bridge; hides only the not-running failure", async () => {
    const { ptt, ops, warnings } = setup();
    const input = document.createElement("input");
    ptt.keyDown(space({ target: input }));
    await vi.advanceTimersByTimeAsync(500);
    expect(ops.holdBegin).not.toHaveBeenCalled();

    ops.toggle.mockRejectedValueOnce("Orvenna is not running").mockRejectedValueOnce("mic busy");
    for (let i = 0; i < 2; i++) {
      ptt.keyDown(space());
      ptt.keyUp(space());
    }
    await vi.advanceTimersByTimeAsync(0);
    expect(warnings).toEqual(["mic busy"]);

    const off = setup(false);
    off.ptt.keyDown(space());
    await vi.advanceTimersByTimeAsync(500);
    expect(off.ops.holdBegin).not.toHaveBeenCalled();
  });
});

describe("createMicControl", () => {
  let host: MockHost;
  beforeEach(() => {
    host = createMockHost();
    installPlatform(host.platform("main"));
  });
  afterEach(() => installPlatform(null));
  const sent = () => host.calls.filter((c) => c.cmd === "bridge_set_mic_mode").map((c) => c.args);

  it("ignores a lower revision and counts a bridge's end as a new epoch", () => {
    const control = createMicControl(() => {});
    control.apply(state(5));
    control.apply(state(4, { mode: "mute" }));
    expect(control.view().state.mode).toBe("translate");
    control.apply(state(6, { running: false }));
    control.apply(state(7, { running: true, generation: 5 }));
    control.apply(state(8, { generation: 6 }));
    expect(control.view().epoch).toBe(2);
  });

  it("sends requests one after another and drops one queued before a stop", async () => {
    const control = createMicControl(() => {});
    control.apply(state(5));
    let finish!: (v: MicModeResult) => void;
    host.handle("bridge_set_mic_mode", (args) =>
      args.mode === "mute" ? new Promise((r) => (finish = r)) : { state: state(9, { mode: "original" }), previousMode: "mute" },
    );
    const first = control.select("mute", 5);
    const second = control.select("original");
    expect(control.view().pending).toBe(true);
    await host.flush();
    expect(sent()).toEqual([{ mode: "mute", expectedRevision: 5, generation: 4 }]);
    control.apply(state(7, { running: false, mode: "mute" })); // the bridge stopped meanwhile
    finish({ state: state(6, { mode: "mute" }), previousMode: "translate" });
    await first;
    expect(await second).toEqual({ state: state(7, { running: false, mode: "mute" }), previousMode: "mute" });
    expect(sent()).toHaveLength(1);
    expect(control.view().pending).toBe(false);
  });

  it("a hold ends with the replaced mode at the hold's revision; a failed hold changes nothing", async () => {
    const control = createMicControl(() => {});
    control.apply(state(5, { mode: "mute" }));
    host.handle("bridge_set_mic_mode", (args) =>
      args.mode === "original" ? { state: state(6, { mode: "original" }), previousMode: "mute" } : { state: state(7), previousMode: "original" },
    );
    await control.holdEnd(control.holdBegin());
    expect(sent()).toEqual([
      { mode: "original", generation: 4 },
      { mode: "mute", expectedRevision: 6, generation: 4 },
    ]);
    expect(await control.holdEnd(Promise.reject(new Error("no")))).toBeNull();
  });

  it("passes a failure on while the same bridge runs, and swallows it once that bridge is gone", async () => {
    const control = createMicControl(() => {});
    control.apply(state(5));
    host.handle("bridge_set_mic_mode", () => Promise.reject("revision mismatch"));
    host.handle("bridge_mic_control_state", () => state(5));
    await expect(control.toggle()).rejects.toBe("revision mismatch");
    host.handle("bridge_mic_control_state", () => state(6, { running: false }));
    await expect(control.toggle()).resolves.toMatchObject({ state: { running: false } });
  });
});

import { act, renderHook } from "@testing-library/react";
import type { ConnectionStatus } from "../app/commands";
import { en } from "../i18n/en";
import { installPlatform } from "../platform";
import { createMockHost, type MockHost } from "../platform/mock";
import { defaultSettings, type Settings } from "../settings/record";
import type { Readiness } from "./conditions";
import { useMicControl } from "./micControl";
import { useMeetingSession, type MeetingInputs } from "./session";

const WAIT: Readiness = { plan: null, issue: "No audio output was detected for the selected meeting application.", waiting: true };
const READY: Readiness = { plan: null, issue: null, waiting: false };

let host: MockHost;
let revision: number;
let generation: number;
let answer: Readiness;
const check = vi.fn(async () => answer);
const cmds = () => host.calls.map((c) => c.cmd).filter((c) => c.startsWith("bridge_") && c !== "bridge_status" && c !== "bridge_mic_control_state");
const infoLines = () => host.logs.filter((l) => l.level === "info").map((l) => l.message);

let phase: ConnectionStatus["phase"];
const snapshot = (): ConnectionStatus => ({ phase, message: phase, lastError: null, revision, generation });
const move = (next: ConnectionStatus["phase"]) => {
  phase = next;
  revision += 1;
  return snapshot();
};

function core() {
  revision = 0;
  generation = 0;
  phase = "idle";
  host.handle("report_ui_error", () => null);
  host.handle("bridge_status", () => snapshot());
  host.handle("bridge_mic_control_state", () => ({ mode: "mute", running: false, revision: 0, generation: 0 }));
  host.handle("bridge_prepare", () => {
    generation += 1;
    return move("waiting");
  });
  host.handle("bridge_start", () => {
    host.emit("mic-control-state", { mode: "mute", running: true, revision: 3, generation });
    return { ...move("running"), micRevision: 3 };
  });
  host.handle("bridge_cancel_wait", () => (phase === "waiting" ? move("idle") : snapshot()));
  host.handle("bridge_stop", () => ({ ...move("idle"), previousMicMode: "translate" }));
  host.handle("bridge_set_mic_mode", (args) => ({
    state: { mode: args.mode, running: true, revision: 4, generation },
    previousMode: "mute",
  }));
}

const settings = (extra: Partial<Settings> = {}): Settings => ({ ...defaultSettings(), incomingApp: "us.zoom.xos", ...extra });

function mount(initial: Partial<MeetingInputs> = {}) {
  const locks = { held: 0 };
  const props: MeetingInputs = {
    active: true,
    settings: settings(),
    onChange: vi.fn(),
    applications: [{ bundleId: "us.zoom.xos", name: "Zoom" }],
    applicationsLoaded: true,
    lockAppSelection: () => {
      locks.held += 1;
      return () => (locks.held -= 1);
    },
    onOpenAudioSettings: vi.fn(),
    ...initial,
  };
  const view = renderHook((p: MeetingInputs) => useMeetingSession(p, useMicControl(), en, { check }), { initialProps: props });
  return { ...view, props, locks };
}

const settle = () => act(() => host.flush());
const advance = (ms: number) =>
  act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
    await host.flush();
  });

beforeEach(() => {
  vi.useFakeTimers();
  host = createMockHost();
  installPlatform(host.platform("main"));
  core();
  answer = READY;
  check.mockClear();
});
afterEach(() => {
  installPlatform(null);
  vi.useRealTimers();
});

describe("start attempt", () => {
  it("connects once the audio is ready and always ends with bridge_cancel_wait", async () => {
    const { result, locks } = mount();
    await settle();
    expect(result.current.button.label).toBe("startBridge");
    await act(() => result.current.click(result.current.status.status.revision));
    expect(cmds()).toEqual(["bridge_prepare", "bridge_start", "bridge_cancel_wait"]);
    expect(host.calls.find((c) => c.cmd === "bridge_start")?.args).toMatchObject({ generation: 1, settings: { incomingApp: "us.zoom.xos" } });
    expect(host.calls.find((c) => c.cmd === "bridge_cancel_wait")?.args).toEqual({ generation: 1 });
    expect(result.current.status.status.phase).toBe("running");
    expect(result.current.startedSettings?.incomingApp).toBe("us.zoom.xos");
    expect(locks.held).toBe(0);
    expect(infoLines()).toEqual([]);
  });

  it("after a failure: warns, rereads the status, still cancels the wait", async () => {
    host.handle("bridge_start", () => Promise.reject("Realtime engine refused the key"));
    const { result } = mount();
    await settle();
    await act(() => result.current.start());
    expect(cmds()).toEqual(["bridge_prepare", "bridge_start", "bridge_cancel_wait"]);
    expect(result.current.notices.map((n) => n.text)).toEqual(["Realtime engine refused the key"]);
    expect(host.calls.filter((c) => c.cmd === "report_ui_error").map((c) => c.args.source)).toContain("meeting-start");
  });

  it("waits for a silent application, arms, then connects by itself", async () => {
    answer = WAIT;
    const { result } = mount();
    await settle();
    act(() => void result.current.start());
    await settle();
    expect(result.current.conditions.awaitingAudio).toBe(true);
    expect(result.current.button.label).toBe("stop");
    answer = READY;
    await advance(1500);
    expect(cmds()).toEqual(["bridge_prepare", "bridge_start", "bridge_cancel_wait"]);
    expect(infoLines()).toEqual([
      "meeting auto-start: armed; waiting for meeting audio",
      "meeting auto-start: audio ready; connecting",
    ]);
  });

  it("a source picked while waiting continues the attempt; any other change ends it", async () => {
    answer = WAIT;
    const { result, rerender, props } = mount();
    await settle();
    act(() => void result.current.start());
    await settle();
    act(() => result.current.pickSource("com.tencent.meeting"));
    rerender({ ...props, settings: settings({ incomingApp: "com.tencent.meeting" }) });
    await advance(0);
    expect(check).toHaveBeenLastCalledWith(expect.objectContaining({ incomingApp: "com.tencent.meeting" }));
    expect(result.current.conditions.awaitingAudio).toBe(true);

    rerender({ ...props, settings: settings({ incomingApp: "com.tencent.meeting", myLanguage: "ja" }) });
    await advance(0);
    expect(cmds()).toEqual(["bridge_prepare", "bridge_cancel_wait"]);
    expect(result.current.conditions.attempt).toBe(false);
    expect(result.current.settingsChangedWhileWaiting).toBe(true);
    expect(infoLines()).toEqual(["meeting auto-start: armed; waiting for meeting audio", "meeting auto-start: cancelled"]);
  });

  it("cancels a pending wait when the page goes away", async () => {
    answer = WAIT;
    const { result, unmount } = mount();
    await settle();
    act(() => void result.current.start());
    await settle();
    unmount();
    await host.flush();
    await vi.advanceTimersByTimeAsync(3000);
    await host.flush();
    expect(cmds()).toEqual(["bridge_prepare", "bridge_cancel_wait"]);
  });

  it("drops the late answer of an attempt that a stop overtook", async () => {
    let prepared!: (s: ConnectionStatus) => void;
    host.handle("bridge_prepare", () => new Promise((r) => (prepared = r)));
    const { result } = mount();
    await settle();
    act(() => void result.current.start());
    await settle();
    await act(() => result.current.stop());
    generation = 1;
    prepared({ ...snapshot(), phase: "waiting", revision: 1 });
    await settle();
    expect(cmds()).toEqual(["bridge_prepare", "bridge_stop", "bridge_cancel_wait"]);
    expect(result.current.status.status.phase).toBe("idle");
  });
});

describe("controls", () => {
  it("ignores a click whose label was computed for an older status", async () => {
    const { result } = mount();
    await settle();
    const shown = result.current.status.status.revision;
    act(() => host.emit("bridge-status-changed", move("idle")));
    await settle();
    await act(() => result.current.click(shown));
    expect(cmds()).toEqual([]);
  });

  it("a stop makes the next mode Muted; a restart brings back the mode before it unless the user chose", async () => {
    const { result } = mount();
    await settle();
    await act(() => result.current.chooseMic("translate"));
    expect(result.current.desiredMic).toBe("translate");
    await act(() => result.current.start());
    expect(host.calls.find((c) => c.cmd === "bridge_set_mic_mode")?.args).toEqual({ mode: "translate", expectedRevision: 3, generation: 1 });
    await act(() => result.current.stop());
    expect(result.current.desiredMic).toBe("mute");

    await act(() => result.current.restart(settings()));
    expect(result.current.desiredMic).toBe("translate"); // bridge_stop's previousMicMode
    expect(cmds().slice(-5)).toEqual(["bridge_stop", "bridge_prepare", "bridge_start", "bridge_set_mic_mode", "bridge_cancel_wait"]);
  });

  it("a restart keeps the mode the user chose while it stopped", async () => {
    const { result } = mount();
    await settle();
    await act(() => result.current.start());
    let stopped!: () => void;
    host.handle("bridge_stop", () => new Promise((r) => (stopped = () => r({ ...move("idle"), previousMicMode: "translate" }))));
    act(() => void result.current.restart(settings()));
    await settle();
    // The core announces the stop before it answers; the switch is free again from then on.
    act(() => host.emit("mic-control-state", { mode: "mute", running: false, revision: 10, generation: 1 }));
    act(() => host.emit("bridge-status-changed", move("idle")));
    await settle();
    await act(() => result.current.chooseMic("original"));
    stopped();
    await settle();
    expect(result.current.desiredMic).toBe("original");
    expect(host.calls.filter((c) => c.cmd === "bridge_set_mic_mode").at(-1)?.args).toMatchObject({ mode: "original" });
  });

  it("shows a backlog chip from 2.0 s and counts it down each second", async () => {
    const { result } = mount();
    await settle();
    await act(() => result.current.start());
    act(() => host.emit("playback-backlog", { direction: "incoming", generation: 1, seconds: 1.9 }));
    act(() => host.emit("playback-backlog", { direction: "outgoing", generation: 1, seconds: 2.0 }));
    act(() => host.emit("playback-backlog", { direction: "outgoing", generation: 0, seconds: 9 }));
    await settle();
    expect(result.current.remaining.incoming).toBeLessThan(2);
    expect(result.current.remaining.outgoing.toFixed(1)).toBe("2.0");
    await advance(1000);
    expect(result.current.remaining.outgoing.toFixed(1)).toBe("1.0");
  });
});

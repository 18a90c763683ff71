import { installPlatform } from "../platform";
import { createMockHost, type MockHost } from "../platform/mock";
import type { AudioDevice } from "../settings/devices";
import { defaultSettings, type Settings } from "../settings/record";
import type { Readiness } from "./conditions";
import { checkAudioReadiness, createWaitingPoller } from "./readiness";

const mic: AudioDevice = { name: "Desk Mic", isSystemDefault: true };
const virtual: AudioDevice = { name: "Orvenna Microphone", looksVirtual: true, isBridgeDevice: true };
const speakers: AudioDevice = { name: "Speakers", deviceUid: "spk", routeSignature: "r1", isBuiltInSpeaker: true };
const headphones: AudioDevice = { name: "Headphones", deviceUid: "hp", routeSignature: "r2", isHeadphones: true };

let host: MockHost;
const settings = (extra: Partial<Settings> = {}): Settings => ({ ...defaultSettings(), incomingApp: "us.zoom.xos", ...extra });

function world(opts: { permission?: string; inputs?: AudioDevice[]; outputs?: AudioDevice[]; meeting?: unknown } = {}) {
  host.handle("microphone_permission", () => opts.permission ?? "granted");
  host.handle("audio_device_snapshot", () => ({ inputs: opts.inputs ?? [mic], outputs: opts.outputs ?? [virtual, speakers, headphones] }));
  host.handle("meeting_audio_output", () => opts.meeting ?? { output: headphones, issue: null });
}

beforeEach(() => {
  host = createMockHost();
  host.handle("report_ui_error", () => null);
  installPlatform(host.platform("main"));
});
afterEach(() => {
  installPlatform(null);
  vi.useRealTimers();
});

describe("checkAudioReadiness", () => {
  const noDefault = { ...speakers, isSystemDefault: false };
  it.each<[string, Parameters<typeof world>[0], Partial<Readiness>]>([
    ["headphones: ready", {}, { issue: null, plan: null }],
    ["permission first", { permission: "denied", outputs: [] }, { issue: "Microphone permission is required before starting translation." }],
    ["virtual microphone missing", { outputs: [speakers], inputs: [] }, { issue: "Install the Orvenna Microphone in Settings > Audio, then retry." }],
    ["no microphone", { inputs: [virtual] }, { issue: "Selected microphone is unavailable." }],
    [
      "a silent meeting app is a wait",
      { meeting: { output: null, issue: "audio device error: No audio output was detected for the selected meeting application. Check it." } },
      { waiting: true },
    ],
    ["another meeting issue blocks", { meeting: { output: null, issue: "audio device error: odd" } }, { issue: "audio device error: odd", waiting: false }],
    ["no output", { meeting: { output: null, issue: null } }, { issue: "Cannot read the meeting application's audio output." }],
    ["built-in speaker not found in the listing", { meeting: { output: { ...speakers, routeSignature: "other" }, issue: null } }, { issue: "Meeting audio route observation changed." }],
    ["built-in speaker already the default", { outputs: [virtual, { ...speakers, isSystemDefault: true }], meeting: { output: speakers, issue: null } }, { issue: null, plan: null }],
    [
      "built-in speaker needs a sync",
      { outputs: [virtual, noDefault], meeting: { output: speakers, issue: null } },
      { issue: null, plan: { input: "Desk Mic", output: "Speakers", outputUid: "spk", changesInput: false, changesOutput: true } },
    ],
  ])("%s", async (_, opts, expected) => {
    world(opts);
    expect(await checkAudioReadiness(settings())).toMatchObject(expected);
  });

  it("asks only for the permission for the room microphone, and gives up after 5 s", async () => {
    world();
    expect(await checkAudioReadiness(settings({ incomingApp: "source:room-microphone" }))).toEqual({ plan: null, issue: null, waiting: false });
    expect(host.calls.map((c) => c.cmd)).toEqual(["microphone_permission"]);

    vi.useFakeTimers();
    host.handle("microphone_permission", () => new Promise(() => {}));
    const pending = checkAudioReadiness(settings());
    await vi.advanceTimersByTimeAsync(5000);
    expect(await pending).toMatchObject({ issue: "Audio device check timed out." });
    expect(host.calls.filter((c) => c.cmd === "report_ui_error").map((c) => c.args.source)).toEqual(["audio-preflight.check"]);
  });
});

describe("createWaitingPoller", () => {
  const waiting: Readiness = { plan: null, issue: "No audio output was detected for the selected meeting application.", waiting: true };
  const ok: Readiness = { plan: null, issue: null, waiting: false };

  it("checks every 1.5 s until the audio comes, and a retarget continues with the new settings", async () => {
    vi.useFakeTimers();
    const asked: string[] = [];
    const check = vi.fn(async (s: Settings) => {
      asked.push(s.incomingApp);
      return s.incomingApp === "b" && asked.length > 2 ? ok : waiting;
    });
    const poller = createWaitingPoller(settings({ incomingApp: "a" }), check);
    const waits: Readiness[] = [];
    const done = poller.run((r) => waits.push(r));
    await vi.advanceTimersByTimeAsync(1499);
    expect(asked).toEqual(["a"]);
    await vi.advanceTimersByTimeAsync(1);
    expect(asked).toEqual(["a", "a"]);
    poller.retarget(settings({ incomingApp: "b" }));
    await vi.advanceTimersByTimeAsync(0);
    expect((await done)?.settings.incomingApp).toBe("b");
    expect(asked).toEqual(["a", "a", "b"]);
    expect(waits).toHaveLength(2);
  });

  it("ends with nothing on abort or a failed check", async () => {
    vi.useFakeTimers();
    const poller = createWaitingPoller(settings(), async () => waiting);
    const done = poller.run(() => poller.abort());
    await vi.advanceTimersByTimeAsync(0);
    expect(await done).toBeNull();
    const failing = createWaitingPoller(settings(), async () => {
      throw new Error("gone");
    });
    expect(await failing.run(() => {})).toBeNull();
  });
});

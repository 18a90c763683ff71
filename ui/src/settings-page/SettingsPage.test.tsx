import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { useState } from "react";
import { createFrameHost, type FrameHost } from "../app/frameHost";
import type { SectionRequest } from "../app/pages";
import { en } from "../i18n/en";
import { installPlatform } from "../platform";
import type { AudioDevice } from "../settings/devices";
import { defaultSettings, type Settings } from "../settings/record";
import { SettingsPage } from "./SettingsPage";
import { downloadShare, updateButton, updateStatusLine, INITIAL_UPDATE, type UpdateStatus } from "./updates";

const INPUTS: AudioDevice[] = [
  { name: "MacBook Microphone", isSystemDefault: true },
  { name: "USB Headset", isSystemDefault: false },
  { name: "Orvenna Microphone", isBridgeDevice: true, looksVirtual: true },
];
const SPEAKERS: AudioDevice = {
  name: "MacBook Speakers",
  deviceUid: "speakers",
  routeSignature: "speakers#1",
  isBuiltInSpeaker: true,
  isSystemDefault: false,
};
const HEADSET_OUT: AudioDevice = {
  name: "USB Headset",
  deviceUid: "usb",
  routeSignature: "usb#1",
  isHeadphones: true,
  isSystemDefault: true,
};
const READY = {
  platformSupported: true,
  micName: "Orvenna Microphone",
  micPresent: true,
  legacySpeakerPresent: false,
  driverBundlePresent: true,
  installerAvailable: true,
};
const ABSENT = { ...READY, micPresent: false, driverBundlePresent: false };
const ZOOM = { bundleId: "us.zoom.xos", name: "zoom.us", icon: null };

let host: FrameHost;
let listing: { inputs: AudioDevice[]; outputs: AudioDevice[] };
let driver: typeof READY;
let phase: string;
let changes: Settings[];

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "setInterval", "clearTimeout", "clearInterval", "Date"] });
  host = createFrameHost();
  listing = { inputs: INPUTS, outputs: [SPEAKERS, HEADSET_OUT] };
  driver = READY;
  phase = "idle";
  changes = [];
  host.handle("bridge_status", () => ({ phase, message: "", lastError: null, revision: 1, generation: 0 }));
  host.handle("relay_available", () => false);
  host.handle("relay_probe", () => ({ auto: "china", routes: [{ id: "china", ms: 38 }, { id: "global", ms: null }] }));
  host.handle("update_status", () => ({ ...INITIAL_UPDATE, phase: "current", currentVersion: "1.0.17" }));
  host.handle("update_check", () => ({ ...INITIAL_UPDATE, phase: "current", currentVersion: "1.0.17" }));
  host.handle("microphone_permission", () => "granted");
  host.handle("list_audio_devices_with_bridge_driver_status", () => ({ devices: listing, bridgeDriverStatus: driver }));
  host.handle("bridge_audio_driver_status", () => driver);
  host.handle("meeting_audio_output", () => ({ output: SPEAKERS, issue: null }));
  host.handle("check_audio_input", () => ({ state: "audible", peak: 0.4 }));
  installPlatform(host.platform("main"));
});
afterEach(() => {
  installPlatform(null);
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const calls = (cmd: string) => host.calls.filter((c) => c.cmd === cmd);

async function settle(ms = 0) {
  await act(async () => {
    await host.flush();
    if (ms) await vi.advanceTimersByTimeAsync(ms);
    await host.flush();
  });
}

function Harness(props: { initial: Settings; request: SectionRequest | null; onLeave?: (c: boolean) => Promise<void> }) {
  const [settings, setSettings] = useState(props.initial);
  return (
    <SettingsPage
      active
      settings={settings}
      onChange={(r) => {
        changes.push(r);
        setSettings(r);
      }}
      sectionRequest={props.request}
      applications={[ZOOM]}
      onLeaveSetup={props.onLeave ?? (async () => undefined)}
    />
  );
}

async function open(section: string, record: Partial<Settings> = {}, onLeave?: (c: boolean) => Promise<void>) {
  const initial = { ...defaultSettings(), uiLocale: "en" as const, incomingApp: "us.zoom.xos", ...record };
  const view = render(<Harness initial={initial} request={{ section, revision: 1 }} onLeave={onLeave} />);
  await settle();
  return view;
}

const changedKeys = (before: Settings, after: Settings) =>
  (Object.keys(after) as (keyof Settings)[]).filter((k) => JSON.stringify(before[k]) !== JSON.stringify(after[k])).sort();

describe("update card", () => {
  const status = (s: Partial<UpdateStatus>): UpdateStatus => ({ ...INITIAL_UPDATE, currentVersion: "1.0.17", ...s });
  it.each([
    ["idle", {}, "", "check", "Check for updates", false],
    ["checking", { phase: "checking" }, "Checking for updates…", "check", "Check for updates", true],
    ["current", { phase: "current" }, "You’re up to date.", "check", "Check for updates", false],
    ["available", { phase: "available", version: "1.0.18" }, "New version available: 1.0.18", "install", "Update and restart", false],
    [
      "downloading 35%",
      { phase: "downloading", version: "1.0.18", downloaded: 3_500_000, total: 10_000_000 },
      "Downloading 1.0.18 · 35%",
      "install",
      "Update and restart",
      true,
    ],
    [
      "downloading past the total",
      { phase: "downloading", version: "1.0.18", downloaded: 12_000_000, total: 10_000_000 },
      "Downloading 1.0.18 · 100%",
      "install",
      "Update and restart",
      true,
    ],
    ["downloading, no total", { phase: "downloading", version: "1.0.18", downloaded: 5 }, "Downloading 1.0.18", "install", "Update and restart", true],
    ["ready", { phase: "ready", version: "1.0.18" }, "Ready to install: 1.0.18", "install", "Restart and update", false],
    ["installing", { phase: "installing" }, "Installing and restarting…", "install", "Restart and update", true],
    ["error", { phase: "error", error: "check" }, "Unable to check for updates.", "check", "Check for updates", false],
  ] as const)("%s", (_name, s, line, action, label, busy) => {
    const st = status(s as Partial<UpdateStatus>);
    expect(updateStatusLine(st, en)).toBe(line);
    expect(updateButton(st.phase, en)).toEqual({ action, label, busy });
  });

  it("shows the bar, the notes as text, and the error entry", async () => {
    host.handle("update_status", () =>
      status({ phase: "downloading", version: "1.0.18", downloaded: 3_500_000, total: 10_000_000 }),
    );
    await open("about");
    expect(screen.getByRole("progressbar")).toHaveProperty("value", 35);
    expect(screen.getByRole("button", { name: "Update and restart" })).toHaveProperty("disabled", true);
    expect(screen.getByRole("img", { name: "Update available" })).toBeTruthy();
    expect(downloadShare(status({ phase: "checking", total: 10 }))).toBeNull();

    act(() => host.emit("app-update", status({ phase: "ready", version: "1.0.18", notes: "<b>fixes</b>" })));
    await settle();
    expect(screen.getByText("<b>fixes</b>").tagName).toBe("P");
    act(() => host.emit("app-update", status({ phase: "error", error: "audio-active" })));
    await settle();
    expect(screen.getByRole("alert").textContent).toBe("Stop Orvenna’s audio connection before installing the update.");
  });

  it("checks once when About is opened twice within a minute, again after it", async () => {
    await open("about");
    expect(calls("update_check")).toHaveLength(1);
    const nav = screen.getByRole("navigation");
    fireEvent.click(within(nav).getByRole("button", { name: "General" }));
    fireEvent.click(within(nav).getByRole("button", { name: "About" }));
    await settle(30_000);
    expect(calls("update_check")).toHaveLength(1);
    fireEvent.click(within(nav).getByRole("button", { name: "General" }));
    await settle(31_000);
    fireEvent.click(within(nav).getByRole("button", { name: "About" }));
    await settle();
    expect(calls("update_check")).toHaveLength(2);
  });

  it("shows the connection error when the status cannot be read", async () => {
    host.handle("update_status", () => {
      throw "connection closed";
    });
    host.handle("update_check", () => {
      throw "connection closed";
    });
    await open("about");
    expect(screen.getByRole("alert").textContent).toBe("Unable to read update status. Please try again.");
  });
});

describe("controls write only their own keys", () => {
  const cases: [string, string, () => void, string[]][] = [
    ["UI language", "general", () => fireEvent.change(document.getElementById("ui-language")!, { target: { value: "zh-CN" } }), ["uiLocale"]],
    ["They speak", "general", () => fireEvent.change(document.getElementById("their-language")!, { target: { value: "ja" } }), ["quickPhrases", "theirLanguage"]],
    ["I speak (swap)", "general", () => fireEvent.change(document.getElementById("my-language")!, { target: { value: "en" } }), ["myLanguage", "quickPhrases", "theirLanguage"]],
    ["voice", "translate", () => fireEvent.change(document.getElementById("voice")!, { target: { value: "custom" } }), ["doubaoVoice"]],
    ["speech rate", "translate", () => fireEvent.change(document.getElementById("speech-rate")!, { target: { value: "50" } }), ["doubaoSpeechRate"]],
    ["denoise", "translate", () => fireEvent.click(screen.getByRole("checkbox", { name: /Noise suppression/ })), ["doubaoDenoise"]],
    ["hot words", "translate", () => fireEvent.change(document.getElementById("hot-words")!, { target: { value: "Orvenna" } }), ["doubaoHotWords"]],
    ["glossary", "translate", () => fireEvent.change(document.getElementById("glossary")!, { target: { value: "a=b" } }), ["doubaoGlossary"]],
    ["replacements", "translate", () => fireEvent.change(document.getElementById("correct-words")!, { target: { value: "x=y" } }), ["doubaoCorrectWords"]],
    ["engine", "translate", () => fireEvent.click(screen.getByRole("radio", { name: /OpenAI pipeline/ })), ["engine"]],
    ["regex table", "translate", () => fireEvent.change(document.getElementById("regex-table")!, { target: { value: "t1" } }), ["doubaoRegexCorrectTableId"]],
    ["quick phrases", "translate", () => fireEvent.change(screen.getByRole("textbox", { name: "Quick phrases" }), { target: { value: "Hi\nBye" } }), ["quickPhrases", "quickPhrasesByLanguage"]],
    ["Ark key", "translate", () => fireEvent.change(document.getElementById("key-arkApiKey")!, { target: { value: "ark-1" } }), ["arkApiKey"]],
    ["App ID", "translate", () => fireEvent.change(document.getElementById("key-openspeechAppId")!, { target: { value: "42" } }), ["openspeechAppId"]],
    ["caption service", "captions", () => fireEvent.click(screen.getByRole("radio", { name: /Soniox/ })), ["captionEngine"]],
    ["input device", "audio", () => fireEvent.change(document.getElementById("input-device")!, { target: { value: "MacBook Microphone" } }), ["realInputDevice"]],
    ["meeting app", "audio", () => fireEvent.change(document.getElementById("meeting-app")!, { target: { value: "" } }), ["incomingApp"]],
  ];
  it.each(cases)("%s", async (_name, section, change, keys) => {
    await open(section, { realInputDevice: "USB Headset" });
    const before = changes.at(-1) ?? { ...defaultSettings(), uiLocale: "en", incomingApp: "us.zoom.xos", realInputDevice: "USB Headset" };
    changes.length = 0;
    act(change);
    expect(changes).toHaveLength(1);
    expect(changedKeys(before as Settings, changes[0])).toEqual(keys);
  });

  it("They speak French leaves no quick phrases; the pair keeps its phrases per language", async () => {
    await open("general");
    fireEvent.change(document.getElementById("their-language")!, { target: { value: "fr" } });
    expect(changes.at(-1)).toMatchObject({ theirLanguage: "fr", quickPhrases: [] });
  });
});

describe("translation cards", () => {
  it("shows the rate as a factor, the non-zh/en hint and the keys in use", async () => {
    await open("translate", { doubaoSpeechRate: 50, doubaoVoice: "zh_male_jingqiangkanye_emo_mars_bigtts", theirLanguage: "ja", engine: "staged-doubao" });
    expect(screen.getByText("Speech rate 1.5×")).toBeTruthy();
    expect(screen.getByText(en.settings.voices.nonZhEnHint)).toBeTruthy();
    const inUse = [...document.querySelectorAll(".key-group")].filter((g) => g.querySelector(".badge")).map((g) => g.getAttribute("data-group"));
    expect(inUse).toEqual(["doubaoSpeech", "doubaoArk"]);
    const ark = document.getElementById("key-arkApiKey") as HTMLInputElement;
    expect(ark.type).toBe("password");
    const group = ark.closest(".key-group") as HTMLElement;
    fireEvent.click(within(group).getByRole("button", { name: "Show value" }));
    expect(ark.type).toBe("text");
    expect(within(group).getByRole("button", { name: "Hide value" }).textContent).toBe("Hide");
  });

  it("engine test: one at a time, the refusal while running, then a pass with the recording", async () => {
    const played: string[] = [];
    vi.spyOn(HTMLMediaElement.prototype, "play").mockImplementation(function (this: HTMLMediaElement) {
      played.push(this.src);
      return Promise.resolve();
    });
    let answer: (v: unknown) => void = () => undefined;
    host.handle("test_realtime_engine", () => new Promise((r) => (answer = r)));
    await open("translate");
    fireEvent.click(document.querySelector('[data-engine-test="realtime-openai"]')!);
    await settle();
    expect((document.querySelector('[data-engine-test="realtime-gemini"]') as HTMLButtonElement).disabled).toBe(true);
    expect(document.querySelector('[data-engine-test="realtime-openai"]')!.textContent).toBe("Testing…");
    answer({ message: "Heard 1.2 s of speech.", wavPath: "/tmp/orvenna/test.wav" });
    await settle();
    expect(screen.getByRole("status", { name: "" }).textContent).toBe("Test passed. Heard 1.2 s of speech.");
    expect(played).toEqual(["mock-asset://main/tmp/orvenna/test.wav"]);

    host.handle("test_realtime_engine", () => {
      throw "Stop Orvenna before running this test.";
    });
    fireEvent.click(document.querySelector('[data-engine-test="realtime-gemini"]')!);
    await settle();
    expect(screen.getByRole("alert").textContent).toBe("Stop translation before running this test.");
    expect(calls("test_realtime_engine").map((c) => c.args.engine)).toEqual(["realtime-openai", "realtime-gemini"]);
  });

  it("relay card: shown when available, probes again on a route change", async () => {
    host.handle("relay_available", () => true);
    await open("translate");
    await settle();
    expect(screen.getByText("China Mainland 38 ms · Global unavailable")).toBeTruthy();
    fireEvent.change(screen.getByRole("combobox", { name: "Connection region" }), { target: { value: "global" } });
    await settle();
    expect(calls("relay_probe")).toHaveLength(2);
  });
});

describe("audio section", () => {
  const panel = () => screen.getByRole("region", { name: "Sound and devices" });

  it.each([
    ["running", "running", "Stop translation before testing sound."],
    ["before the first status", null, "Could not confirm the translation status. Try again shortly."],
  ])("controls disabled %s", async (_name, p, text) => {
    if (p) phase = p;
    else host.handle("bridge_status", () => new Promise(() => undefined));
    await open("audio");
    expect(within(panel()).getByRole("status").textContent).toBe(text);
    expect((document.getElementById("input-device") as HTMLSelectElement).disabled).toBe(true);
    expect((screen.getByRole("button", { name: "Test microphone" }) as HTMLButtonElement).disabled).toBe(true);
    expect((screen.getByRole("button", { name: "Check meeting audio" }) as HTMLButtonElement).disabled).toBe(true);
  });

  it("a device change hides the level result; an unplugged microphone keeps its name", async () => {
    await open("audio", { realInputDevice: "USB Headset" });
    fireEvent.click(screen.getByRole("button", { name: "Test microphone" }));
    await settle();
    expect(within(panel()).getByText("Sound received")).toBeTruthy();
    expect(calls("check_audio_input")[0].args).toEqual({ target: "microphone", device: "USB Headset", bundle: "us.zoom.xos" });
    fireEvent.change(document.getElementById("input-device")!, { target: { value: "MacBook Microphone" } });
    expect(within(panel()).queryByText("Sound received")).toBeNull();

    fireEvent.change(document.getElementById("input-device")!, { target: { value: "USB Headset" } });
    listing = { inputs: INPUTS.filter((d) => d.name !== "USB Headset"), outputs: listing.outputs };
    await settle(1000);
    const select = document.getElementById("input-device") as HTMLSelectElement;
    expect(select.value).toBe("USB Headset");
    expect(select.selectedOptions[0].textContent).toBe("USB Headset · unavailable");
  });

  it("install: the watch keeps the lists through an empty listing and stops at the first ready status", async () => {
    driver = ABSENT;
    host.handle("open_bridge_audio_driver_installer", () => null);
    await open("audio");
    const nav = within(screen.getByRole("navigation"));
    expect(screen.getByText("Virtual microphone not installed")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Install virtual microphone" }));
    await settle();
    // Away from Audio the section's own poll stops; only the watch reads the lists.
    fireEvent.click(nav.getByRole("button", { name: "General" }));
    listing = { inputs: [], outputs: [] };
    await settle(2000);
    host.handle("list_audio_devices_with_bridge_driver_status", () => {
      throw "audio device error: Cannot read system audio devices.";
    });
    fireEvent.click(nav.getByRole("button", { name: "Audio" }));
    await settle();
    expect(document.querySelectorAll("#input-device option")).toHaveLength(3);

    listing = { inputs: INPUTS, outputs: [SPEAKERS, HEADSET_OUT] };
    driver = READY;
    host.handle("list_audio_devices_with_bridge_driver_status", () => ({ devices: listing, bridgeDriverStatus: driver }));
    await settle(2000);
    expect(screen.getByText("Virtual microphone ready")).toBeTruthy();
    fireEvent.click(nav.getByRole("button", { name: "General" }));
    const after = calls("list_audio_devices_with_bridge_driver_status").length;
    await settle(10_000);
    expect(calls("list_audio_devices_with_bridge_driver_status")).toHaveLength(after);
  });

  it("uninstall shows the status as absent at once", async () => {
    let done: (v: unknown) => void = () => undefined;
    host.handle("uninstall_bridge_audio_driver", () => new Promise((r) => (done = r)));
    await open("audio");
    fireEvent.click(screen.getByText("Manage"));
    fireEvent.click(screen.getByRole("button", { name: "Uninstall" }));
    await settle();
    driver = ABSENT;
    done(null);
    await settle();
    expect(screen.getByText("Virtual microphone not installed")).toBeTruthy();
  });

  it("sync while translating is refused with the audio message, in the panel", async () => {
    await open("audio", { realInputDevice: "USB Headset" });
    await settle(1000);
    phase = "running";
    act(() => host.emit("bridge-status-changed", { phase: "running", message: "", lastError: null, revision: 2, generation: 1 }));
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "Sync sound settings" }));
    await settle();
    expect(within(panel()).getByRole("alert").textContent).toBe("Stop translation before changing audio devices.");
    expect(calls("prepare_echo_devices")).toHaveLength(0);
  });

  it("a successful sync sets echo cancellation and the microphone; its message goes after 3 s", async () => {
    host.handle("prepare_echo_devices", () => ({
      inputs: INPUTS.map((d) => ({ ...d, isSystemDefault: d.name === "USB Headset" })),
      outputs: [{ ...SPEAKERS, isSystemDefault: true }, { ...HEADSET_OUT, isSystemDefault: false }],
    }));
    await open("audio", { realInputDevice: "USB Headset" });
    await settle(1000);
    expect(screen.getByText("Mac speaker will use: MacBook Speakers")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Sync sound settings" }));
    await settle();
    expect(calls("prepare_echo_devices")[0].args).toEqual({
      input: "USB Headset",
      output: "MacBook Speakers",
      outputUid: "speakers",
      bundleId: "us.zoom.xos",
    });
    expect(changes.at(-1)).toMatchObject({ echoCancellation: true, realInputDevice: "USB Headset" });
    expect(screen.getByText("Sound settings synced.")).toBeTruthy();
    await settle(3000);
    expect(screen.queryByText("Sound settings synced.")).toBeNull();
  });

  it("a sync whose returned defaults do not match fails with the sync text", async () => {
    host.handle("prepare_echo_devices", () => listing);
    await open("audio", { realInputDevice: "USB Headset" });
    await settle(1000);
    fireEvent.click(screen.getByRole("button", { name: "Sync sound settings" }));
    await settle();
    expect(within(panel()).getByRole("alert").textContent).toBe(en.settings.audioSetupFailed);
    expect(changes).toHaveLength(0);
  });
});

describe("set-up guide", () => {
  it.each([
    ["nothing done", "not-determined", ABSENT, "Microphone", "Still needed: Microphone, Voice channel"],
    ["microphone only", "granted", ABSENT, "Voice channel", "Still needed: Voice channel"],
    ["both", "granted", READY, "Start meeting", null],
  ] as const)("%s", async (_name, permission, status, step, missing) => {
    host.handle("microphone_permission", () => permission);
    driver = status;
    await open("setup");
    const stepper = screen.getByRole("navigation", { name: "Setup steps" });
    expect(within(stepper).getByRole("button", { current: "step" }).textContent).toContain(step);
    fireEvent.click(within(stepper).getByRole("button", { name: /Start meeting/ }));
    await settle();
    expect(screen.queryByText(/^Still needed/)?.textContent ?? null).toBe(missing);
    expect((screen.getByRole("button", { name: "Start using Orvenna" }) as HTMLButtonElement).disabled).toBe(missing !== null);
    expect(screen.getByText(/Service connected/).textContent).toBe("Service connected · 38 ms");
  });

  it("joins the missing steps with 、 in Chinese", async () => {
    host.handle("microphone_permission", () => "denied");
    driver = ABSENT;
    await open("setup", { uiLocale: "zh-CN" });
    fireEvent.click(screen.getByRole("button", { name: /开始会议/ }));
    expect(screen.getByText(/^尚需完成/).textContent).toBe("尚需完成：麦克风、语音通道");
  });

  it("leaving: Finish completes, a failed save shows the error and stays", async () => {
    const leave = vi.fn(async (completed: boolean) => {
      if (!completed) throw new Error("disk full");
    });
    await open("setup", {}, leave);
    fireEvent.click(screen.getByRole("button", { name: "Set up later" }));
    await settle();
    expect(screen.getByRole("alert").textContent).toBe("Could not save setup progress. Please try again.");
    fireEvent.click(screen.getByRole("button", { name: "Start using Orvenna" }));
    await settle();
    expect(leave.mock.calls).toEqual([[false], [true]]);
  });
});

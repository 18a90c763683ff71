import type { ConnectionStatus } from "../app/commands";
import { en } from "../i18n/en";
import { connectionButton, statusHint, statusLine, type PageConditions } from "./conditions";

const status = (phase: ConnectionStatus["phase"], message = "", lastError: string | null = null): ConnectionStatus => ({
  phase,
  message,
  lastError,
  revision: 3,
  generation: 1,
});
const plan = { input: "Mic", output: "Speakers", outputUid: "u1", changesInput: true, changesOutput: false };
const base: PageConditions = {
  status: status("idle"),
  statusRead: true,
  statusError: false,
  stopping: false,
  starting: false,
  awaitingAudio: false,
  attempt: false,
  appsLoaded: true,
  source: "com.tencent.meeting",
  roomOffered: true,
  readiness: { plan: null, issue: null, waiting: false },
};
const issue = (text: string, waiting = false) => ({ readiness: { plan: null, issue: text, waiting } });

describe("connection button", () => {
  it.each<[string, Partial<PageConditions>, string, boolean]>([
    ["ready to start", {}, "startBridge", false],
    ["status never read, hook failed", { statusRead: false, statusError: true }, "retry", false],
    ["status not read yet", { statusRead: false }, "startBridge", true],
    ["running", { status: status("running") }, "stop", false],
    ["awaiting audio while idle", { awaitingAudio: true, attempt: true }, "stop", false],
    ["stopping is busy", { status: status("stopping") }, "stop", true],
    ["starting phase is busy", { status: status("starting") }, "stop", true],
    ["permission issue", issue("Microphone permission is required before starting translation."), "openAudioSettings", false],
    ["audio settings issue with apps not loaded still disabled", { ...issue("Selected microphone is unavailable."), appsLoaded: false }, "openAudioSettings", true],
    ["blocking issue", issue("Cannot read the meeting application's audio output."), "retry", false],
    ["waiting issue starts the wait", issue("No audio output was detected for the selected meeting application. Check.", true), "startBridge", false],
    ["plan shown", { readiness: { plan, issue: null, waiting: false } }, "syncAndStart", false],
    ["interruption", { status: status("error", "Audio capture interrupted.") }, "reconnect", false],
    [
      "permission lost on capture",
      { status: status("error", "x", "Create meeting audio tap: Core Audio error 560492391.") },
      "reconnect",
      false,
    ],
    ["error", { status: status("error", "boom") }, "retry", false],
    ["idle stop", { status: status("error", "stopped: idle_timeout") }, "startBridge", false],
    [
      "echo error while a plan is shown reads as the plan",
      { status: status("error", "Echo protection requires the selected microphone and output to match."), readiness: { plan, issue: null, waiting: false } },
      "syncAndStart",
      false,
    ],
    ["checking: no result yet", { readiness: null }, "startBridge", true],
    ["apps not loaded", { appsLoaded: false }, "startBridge", true],
    ["no source", { source: "" }, "startBridge", true],
    ["room microphone not offered", { source: "source:room-microphone", roomOffered: false }, "startBridge", true],
    ["attempt in progress while idle", { attempt: true }, "startBridge", true],
  ])("%s", (_, extra, label, disabled) => {
    const b = connectionButton({ ...base, ...extra });
    expect([b.label, b.disabled]).toEqual([label, disabled]);
  });
});

describe("status line and hint", () => {
  it.each<[Partial<PageConditions>, string, string]>([
    [{ statusRead: false, statusError: true }, "idle", en.live.connectionUnavailable],
    [{ awaitingAudio: true, attempt: true }, "waiting", "Waiting for audio"],
    [{ attempt: true }, "waiting", "Starting"],
    [{ readiness: null }, "waiting", "Checking audio…"],
    [{ readiness: { plan, issue: null, waiting: false } }, "idle", "Audio setup needed"],
    [issue("Cannot read the meeting application's audio output."), "idle", "Audio not ready"],
    [{}, "idle", "Not started"],
    [{ status: status("error", "Audio route changed or became unavailable.") }, "paused", "Paused"],
    [{ status: status("error", "", "idle_timeout") }, "idle", "Stopped automatically"],
    [{ status: status("running") }, "running", "Running"],
    [{ status: status("waiting") }, "waiting", "Waiting for audio"],
  ])("%j", (extra, style, text) => {
    expect(statusLine({ ...base, ...extra }, en)).toEqual({ style, text });
  });

  it("shows one hint only while idle and settled", () => {
    expect(statusHint(base, false, en)).toBe("You can start translation before joining your meeting.");
    expect(statusHint(base, true, en)).toBe("Settings changed. Start translation again to connect with the new settings.");
    expect(statusHint({ ...base, source: "source:room-microphone" }, false, en)).toBe(
      "Captures room speech with live bilingual captions.",
    );
    expect(statusHint({ ...base, source: "", readiness: null }, false, en)).toBe("Choose an audio source first.");
    expect(statusHint({ ...base, status: status("running") }, false, en)).toBeNull();
    expect(statusHint({ ...base, ...issue("Selected microphone is unavailable.") }, false, en)).toBeNull();
  });
});

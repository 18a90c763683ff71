import { echoAlignmentPlan, echoCancellationNeeded, externalEchoActive, relayProbeSummary } from "./devices";
import { defaultSettings } from "./record";

const speaker = { name: "Desk Speakers", deviceUid: "uid-1", routeSignature: "r1" };

describe("echo rules", () => {
  const marked = { ...defaultSettings(), externalEchoProcessing: true, externalEchoOutputUid: "uid-1" };
  it.each([
    ["built-in speaker always needs it", { ...speaker, isBuiltInSpeaker: true }, marked, true],
    ["headphones never", { ...speaker, isHeadphones: true }, defaultSettings(), false],
    ["an output with its own echo cancellation does not", speaker, marked, false],
    ["an unmarked speaker does", speaker, defaultSettings(), true],
    ["no output does not", null, defaultSettings(), false],
  ])("%s", (_name, output, record, needed) => {
    expect(echoCancellationNeeded(record, output)).toBe(needed);
  });

  it("an external mark counts only for that device", () => {
    expect(externalEchoActive(marked, { ...speaker, deviceUid: "uid-2" })).toBe(false);
    expect(externalEchoActive(marked, { ...speaker, isBuiltInSpeaker: true })).toBe(false);
  });

  it("plans the chosen microphone and the meeting's listed physical output", () => {
    const listing = {
      inputs: [{ name: "USB Mic" }, { name: "Built-in", isSystemDefault: true }],
      outputs: [{ ...speaker, looksVirtual: true }, { ...speaker, isSystemDefault: true }],
    };
    const record = { ...defaultSettings(), realInputDevice: "USB Mic" };
    expect(echoAlignmentPlan(record, listing, speaker)).toEqual({
      input: "USB Mic",
      output: "Desk Speakers",
      outputUid: "uid-1",
      changesInput: true,
      changesOutput: false,
    });
    expect(echoAlignmentPlan(record, listing, { ...speaker, routeSignature: "r2" })).toBeNull();
    expect(echoAlignmentPlan({ ...record, realInputDevice: "Gone" }, listing, speaker)).toBeNull();
  });
});

it("relayProbeSummary lists routes in the probe's order", () => {
  const labels = { auto: "Automatic", china: "China Mainland", global: "Global" };
  const probe = { routes: [{ id: "global", ms: 120 }, { id: "china", ms: null }] };
  expect(relayProbeSummary(probe, labels, "unavailable")).toBe("Global 120 ms · China Mainland unavailable");
});

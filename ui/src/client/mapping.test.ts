import { en } from "../i18n/en";
import { mapErrorText, mapStatusText } from "./mapping";

const a = en.live.audioErrors;
const s = en.settings;

describe("mapStatusText", () => {
  it.each([
    ["x Your captions are unavailable. y", en.live.captionsUnavailable],
    ["err original_blocks_synthesis", en.live.originalBlocksSynthesis],
    ["Meeting audio capture access denied.", s.audioCaptureDenied],
    ["Audio capture interrupted.", s.audioCaptureInterrupted],
    ["Realtime incoming connection unstable; lost 3", s.realtimeIncomingInterrupted],
    ["Realtime outgoing connection unstable; lost 3", s.realtimeInterrupted],
    ["Could not restore Mac audio devices.", s.audioRestoreFailed],
    ["Audio route changed or became unavailable.", s.audioFaultStopped],
    ["Echo protection requires the selected microphone and output to match", s.echoAlignmentRequired],
    ["The meeting application has multiple audio outputs.", s.meetingOutputAmbiguous],
    ["Cannot read the meeting application X", a.meetingOutputUnreadable],
    ["Cannot uniquely identify the selected audio device.", a.physicalDevicesRequired],
    ["No audio output was detected for the selected meeting application.", a.meetingAudioNotReady],
    ["speaker is not an aggregate or virtual output", a.meetingPhysicalOutput],
    ["Meeting audio route observation changed.", a.meetingOutputUnreadable],
    ["Audio device check timed out.", en.live.audioCheckTimedOut],
    ["Audio route changed during startup.", s.audioStartupRouteChanged],
    ["System echo cancellation could not start.", a.echoUnavailable],
    ["Room captions could not start.", a.roomCaptionsUnavailable],
    ["No microphone capture callbacks for 3 s", a.microphoneUnavailable],
    ["Stop Orvenna before changing the system microphone.", s.microphoneStopFirst],
    ["System audio devices changed.", s.devicesReconnect],
    // Prefix rows: the text is trimmed and one device-error marker is dropped first.
    ["echo cancellation only cancels audio played on the system default output now", a.echoOutputMismatch],
    ["  audio device error: echo cancellation only cancels audio played on the system default output x", a.echoOutputMismatch],
    ["Echo cancellation requires the meeting application and Orvenna to agree", a.echoOutputMismatch],
    ["Select your meeting application in Settings > Audio.", a.meetingAppRequired],
    ["Install the Orvenna Microphone in Settings > Audio, then retry.", a.micDriverRequired],
    ["Select a physical microphone and headphones or speakers in Settings > Audio and Mac Sound settings.", a.physicalDevicesRequired],
    ["Open the selected meeting application, then start again.", a.meetingAppClosed],
    ["Select your meeting application, not Orvenna itself.", a.wrongMeetingApp],
    ["In the meeting application's audio settings, change Speaker from X", a.oldSpeakerRoute],
    ["No system audio capture callbacks.", a.captureUnavailable],
    ["Meeting capture has received only silence.", a.captureSilent],
    ["Meeting audio format changed.", a.formatChanged],
    ["Meeting audio capture stopped after a device change.", a.captureStopped],
    ["Cannot list running applications: denied", a.listAppsFailed],
    // Status messages are whole-text matches.
    ["Idle.", en.live.statusMessages.idle],
    ["Opening audio devices…", en.live.statusMessages.starting],
    ["Opening audio devices...", en.live.statusMessages.starting],
    ["Orvenna running.", en.live.statusMessages.running],
    ["Stopping", en.live.statusMessages.stopping],
    ["Orvenna stopped.", en.live.statusMessages.stopped],
  ])("%s", (text, message) => {
    expect(mapStatusText(text, en)).toBe(message);
  });

  it("shows unknown texts unchanged, including a status message with more after it", () => {
    for (const text of ["Opening audio devices... again", " Idle.", "something else", "audio device error: x"])
      expect(mapStatusText(text, en)).toBe(text);
  });

  it("drops only one device-error marker, and only at the start", () => {
    const twice = "audio device error: audio device error: Meeting audio format changed.";
    expect(mapStatusText(twice, en)).toBe(twice);
  });
});

describe("mapErrorText", () => {
  const f = en.feedback;
  it.each([
    ["bridge: idle_timeout", f.idleTimeout],
    ["summary_empty_response", f.summaryProviderError],
    ["summary_invalid: Empty summary version.", f.summaryInvalid],
    ["summary_timeout", f.summaryTimeout],
    ["summary_connection_failed", f.summaryConnectionFailed],
    ["summary_provider_unavailable", f.summaryProviderError],
    ["summary_output_limit", f.summaryOutputLimit],
    ["summary_provider_error", f.summaryProviderError],
    ["summary_rate_limited", f.summaryRateLimited],
    ["summary_too_large", f.summaryTooLarge],
    ["summary_unavailable", f.summaryUnavailable],
    ["try_later", f.tryLater],
    ["service_unavailable", f.network],
    ["Microphone permission is required to start", en.live.microphonePermissionRequired],
    ["Selected microphone is unavailable: usb", en.live.microphoneUnavailable],
    ["Orvenna running.", en.live.statusMessages.running],
    ["Preview playback failed: no sink", f.playback],
    ["audio device refresh timed out", s.devicesUnavailable],
    ["Driver status refresh timed out", s.devicesUnavailable],
    ["Please stop translation before running this test.", f.stopFirst],
    ["API key is not set", f.missingKey],
    ["credentials missing for engine", f.missingKey],
    ["HTTP 401 Unauthorized", f.authentication],
    ["invalid access token", f.authentication],
    ["status 429 from service", f.quota],
    ["insufficient account balance", f.quota],
    ["rate-limit hit", f.quota],
    ["error sending request for url", f.network],
    ["Connection status read timed out.", f.network],
    ["connection refused", f.network],
    // Codes outrank patterns: a timeout of the summary is the summary's message, not the network's.
    ["summary_timeout: timed out", f.summaryTimeout],
  ])("%s", (text, message) => {
    expect(mapErrorText(text, en)).toBe(message);
  });

  it("falls back to the caller's text, or to the general failure", () => {
    expect(mapErrorText("mystery", en, "Could not export.")).toBe("Could not export.");
    expect(mapErrorText("mystery", en)).toBe(f.failed);
    // A number inside a word is not a status code.
    expect(mapErrorText("id 4290", en)).toBe(f.failed);
  });
});

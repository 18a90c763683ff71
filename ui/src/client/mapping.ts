// Turns the core's status and error texts into the user's language. The core's texts are matched
// by the fragments it is known to send; anything unmatched is shown as it came, never hidden.
import type { Dictionary } from "../i18n/en";

type Pick = (d: Dictionary) => string;

const containsRows: [string[], Pick][] = [
  [["Your captions are unavailable."], (d) => d.live.captionsUnavailable],
  [["original_blocks_synthesis"], (d) => d.live.originalBlocksSynthesis],
  [["Meeting audio capture access denied."], (d) => d.settings.audioCaptureDenied],
  [["Audio capture interrupted."], (d) => d.settings.audioCaptureInterrupted],
  [["Realtime incoming connection unstable;"], (d) => d.settings.realtimeIncomingInterrupted],
  [["Realtime outgoing connection unstable;"], (d) => d.settings.realtimeInterrupted],
  [["Could not restore Mac audio devices."], (d) => d.settings.audioRestoreFailed],
  [["Audio route changed or became unavailable."], (d) => d.settings.audioFaultStopped],
  [["Echo protection requires the selected microphone and output"], (d) => d.settings.echoAlignmentRequired],
  [["The meeting application has multiple audio outputs."], (d) => d.settings.meetingOutputAmbiguous],
  [
    [
      "The meeting application's speaker is unavailable.",
      "Cannot uniquely identify the meeting application's speaker.",
      "Cannot read the meeting application",
      "Cannot identify the meeting audio device.",
    ],
    (d) => d.live.audioErrors.meetingOutputUnreadable,
  ],
  [
    ["The selected audio device is unavailable.", "Cannot uniquely identify the selected audio device."],
    (d) => d.live.audioErrors.physicalDevicesRequired,
  ],
  [
    [
      "No audio output was detected for the selected meeting application.",
      "The selected meeting app has not opened audio yet.",
    ],
    (d) => d.live.audioErrors.meetingAudioNotReady,
  ],
  [["not an aggregate or virtual output"], (d) => d.live.audioErrors.meetingPhysicalOutput],
  [["Meeting audio route observation changed."], (d) => d.live.audioErrors.meetingOutputUnreadable],
  [["Audio device check timed out."], (d) => d.live.audioCheckTimedOut],
  [["Audio route changed during startup."], (d) => d.settings.audioStartupRouteChanged],
  [["System echo cancellation could not start."], (d) => d.live.audioErrors.echoUnavailable],
  [["Room captions could not start."], (d) => d.live.audioErrors.roomCaptionsUnavailable],
  [
    ["does not allow Orvenna to use the microphone", "No microphone capture callbacks"],
    (d) => d.live.audioErrors.microphoneUnavailable,
  ],
  [["Stop Orvenna before changing the system microphone."], (d) => d.settings.microphoneStopFirst],
  [["System audio devices changed."], (d) => d.settings.devicesReconnect],
];

const prefixRows: [string[], Pick][] = [
  [
    [
      "Echo cancellation requires the meeting application and Orvenna ",
      "echo cancellation only cancels audio played on the system default output ",
    ],
    (d) => d.live.audioErrors.echoOutputMismatch,
  ],
  [["Select your meeting application in Settings > Audio."], (d) => d.live.audioErrors.meetingAppRequired],
  [["Install the Orvenna Microphone in Settings > Audio, then retry."], (d) => d.live.audioErrors.micDriverRequired],
  [
    ["Select a physical microphone and headphones or speakers in Settings > Audio and Mac Sound settings."],
    (d) => d.live.audioErrors.physicalDevicesRequired,
  ],
  [["Open the selected meeting application, then start again."], (d) => d.live.audioErrors.meetingAppClosed],
  [["The selected meeting app has not opened audio yet."], (d) => d.live.audioErrors.meetingAudioNotReady],
  [["Select your meeting application, not Orvenna itself."], (d) => d.live.audioErrors.wrongMeetingApp],
  [
    ["In the meeting application's audio settings, change Speaker from"],
    (d) => d.live.audioErrors.oldSpeakerRoute,
  ],
  [["No system audio capture callbacks."], (d) => d.live.audioErrors.captureUnavailable],
  [["Meeting capture has received only silence."], (d) => d.live.audioErrors.captureSilent],
  [["Meeting audio format changed."], (d) => d.live.audioErrors.formatChanged],
  [["Meeting audio capture stopped after a device change."], (d) => d.live.audioErrors.captureStopped],
  [["Cannot list running applications"], (d) => d.live.audioErrors.listAppsFailed],
];

// Status messages are compared whole: the same words with more after them are another message.
const wholeRows: [string[], Pick][] = [
  [["Idle."], (d) => d.live.statusMessages.idle],
  [["Opening audio devices…", "Opening audio devices..."], (d) => d.live.statusMessages.starting],
  [["Orvenna running."], (d) => d.live.statusMessages.running],
  [["Stopping"], (d) => d.live.statusMessages.stopping],
  [["Orvenna stopped."], (d) => d.live.statusMessages.stopped],
];

const DEVICE_MARKER = "audio device error: ";

/** The message for a core status or error text, or the text itself when none is known. */
export function mapStatusText(text: string, d: Dictionary): string {
  for (const [needles, pick] of containsRows) if (needles.some((n) => text.includes(n))) return pick(d);
  let bare = text.trim();
  if (bare.startsWith(DEVICE_MARKER)) bare = bare.slice(DEVICE_MARKER.length);
  for (const [prefixes, pick] of prefixRows) if (prefixes.some((p) => bare.startsWith(p))) return pick(d);
  for (const [whole, pick] of wholeRows) if (whole.includes(text)) return pick(d);
  return text;
}

const errorCodes: [string, Pick][] = [
  ["idle_timeout", (d) => d.feedback.idleTimeout],
  ["summary_empty_response", (d) => d.feedback.summaryProviderError],
  ["summary_invalid", (d) => d.feedback.summaryInvalid],
  ["summary_timeout", (d) => d.feedback.summaryTimeout],
  ["summary_connection_failed", (d) => d.feedback.summaryConnectionFailed],
  ["summary_provider_unavailable", (d) => d.feedback.summaryProviderError],
  ["summary_output_limit", (d) => d.feedback.summaryOutputLimit],
  ["summary_provider_error", (d) => d.feedback.summaryProviderError],
  ["summary_rate_limited", (d) => d.feedback.summaryRateLimited],
  ["summary_too_large", (d) => d.feedback.summaryTooLarge],
  ["summary_unavailable", (d) => d.feedback.summaryUnavailable],
  ["try_later", (d) => d.feedback.tryLater],
  ["service_unavailable", (d) => d.feedback.network],
];

const patterns: [RegExp, Pick][] = [
  [/preview playback failed/i, (d) => d.feedback.playback],
  [/audio device refresh timed out|driver status refresh timed out/i, (d) => d.settings.devicesUnavailable],
  [/stop .*before running this test/i, (d) => d.feedback.stopFirst],
  [
    /(?:api[ _-]?key|access[ _-]?token|app[ _-]?id|credentials?).*(?:not set|not configured|missing|empty)/i,
    (d) => d.feedback.missingKey,
  ],
  [/\b(?:401|403|unauthorized|forbidden)\b|invalid.*(?:key|token)|authentication failed/i, (d) => d.feedback.authentication],
  [/\b(?:402|429|quota)\b|insufficient.*(?:balance|credit)|rate.?limit/i, (d) => d.feedback.quota],
  [
    /timed?\s*out|timeout|connection (?:refused|reset)|dns|failed to (?:connect|fetch)|error sending request/i,
    (d) => d.feedback.network,
  ],
];

/** The message for any error text of a command or check; `fallback` when nothing is known. */
export function mapErrorText(text: string, d: Dictionary, fallback: string = d.feedback.failed): string {
  for (const [code, pick] of errorCodes) if (text.includes(code)) return pick(d);
  if (text.includes("Microphone permission is required")) return d.live.microphonePermissionRequired;
  if (text.includes("Selected microphone is unavailable")) return d.live.microphoneUnavailable;
  const status = mapStatusText(text, d);
  if (status !== text) return status;
  for (const [pattern, pick] of patterns) if (pattern.test(text)) return pick(d);
  return fallback;
}

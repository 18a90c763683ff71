// What the status card shows, as pure functions of the page's conditions: the connection
// button's label and whether it can be pressed, the status line and the hint under it.
import type { ConnectionStatus } from "../app/commands";
import type { Dictionary } from "../i18n";
import type { EchoPlan } from "../settings/devices";
import { ROOM_MICROPHONE } from "./sources";

export interface Readiness {
  plan: EchoPlan | null;
  issue: string | null;
  /** The issue only says the meeting application has not played audio yet. */
  waiting: boolean;
}

const WAITING_TEXTS = [
  "No audio output was detected for the selected meeting application.",
  "Open the selected meeting application, then start again.",
];
const AUDIO_SETTINGS_TEXTS = [
  "Microphone permission is required",
  "Selected microphone is unavailable",
  "Install the Orvenna Microphone",
];

export const isWaitingText = (text: string): boolean => WAITING_TEXTS.some((w) => text.includes(w));
export const needsAudioSettings = (issue: string | null | undefined): boolean =>
  !!issue && AUDIO_SETTINGS_TEXTS.some((w) => issue.includes(w));
export const isEchoAlignmentError = (text: string | null | undefined): boolean =>
  !!text && text.includes("Echo protection requires the selected microphone and output");

export type Interruption = "permission" | "capture" | "route";

// The macOS capture steps that fail with the "!hog" code when audio recording access is taken away.
const PERMISSION_LOST =
  /(?:Create meeting audio tap|Read meeting capture format|Create capture device|Start system audio recording|Update meeting capture): Core Audio error 560492391\./;

export function interruption(status: ConnectionStatus): Interruption | null {
  if (status.phase !== "error") return null;
  if (status.message.includes("Meeting audio capture access denied.") || PERMISSION_LOST.test(status.lastError ?? ""))
    return "permission";
  if (status.message.includes("Audio capture interrupted.")) return "capture";
  if (status.message.includes("Audio route changed or became unavailable.")) return "route";
  return null;
}

export const isIdleStop = (status: ConnectionStatus): boolean =>
  status.phase === "error" && (status.message.includes("idle_timeout") || (status.lastError ?? "").includes("idle_timeout"));

export const idleLike = (status: ConnectionStatus): boolean =>
  status.phase === "idle" || status.phase === "error" || status.phase === "waiting";

export interface PageConditions {
  status: ConnectionStatus;
  /** The status hook has accepted a snapshot. */
  statusRead: boolean;
  statusError: boolean;
  stopping: boolean;
  starting: boolean;
  awaitingAudio: boolean;
  /** A start attempt is in progress. */
  attempt: boolean;
  appsLoaded: boolean;
  source: string;
  /** The applications list offers the room microphone source. */
  roomOffered: boolean;
  /** The readiness result for the current settings, if any. */
  readiness: Readiness | null;
}

export interface Derived {
  unreadable: boolean;
  active: boolean;
  busy: boolean;
  checking: boolean;
  plan: EchoPlan | null;
  issue: string | null;
  blocking: boolean;
  canStart: boolean;
  ready: boolean;
}

export function derive(c: PageConditions): Derived {
  const phase = c.status.phase;
  const idle = idleLike(c.status);
  const unreadable = !c.statusRead && c.statusError;
  const active =
    c.stopping || c.starting || c.awaitingAudio || ["waiting", "starting", "running", "stopping"].includes(phase);
  const busy = c.stopping || phase === "starting" || phase === "stopping";
  const checking = idle && (!c.appsLoaded || (!!c.source && !c.readiness));
  const plan = idle ? (c.readiness?.plan ?? null) : null;
  const issue = idle ? (c.readiness?.issue ?? null) : null;
  const blocking = !!issue && !c.readiness?.waiting;
  const sourceUsable = !!c.source && (c.source !== ROOM_MICROPHONE || c.roomOffered);
  const canStart = c.appsLoaded && sourceUsable && c.statusRead;
  const ready = canStart && idle && !c.attempt && !checking;
  return { unreadable, active, busy, checking, plan, issue, blocking, canStart, ready };
}

export type ButtonLabel =
  | "retry"
  | "stop"
  | "openAudioSettings"
  | "syncAndStart"
  | "reconnect"
  | "startBridge";

export interface ConnectionButton {
  label: ButtonLabel;
  disabled: boolean;
  busy: boolean;
  primary: boolean;
  /** What a click does. */
  action: "retryStatus" | "stop" | "start" | "none";
}

export function connectionButton(c: PageConditions): ConnectionButton {
  const d = derive(c);
  const needsAudio = needsAudioSettings(d.issue);
  let label: ButtonLabel;
  if (d.unreadable) label = "retry";
  else if (d.active) label = "stop";
  else if (needsAudio) label = "openAudioSettings";
  else if (d.blocking) label = "retry";
  else if (d.plan) label = "syncAndStart";
  else if (interruption(c.status)) label = "reconnect";
  else if (
    c.status.phase === "error" &&
    !isIdleStop(c.status) &&
    !(isEchoAlignmentError(c.status.message) && (d.plan || d.blocking))
  )
    label = "retry";
  else label = "startBridge";

  const disabled =
    d.busy ||
    (!d.active && !d.unreadable && (d.checking || (!d.canStart && !needsAudio) || (!d.issue && !d.ready)));
  const action = d.unreadable ? "retryStatus" : d.active ? "stop" : idleLike(c.status) ? "start" : "none";
  return { label, disabled, busy: d.busy, primary: !d.active, action };
}

export interface StatusLine {
  style: "waiting" | "paused" | "idle" | ConnectionStatus["phase"];
  text: string;
}

export function statusLine(c: PageConditions, dict: Dictionary): StatusLine {
  const d = derive(c);
  const live = dict.live;
  const idle = idleLike(c.status);
  const stop = interruption(c.status);
  const idleStop = isIdleStop(c.status);
  const style: StatusLine["style"] =
    c.awaitingAudio || (c.attempt && idle) || d.checking ? "waiting" : stop ? "paused" : idleStop ? "idle" : c.status.phase;
  let text: string;
  if (d.unreadable) text = live.connectionUnavailable;
  else if (c.awaitingAudio) text = live.awaitingMeeting;
  else if (c.attempt && idle) text = live.preparingAudio;
  else if (d.checking) text = live.checkingAudio;
  else if (d.plan || d.blocking) text = d.plan || needsAudioSettings(d.issue) ? live.audioSetupNeeded : live.audioNotReady;
  else if (c.status.phase === "idle") text = live.notStarted;
  else if (stop) text = live.audioPaused;
  else if (idleStop) text = live.idleStopped;
  else text = c.status.phase === "waiting" ? live.waitingForMeeting : live.phases[c.status.phase];
  return { style, text };
}

/** The line under the status while nothing runs, or null. */
export function statusHint(c: PageConditions, settingsChangedWhileWaiting: boolean, dict: Dictionary): string | null {
  const d = derive(c);
  if (!c.statusRead || c.status.phase !== "idle" || c.attempt || d.plan || d.blocking || d.checking) return null;
  const live = dict.live;
  if (!c.source) return live.pickSourceFirst;
  if (c.awaitingAudio) return live.awaitingMeetingBody;
  if (c.source === ROOM_MICROPHONE) return live.sourceApps.roomHint;
  if (settingsChangedWhileWaiting) return live.waitingSettingsChanged;
  return live.startBeforeMeeting;
}

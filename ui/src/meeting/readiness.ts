// Whether the audio is ready for a start with given settings, and the wait for a meeting
// application that has not played anything yet.
import { audioDeviceSnapshot, meetingAudioOutput, microphonePermission } from "../app/commands";
import { withTimeout } from "../client/async";
import { reportUiError } from "../client/errors";
import { echoAlignmentPlan, echoCancellationNeeded, type AudioDevice, type DeviceListing } from "../settings/devices";
import type { Settings } from "../settings/record";
import { physicalInput } from "../settings/store";
import { isWaitingText, type Readiness } from "./conditions";
import { ROOM_MICROPHONE } from "./sources";

export const READINESS_TIMEOUT_MS = 5000;
export const READINESS_INTERVAL_MS = 1500;
export const VIRTUAL_MICROPHONE = "Orvenna Microphone";

/** The settings a readiness result depends on; a result for another key counts as none. */
export const readinessKey = (s: Settings): string =>
  JSON.stringify([s.incomingApp, s.realInputDevice, s.externalEchoProcessing, s.externalEchoOutputUid]);

const ready: Readiness = { plan: null, issue: null, waiting: false };
const issue = (text: string, waiting = false): Readiness => ({ plan: null, issue: text, waiting });

const errorText = (e: unknown): string => (e instanceof Error ? e.message : String(e));

/** One check, in a fixed order so the user is always pointed at the first thing to fix. */
export async function checkAudioReadiness(settings: Settings): Promise<Readiness> {
  const room = settings.incomingApp === ROOM_MICROPHONE;
  let listing: DeviceListing | null;
  let meeting: { output: AudioDevice | null; issue: string | null } | null;
  let permission: string;
  try {
    [listing, meeting, permission] = await withTimeout(
      Promise.all([
        room ? null : (audioDeviceSnapshot() as Promise<DeviceListing>),
        room ? null : (meetingAudioOutput(settings.incomingApp) as Promise<{ output: AudioDevice | null; issue: string | null }>),
        microphonePermission(),
      ]),
      READINESS_TIMEOUT_MS,
      "Audio device check timed out.",
    );
  } catch (e) {
    reportUiError("audio-preflight.check", e);
    return issue(errorText(e));
  }
  if (permission !== "granted") return issue("Microphone permission is required before starting translation.");
  if (room || !listing || !meeting) return ready;
  if (!listing.outputs.some((d) => d.name === VIRTUAL_MICROPHONE))
    return issue("Install the Orvenna Microphone in Settings > Audio, then retry.");
  if (!physicalInput(listing.inputs, settings.realInputDevice)) return issue("Selected microphone is unavailable.");
  if (meeting.issue) return issue(meeting.issue, isWaitingText(meeting.issue));
  if (!meeting.output) return issue("Cannot read the meeting application's audio output.");
  if (!echoCancellationNeeded(settings, meeting.output)) return ready;
  const plan = echoAlignmentPlan(settings, listing, meeting.output);
  if (!plan) return issue("Meeting audio route observation changed.");
  if (!plan.changesInput && !plan.changesOutput) return ready;
  return { plan, issue: null, waiting: false };
}

export type Check = (settings: Settings) => Promise<Readiness>;

export interface WaitingPoller {
  readonly settings: Settings;
  readonly aborted: boolean;
  /** Continues the same wait with other settings (a new source picked while waiting). */
  retarget(settings: Settings): void;
  abort(): void;
  /** Checks until the answer is not a wait; null when aborted or a check failed. */
  run(onWaiting: (result: Readiness) => void): Promise<{ settings: Settings; result: Readiness } | null>;
}

export function createWaitingPoller(
  initial: Settings,
  check: Check = checkAudioReadiness,
  intervalMs = READINESS_INTERVAL_MS,
): WaitingPoller {
  let settings = initial;
  let aborted = false;
  let target = 0;
  let wake: (() => void) | null = null;
  const interrupt = () => {
    const w = wake;
    wake = null;
    w?.();
  };
  return {
    get settings() {
      return settings;
    },
    get aborted() {
      return aborted;
    },
    retarget(next) {
      settings = next;
      target += 1;
      interrupt();
    },
    abort() {
      aborted = true;
      interrupt();
    },
    async run(onWaiting) {
      while (!aborted) {
        const asked = settings;
        const askedTarget = target;
        let result: Readiness;
        try {
          result = await check(asked);
        } catch {
          return null;
        }
        if (aborted) return null;
        if (askedTarget !== target) continue; // that answer was for the settings left behind
        if (!result.waiting) return { settings: asked, result };
        onWaiting(result);
        if (aborted || askedTarget !== target) continue;
        await new Promise<void>((resolve) => {
          const timer = setTimeout(() => {
            wake = null;
            resolve();
          }, intervalMs);
          wake = () => {
            clearTimeout(timer);
            resolve();
          };
        });
      }
      return null;
    },
  };
}

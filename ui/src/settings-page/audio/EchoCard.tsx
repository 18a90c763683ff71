// Echo cancellation: what the meeting's output device means for it, syncing the system's default
// devices when they differ from the plan, and the opt-out for hardware with its own processing.
import { useCallback, useEffect, useRef, useState } from "react";
import { prepareEchoDevices } from "../../app/commands";
import { errorMessage } from "../../client/errors";
import { dictionaryFor, t } from "../../i18n";
import {
  echoAlignmentPlan,
  echoCancellationNeeded,
  externalEchoActive,
  type AudioDevice,
  type EchoPlan,
} from "../../settings/devices";
import type { Settings } from "../../settings/record";
import type { DeviceListingHook, Listing, MeetingOutput } from "./hooks";

export const SYNCED_MS = 3000;

export interface EchoState {
  output: AudioDevice | null;
  issue: string | null;
  needed: boolean;
  plan: EchoPlan | null;
  changes: boolean;
  shown: boolean;
  busy: boolean;
  synced: boolean;
  /** The last alignment error, only while it still applies. */
  error: string | null;
  align(): Promise<void>;
}

const alignmentKey = (s: Settings, output: AudioDevice | null) =>
  `${s.incomingApp}\n${s.realInputDevice ?? ""}\n${output?.routeSignature ?? ""}`;

export function useEchoAlignment(
  settings: Settings,
  onChange: (record: Settings) => void,
  listing: DeviceListingHook,
  meetingOutput: MeetingOutput | null,
  bridgeBusy: boolean,
): EchoState {
  const d = dictionaryFor(settings.uiLocale).settings;
  const [busy, setBusy] = useState(false);
  const [synced, setSynced] = useState(false);
  const [failure, setFailure] = useState<{ text: string; key: string } | null>(null);
  const running = useRef(false);
  const latest = useRef({ settings, onChange, listing });
  useEffect(() => {
    latest.current = { settings, onChange, listing };
  });
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);

  const output = meetingOutput?.output ?? null;
  const issue = meetingOutput?.issue ?? null;
  const needed = echoCancellationNeeded(settings, output);
  const plan = needed ? echoAlignmentPlan(settings, { inputs: listing.inputs, outputs: listing.outputs }, output) : null;
  const changes = !!plan && (plan.changesInput || plan.changesOutput);
  const shown = !issue && (changes || (!!output && !output.isBuiltInSpeaker && !output.isHeadphones));
  const key = alignmentKey(settings, output);

  const align = useCallback(async () => {
    if (running.current || !plan) return;
    const { settings: record } = latest.current;
    const errorKey = alignmentKey(record, output);
    setFailure(null);
    if (bridgeBusy) {
      setFailure({ text: d.audioStopFirst, key: errorKey });
      return;
    }
    running.current = true;
    setBusy(true);
    const app = record.incomingApp;
    try {
      const fresh = (await prepareEchoDevices(plan.input, plan.output, plan.outputUid, app)) as Listing;
      latest.current.listing.acceptListing(fresh);
      const inputOk = (fresh.inputs ?? []).some((x) => x.isSystemDefault && x.name === plan.input);
      const outputOk = (fresh.outputs ?? []).some((x) => x.isSystemDefault && x.deviceUid === plan.outputUid);
      if (!inputOk || !outputOk) throw new Error(d.audioSetupFailed);
      const now = latest.current.settings;
      if (now.incomingApp !== app) return;
      latest.current.onChange({ ...now, echoCancellation: true, realInputDevice: plan.input });
      setSynced(true);
      clearTimeout(timer.current);
      timer.current = setTimeout(() => setSynced(false), SYNCED_MS);
    } catch (e) {
      setFailure({ text: errorMessage(e), key: errorKey });
    } finally {
      running.current = false;
      setBusy(false);
    }
  }, [plan, output, bridgeBusy, d]);

  const error = failure && failure.key === key && changes ? failure.text : null;
  return { output, issue, needed, plan, changes, shown, busy, synced: synced && needed, error, align };
}

export function EchoCard({
  settings,
  onChange,
  echo,
  bridgeBusy,
}: {
  settings: Settings;
  onChange: (record: Settings) => void;
  echo: EchoState;
  bridgeBusy: boolean;
}) {
  const d = dictionaryFor(settings.uiLocale).settings;
  if (!echo.shown && !echo.synced) return null;
  const { output, plan } = echo;
  const external = externalEchoActive(settings, output);
  const status = echo.changes
    ? d.echoAlignIntro
    : !output
      ? d.echoAwaitingMeeting
      : output.isBuiltInSpeaker
        ? d.echoBuiltInProtection
        : output.isHeadphones
          ? d.echoHeadphoneProtection
          : external
            ? d.echoExternalActive
            : d.echoUnknownProtection;
  const otherDevice = !!output && !output.isBuiltInSpeaker && !output.isHeadphones;
  return (
    <section className="card echo-card" aria-label={d.echoAec}>
      <h3>{d.echoAec}</h3>
      <p className="dim">{status}</p>
      {otherDevice && (
        <label className="check">
          <input
            type="checkbox"
            checked={external}
            disabled={bridgeBusy || echo.busy || !output}
            onChange={(e) =>
              onChange(
                e.target.checked
                  ? { ...settings, externalEchoOutputUid: output?.deviceUid ?? null, externalEchoProcessing: true }
                  : { ...settings, externalEchoOutputUid: null, externalEchoProcessing: false },
              )
            }
          />
          <span>
            {d.echoExternalProcessing}
            <small className="dim block">{d.echoExternalProcessingHint}</small>
          </span>
        </label>
      )}
      {echo.changes && plan && (
        <>
          {plan.changesOutput && <p>{t(d.echoAlignOutput, { device: plan.output })}</p>}
          {plan.changesInput && <p>{t(d.echoAlignInput, { device: plan.input })}</p>}
          <button type="button" className="btn primary" disabled={echo.busy} aria-busy={echo.busy} onClick={() => void echo.align()}>
            {echo.busy ? d.echoAlignBusy : d.echoAlignAction}
          </button>
        </>
      )}
      {echo.synced && (
        <p className="status-ok" role="status">
          {d.echoAutoEnabled}
        </p>
      )}
    </section>
  );
}

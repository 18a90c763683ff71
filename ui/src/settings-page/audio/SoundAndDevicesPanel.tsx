// Microphone permission, the microphone and meeting application choices, and their level checks.
import { useState } from "react";
import { mapErrorText } from "../../client/mapping";
import { dictionaryFor } from "../../i18n";
import { productName } from "../../i18n";
import type { AudioDevice } from "../../settings/devices";
import type { Settings } from "../../settings/record";
import type { AudioApplication } from "../../meeting/sources";
import { ROOM_MICROPHONE, type AudioChecks, type LevelResult } from "./hooks";
import { soundTexts, type SoundText } from "./texts";

export interface SoundAndDevicesPanelProps {
  settings: Settings;
  onChange: (record: Settings) => void;
  audio: AudioChecks;
  /** The bridge is busy or its status is not known yet. */
  disabled: boolean;
  statusUnknown: boolean;
  applications: readonly AudioApplication[];
  inputs: readonly AudioDevice[];
  loaded: boolean;
  refresh: () => Promise<unknown>;
  deviceError: string | null;
}

type Tone = "ok" | "warn" | "err" | "idle";

export const physicalInputs = (inputs: readonly AudioDevice[]) =>
  inputs.filter((d) => !d.looksVirtual && !d.isBridgeDevice);

function Pill({ tone, text }: { tone: Tone; text: string }) {
  return (
    <span className={`pill pill-${tone}`} data-tone={tone}>
      {text}
    </span>
  );
}

function levelPill(running: boolean, result: LevelResult | null, text: SoundText) {
  if (running) return <Pill tone="warn" text={text.levelChecking} />;
  if (!result) return null;
  return result.state === "audible" ? <Pill tone="ok" text={text.audible} /> : <Pill tone="warn" text={text.silent} />;
}

const PERMISSION_TONE: Record<string, Tone> = {
  granted: "ok",
  "not-determined": "warn",
  denied: "err",
  restricted: "err",
  unavailable: "err",
};

export function SoundAndDevicesPanel(props: SoundAndDevicesPanelProps) {
  const { settings, onChange, audio, disabled, applications, inputs, loaded, deviceError } = props;
  const d = dictionaryFor(settings.uiLocale);
  const text = soundTexts(settings.uiLocale);
  const [refreshing, setRefreshing] = useState(false);
  const checking = audio.busy !== null;
  const physical = physicalInputs(inputs);
  const chosen = settings.realInputDevice;
  const chosenAbsent = chosen !== null && !physical.some((x) => x.name === chosen);
  const permission = audio.permission;

  const micPill =
    permission === "granted" ? (
      levelPill(audio.busy === "microphone", audio.microphone, text)
    ) : (
      <Pill
        tone={permission === null ? "idle" : (PERMISSION_TONE[permission] ?? "err")}
        text={permission === null ? text.notRead : (text[permission as keyof SoundText] ?? text.unavailable)}
      />
    );

  const microphoneHint = (() => {
    if (audio.busy === "request") return text.promptHint;
    if (permission === "denied") return text.deniedHint.replace("{product}", productName(settings.uiLocale));
    if (permission === "restricted") return text.restrictedHint;
    if (permission === "unavailable") return text.unavailableHint;
    if (permission === "granted" && audio.microphone && audio.microphone.state !== "audible")
      return text.silentMicrophoneHint;
    return null;
  })();

  const app = settings.incomingApp;
  const appRunning = applications.some((a) => a.bundleId === app);
  const meetingSilent = !!audio.system && audio.system.state !== "audible";
  const meetingFailed = audio.error !== null && audio.errorTarget === "system";

  const failure =
    audio.error === null
      ? null
      : audio.errorTarget === "microphone"
        ? text.microphoneFailed
        : audio.errorTarget === "system"
          ? text.meetingFailed
          : audio.errorTarget === "request"
            ? text.requestFailed
            : text.settingsFailed;

  const refreshAll = async () => {
    setRefreshing(true);
    try {
      await Promise.all([audio.refresh(), props.refresh()]);
    } catch {
      // Both readers show their own failure.
    } finally {
      setRefreshing(false);
    }
  };

  return (
    <section className="card sound-panel" aria-label={text.title}>
      <div className="card-head">
        <h3>{text.title}</h3>
        <button
          type="button"
          className="btn quiet small"
          onClick={refreshAll}
          disabled={checking || refreshing}
          aria-label={d.settings.refreshDevices}
        >
          {d.settings.refreshDevices}
        </button>
      </div>
      {disabled && (
        <p className="status-warn" role="status">
          {props.statusUnknown ? text.statusUnknown : text.busy}
        </p>
      )}
      {failure && (
        <p className="status-err" role="alert">
          {failure}
        </p>
      )}

      <div className="sound-block" data-block="microphone">
        <div className="card-head">
          <h4>{text.microphoneBlock}</h4>
          {micPill}
        </div>
        <div className="field">
          <label htmlFor="input-device">{text.inputLabel}</label>
          <select
            id="input-device"
            value={chosen ?? ""}
            disabled={disabled || checking}
            onChange={(e) => onChange({ ...settings, realInputDevice: e.target.value === "" ? null : e.target.value })}
          >
            <option value="">{text.systemDefault}</option>
            {chosenAbsent && <option value={chosen}>{`${chosen} · ${text.absentSuffix}`}</option>}
            {physical.map((x) => (
              <option key={x.name} value={x.name}>
                {x.name}
              </option>
            ))}
          </select>
        </div>
        {deviceError ? (
          <p className="status-err" role="alert">
            {deviceError}
          </p>
        ) : (
          loaded && physical.length === 0 && <p className="status-warn">{d.settings.noMicrophone}</p>
        )}
        <div className="actions">
          {permission === "not-determined" && (
            <button type="button" className="btn primary" disabled={disabled || checking} onClick={() => audio.run("request")}>
              {text.allow}
            </button>
          )}
          {permission === "granted" && (
            <button
              type="button"
              className="btn soft"
              disabled={disabled || checking || physical.length === 0}
              onClick={() => audio.run("microphone")}
            >
              {audio.busy === "microphone" ? text.listening : text.testMicrophone}
            </button>
          )}
          {(permission === "denied" || permission === "unavailable") && (
            <button type="button" className="btn soft" onClick={() => audio.openSettings("microphone")}>
              {text.openSettings}
            </button>
          )}
        </div>
        {microphoneHint && <p className="hint">{microphoneHint}</p>}
      </div>

      <div className="sound-block" data-block="meeting">
        <div className="card-head">
          <h4>{text.meetingBlock}</h4>
          {levelPill(audio.busy === "system", audio.system, text)}
        </div>
        <div className="field">
          <label htmlFor="meeting-app">{text.appLabel}</label>
          <select
            id="meeting-app"
            value={app}
            disabled={disabled || checking}
            onChange={(e) => onChange({ ...settings, incomingApp: e.target.value })}
          >
            <option value="">{text.appEmpty}</option>
            {app && !appRunning && <option value={app}>{text.appClosed}</option>}
            {applications.map((a) => (
              <option key={a.bundleId} value={a.bundleId}>
                {a.bundleId === ROOM_MICROPHONE ? d.live.sourceApps.roomMicrophone : a.name}
              </option>
            ))}
          </select>
        </div>
        <div className="actions">
          <button
            type="button"
            className="btn soft"
            disabled={disabled || checking || !app || app === ROOM_MICROPHONE}
            onClick={() => audio.run("system")}
          >
            {audio.busy === "system" ? text.listening : text.checkMeeting}
          </button>
          {(meetingSilent || meetingFailed) && (
            <button type="button" className="btn quiet" onClick={() => audio.openSettings("system")}>
              {text.openSettings}
            </button>
          )}
        </div>
        <p className="hint">{meetingSilent ? text.meetingSilentHint : text.meetingFirstHint}</p>
      </div>
    </section>
  );
}

/** The device error the panel shows: a listing failure first, else the alignment's own message. */
export function panelDeviceError(
  listingError: string | null,
  echoError: string | null,
  uiLocale: string,
): string | null {
  const d = dictionaryFor(uiLocale);
  if (listingError) return mapErrorText(listingError, d, d.settings.devicesUnavailable);
  if (!echoError) return null;
  if (echoError === d.settings.audioStopFirst || echoError === d.settings.audioSetupFailed) return echoError;
  return mapErrorText(echoError, d, d.settings.devicesUnavailable);
}

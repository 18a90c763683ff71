// The three-step guide a new user sees first: microphone access, the virtual microphone, then how
// to start a meeting. It lends the audio section's panels rather than keeping state of its own.
import { useEffect, useRef, useState, type ReactNode } from "react";
import { relayProbe } from "../../app/commands";
import { dictionaryFor, t } from "../../i18n";
import type { AudioChecks } from "../audio/hooks";

export type StepId = "sound" | "microphone" | "try";
const STEPS: readonly StepId[] = ["sound", "microphone", "try"];

export interface SetupGuideProps {
  locale: string;
  audio: AudioChecks;
  driverReady: boolean;
  microphoneName: string | null;
  permissionsPanel: ReactNode;
  driverPanel: ReactNode;
  onLeave: (completed: boolean) => Promise<void>;
}

/** Which steps are done, and the step shown when the user picked none. */
export function guideSteps(permission: string | null, driverReady: boolean) {
  const sound = permission === "granted";
  const done: Record<StepId, boolean> = { sound, microphone: driverReady, try: sound && driverReady };
  const initial: StepId = done.try ? "try" : sound ? "microphone" : "sound";
  return { done, initial };
}

/** "Still needed: …" for the first two steps not done, or null when both are. */
export function stillNeeded(locale: string, done: Record<StepId, boolean>): string | null {
  const d = dictionaryFor(locale).setup;
  const items = (["sound", "microphone"] as const).filter((s) => !done[s]).map((s) => d.steps[s]);
  return items.length ? t(d.incomplete, { items: items.join(locale === "zh-CN" ? "、" : ", ") }) : null;
}

type Connection = { state: "checking" } | { state: "done"; ms: number | null };

export function SetupGuide(props: SetupGuideProps) {
  const { locale, audio, driverReady } = props;
  const d = dictionaryFor(locale).setup;
  const [picked, setPicked] = useState<StepId | null>(null);
  const [leaving, setLeaving] = useState(false);
  const [saveError, setSaveError] = useState(false);
  const [connection, setConnection] = useState<Connection>({ state: "checking" });
  const { done, initial } = guideSteps(audio.permission, driverReady);
  const step = picked ?? initial;
  const index = STEPS.indexOf(step);
  const checking = audio.busy !== null;
  const probe = useRef(0);

  useEffect(() => {
    if (step !== "try") return;
    const mine = ++probe.current;
    // eslint-disable-next-line react-hooks/set-state-in-effect -- each visit to the step probes afresh
    setConnection({ state: "checking" });
    relayProbe().then(
      (r) => {
        if (probe.current !== mine) return;
        const times = r.routes.map((x) => x.ms).filter((ms): ms is number => typeof ms === "number");
        setConnection({ state: "done", ms: times.length ? Math.min(...times) : null });
      },
      () => {
        if (probe.current === mine) setConnection({ state: "done", ms: null });
      },
    );
    const counter = probe;
    return () => {
      counter.current++;
    };
  }, [step]);

  const leave = async (completed: boolean) => {
    setLeaving(true);
    setSaveError(false);
    try {
      await props.onLeave(completed);
    } catch {
      setSaveError(true);
    } finally {
      setLeaving(false);
    }
  };

  const permission = audio.permission;
  const microphoneStep = (
    <section className="card">
      <h3>{d.micTitle}</h3>
      <p className="dim">{d.micBody}</p>
      {permission === "granted" ? (
        <div className="status-ok" role="status">
          <strong>{d.micReady}</strong> {t(d.micReadyDevice, { device: props.microphoneName ?? d.micSystemDefault })}
        </div>
      ) : audio.busy === "request" ? (
        <p className="status-warn">{d.micPrompting}</p>
      ) : permission === "not-determined" ? (
        <button type="button" className="btn primary" disabled={checking} onClick={() => void audio.run("request")}>
          {d.micAllow}
        </button>
      ) : permission === "denied" || permission === "unavailable" ? (
        <>
          <p className="status-err">{permission === "denied" ? d.micDenied : d.micUnavailable}</p>
          <button type="button" className="btn soft" onClick={() => void audio.openSettings("microphone")}>
            {d.micOpenSettings}
          </button>
        </>
      ) : permission === "restricted" ? (
        <p className="status-err">{d.micRestricted}</p>
      ) : null}
      <details className="disclosure">
        <summary>{d.micAdvancedToggle}</summary>
        {props.permissionsPanel}
      </details>
    </section>
  );

  const driverStep = (
    <section className="card">
      <h3>{d.driverTitle}</h3>
      <p className="dim">{d.driverIntro}</p>
      {props.driverPanel}
    </section>
  );

  const missing = stillNeeded(locale, done);
  const tryStep = (
    <section className="card">
      <h3>{d.meetingTitle}</h3>
      <p className={connection.state === "checking" ? "dim" : "status-ok"} role="status" data-connection>
        {connection.state === "checking"
          ? d.connectionChecking
          : connection.ms !== null
            ? t(d.connectionReady, { ms: connection.ms })
            : d.connectionConnected}
      </p>
      <ol>
        <li>{t(d.meetingStep1, { device: "Orvenna Microphone" })}</li>
        <li>{d.meetingStep2}</li>
      </ol>
      {missing && <p className="status-warn">{missing}</p>}
    </section>
  );

  return (
    <div className="setup-guide" data-step={step}>
      <section className="card">
        <div className="card-head">
          <div>
            <h2>{d.title}</h2>
            <p className="dim">{d.intro}</p>
          </div>
          <button type="button" className="btn quiet" disabled={leaving || checking} onClick={() => void leave(false)}>
            {d.setUpLater}
          </button>
        </div>
        <nav className="stepper" aria-label={d.stepsLabel}>
          {STEPS.map((s, i) => (
            <button
              key={s}
              type="button"
              className="step"
              aria-current={s === step ? "step" : undefined}
              data-done={done[s]}
              disabled={checking || leaving}
              onClick={() => setPicked(s)}
            >
              <span className="step-badge" aria-hidden="true">
                {done[s] ? "✓" : i + 1}
              </span>
              {d.steps[s]}
            </button>
          ))}
        </nav>
      </section>
      {step === "sound" ? microphoneStep : step === "microphone" ? driverStep : tryStep}
      {saveError && (
        <p className="status-err" role="alert">
          {d.saveError}
        </p>
      )}
      <div className="actions guide-footer">
        {index > 0 && (
          <button type="button" className="btn quiet" disabled={leaving} onClick={() => setPicked(STEPS[index - 1])}>
            {d.back}
          </button>
        )}
        {index < STEPS.length - 1 ? (
          <button
            type="button"
            className="btn primary"
            disabled={!done[step] || checking}
            onClick={() => setPicked(STEPS[index + 1])}
          >
            {d.continue}
          </button>
        ) : (
          <button
            type="button"
            className="btn primary"
            disabled={!done.try || leaving}
            onClick={() => void leave(true)}
          >
            {d.finish}
          </button>
        )}
      </div>
    </div>
  );
}

// The Meeting tab: the sound source, the audio readiness, start and stop, the microphone, how the
// other side is heard, and below them the captions card.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import type { MicMode } from "../app/commands";
import type { MeetingPageProps } from "../app/pages";
import { CaptionsCard } from "../captions/CaptionsCard";
import { mapErrorText } from "../client/mapping";
import { isRunningGeneration } from "../client/notices";
import { dictionaryFor, t } from "../i18n";
import { effectiveIncomingMode, isRealtimeEngine } from "../settings/record";
import { useMeetingActionPublisher } from "./actionRelay";
import {
  idleLike,
  interruption,
  isEchoAlignmentError,
  isWaitingText,
  statusHint,
  statusLine,
} from "./conditions";
import { MicSwitch, SourcePicker, SpeechComposer } from "./controls";
import { useMicControl } from "./micControl";
import { createPushToTalk, type PushToTalk } from "./pushToTalk";
import { settingsChangedSinceStart, useMeetingSession } from "./session";
import { ROOM_MICROPHONE } from "./sources";
import "./meeting.css";


const errorText = (e: unknown): string => (e instanceof Error ? e.message : String(e));

export function MeetingPage(props: MeetingPageProps) {
  const { settings, active } = props;
  const dict = dictionaryFor(settings.uiLocale);
  const live = dict.live;
  const mic = useMicControl();
  const ptt = useRef<PushToTalk | null>(null);
  const session = useMeetingSession(props, mic, dict, { releaseHold: () => ptt.current?.end() });
  const { status: statusHook, conditions, button } = session;
  const status = statusHook.status;
  const room = settings.incomingApp === ROOM_MICROPHONE;
  const running = status.phase === "running";

  // Push-to-talk: Space while a bridge runs.
  const pttEnabled = mic.state.running && running && !room;
  const pttEnabledRef = useRef(pttEnabled);
  const sessionRef = useRef(session);
  const micRef = useRef(mic);
  useEffect(() => {
    pttEnabledRef.current = pttEnabled;
    sessionRef.current = session;
    micRef.current = mic;
  });
  useEffect(() => {
    const p = createPushToTalk({
      enabled: () => pttEnabledRef.current,
      toggle: () => micRef.current.toggle(),
      holdBegin: () => micRef.current.holdBegin(),
      holdEnd: (begin) => micRef.current.holdEnd(begin),
      warn: (e) => sessionRef.current.addWarning(errorText(e)),
    });
    ptt.current = p;
    return () => {
      p.end();
      ptt.current = null;
    };
  }, []);
  useEffect(() => {
    if (!pttEnabled || !active) {
      ptt.current?.end();
      return;
    }
    const down = (e: KeyboardEvent) => ptt.current?.keyDown(e);
    const up = (e: KeyboardEvent) => ptt.current?.keyUp(e);
    const end = () => ptt.current?.end();
    const hidden = () => document.hidden && end();
    window.addEventListener("keydown", down);
    window.addEventListener("keyup", up);
    window.addEventListener("blur", end);
    document.addEventListener("visibilitychange", hidden);
    return () => {
      window.removeEventListener("keydown", down);
      window.removeEventListener("keyup", up);
      window.removeEventListener("blur", end);
      document.removeEventListener("visibilitychange", hidden);
    };
  }, [pttEnabled, active]);

  // The microphone switch: a failure is shown only while the same bridge runs.
  const chooseMic = (mode: MicMode) => {
    const latest = statusHook.latest;
    const generation = latest.current.generation;
    session.chooseMic(mode).catch((e: unknown) => {
      if (isRunningGeneration(latest.current, generation)) session.addWarning(errorText(e));
    });
  };

  const label = live[button.label];
  useMeetingActionPublisher(
    {
      label,
      disabled: button.disabled,
      busy: button.busy,
      stop: button.action === "stop",
      statusRevision: status.revision,
      phase: status.phase,
      generation: status.generation,
      mic: { mode: session.shownMicMode, disabled: room || session.micDisabled, pending: mic.pending },
    },
    {
      connection: (revision) => session.click(revision),
      mic: (mode) => session.chooseMic(mode),
    },
  );

  const captionError = session.captionError;
  const warn = session.addWarning;
  const main = useRef<HTMLDivElement | null>(null);
  const statusCard = useRef<HTMLElement | null>(null);
  const fitTargets = useCallback(
    () => ({
      page: main.current,
      header: document.querySelector<HTMLElement>(".app-header"),
      main: main.current?.closest<HTMLElement>(".app-main") ?? null,
    }),
    [],
  );

  // Messages under the status, in order.
  const { plan, issue, blocking } = useMemo(() => {
    const idle = idleLike(status);
    const plan = idle ? (session.readiness?.plan ?? null) : null;
    const issue = idle ? (session.readiness?.issue ?? null) : null;
    return { plan, issue, blocking: !!issue && !session.readiness?.waiting };
  }, [status, session.readiness]);
  const stop = interruption(status);
  const messages: { key: string; text: string; kind?: string }[] = [];
  if (props.applicationsError) messages.push({ key: "apps", text: live.audioErrors.listAppsFailed });
  if (plan) {
    messages.push({ key: "plan", text: dict.settings.echoAlignIntro });
    if (plan.changesOutput) messages.push({ key: "plan-out", text: t(dict.settings.echoAlignOutput, { device: plan.output }) });
    if (plan.changesInput) messages.push({ key: "plan-in", text: t(dict.settings.echoAlignInput, { device: plan.input }) });
  }
  if (blocking && issue && !conditions.awaitingAudio)
    messages.push({ key: "issue", text: mapErrorText(issue, dict, dict.settings.audioSetupFailed), kind: "error" });
  if (session.echoSyncFailed && plan) messages.push({ key: "sync", text: session.echoSyncFailed, kind: "error" });
  if (status.phase === "error" && !conditions.starting && !blocking && !plan) {
    const text = isWaitingText(status.message)
      ? live.meetingAudioUnavailable
      : stop === "permission"
        ? dict.settings.audioCaptureDenied
        : mapErrorText(status.message, dict);
    messages.push({ key: "status", text, kind: stop ? "interruption" : "error" });
  }
  if (running)
    for (const [source, error] of Object.entries(session.routeIssues))
      messages.push({ key: `route-${source}`, text: mapErrorText(error, dict), kind: "error" });

  const line = statusLine(conditions, dict);
  const hint = statusHint(conditions, session.settingsChangedWhileWaiting, dict);
  const started = session.startedSettings;
  const incomingMode = effectiveIncomingMode(started && running ? started : settings);
  const bannerShown = running && settingsChangedSinceStart(started, settings);
  const pickerEnabled =
    props.applicationsLoaded &&
    ["idle", "error", "waiting"].includes(status.phase) &&
    (!conditions.attempt || conditions.awaitingAudio);

  const shownNotices = session.notices.filter((n) => !(isEchoAlignmentError(n.text) && (plan || blocking)));
  const noticeCount = shownNotices.reduce((sum, n) => sum + (n.count ?? 1), 0);

  const changeIncoming = (mode: string) => {
    const next = { ...settings, incomingMode: mode };
    props.onChange(next);
    if (running) void session.restart(next);
  };

  return (
    <div className="meeting-page" ref={main} data-testid="meeting-page">
      <section className="card status-card" ref={statusCard} aria-label={live.bridge}>
        <div className="status-head">
          <div className="status-main">
            <div className="status-row">
              <SourcePicker
                dict={dict}
                applications={props.applications}
                chosen={settings.incomingApp}
                enabled={pickerEnabled}
                onPick={session.pickSource}
                onRefresh={() => void props.refreshApplications()}
              />
              <span className={`status-line ${line.style}`} data-testid="status-line" data-style={line.style}>
                <span className="dot" aria-hidden="true" /> {line.text}
              </span>
            </div>
            {hint && (
              <p className="status-hint" data-testid="status-hint">
                {hint}
              </p>
            )}
            {running && session.shownMicMode === "original" && !room && <p className="note">{live.originalLiveWarning}</p>}
            <ul className="messages" data-testid="status-messages">
              {messages.map((m) => (
                <li key={m.key} className={m.kind}>
                  {m.text}
                </li>
              ))}
              {(["outgoing", "incoming"] as const).map(
                (d) =>
                  session.remaining[d] >= 2 && (
                    <li key={`backlog-${d}`} className="chip backlog">
                      {t(d === "outgoing" ? live.backlogOutgoing : live.backlogIncoming, {
                        s: session.remaining[d].toFixed(1),
                      })}
                    </li>
                  ),
              )}
            </ul>
          </div>
          <div className="status-actions">
            {!room && <AudioHelp dict={dict} mode={incomingMode} />}
            <Warnings
              dict={dict}
              count={noticeCount}
              items={shownNotices.map((n) => ({
                id: n.id,
                text:
                  mapErrorText(
                    n.text,
                    dict,
                    n.sentence === "outgoing"
                      ? live.outgoingSentenceFailed
                      : n.sentence === "incoming"
                        ? live.incomingSentenceFailed
                        : dict.feedback.failed,
                  ) + ((n.count ?? 1) > 1 ? ` (${n.count})` : ""),
              }))}
              onClear={session.clearWarnings}
            />
            <button
              type="button"
              className={`connection${button.primary ? " primary" : ""}`}
              data-testid="connection-button"
              aria-busy={button.busy}
              disabled={button.disabled}
              onClick={() => void session.click(status.revision)}
            >
              {label}
            </button>
          </div>
        </div>
        {bannerShown && (
          <div className="banner" role="status">
            <span>{live.settingsChangedBody}</span>
            <button type="button" onClick={() => void session.restart(settings)}>
              {live.settingsChangedRestart}
            </button>
          </div>
        )}
        {!room && (
          <div className="speaking-panel">
            <MicSwitch
              dict={dict}
              mode={session.shownMicMode}
              disabled={session.micDisabled}
              pending={mic.pending}
              onChoose={chooseMic}
            />
            <label className="incoming-mode" title={dict.settings.incomingModeDescriptions[incomingMode as "full"] ?? ""}>
              <span>{dict.settings.incomingModeTitle}</span>
              <select
                value={incomingMode}
                disabled={!["idle", "error", "waiting", "running"].includes(status.phase)}
                onChange={(e) => changeIncoming(e.target.value)}
              >
                <option value="captions-only">{dict.settings.incomingModeCaptions}</option>
                <option value="full" disabled={!isRealtimeEngine(settings.engine)}>
                  {dict.settings.incomingModeFull}
                </option>
                <option value="off">{dict.settings.incomingModeOff}</option>
              </select>
            </label>
            {running && settings.arkApiKey !== "" && (
              <SpeechComposer
                dict={dict}
                settings={settings}
                onFailure={(e) => {
                  if (isRunningGeneration(statusHook.latest.current, status.generation)) warn(errorText(e));
                }}
              />
            )}
          </div>
        )}
      </section>
      <CaptionsCard
        active={active}
        settings={settings}
        dict={dict}
        onWarning={warn}
        onCaptionError={captionError}
        fitTargets={fitTargets}
      />
    </div>
  );
}

function AudioHelp({ dict, mode }: { dict: ReturnType<typeof dictionaryFor>; mode: string }) {
  const [open, setOpen] = useState(false);
  const live = dict.live;
  const summary = live.listeningSummary[mode as "full"] ?? live.listeningSummary["captions-only"];
  return (
    <span className="popover-anchor">
      <button type="button" className="icon" title={live.audioHelp} aria-label={live.audioHelp} aria-expanded={open} onClick={() => setOpen((o) => !o)}>
        ?
      </button>
      {open && (
        <div className="panel-pop help-panel" role="dialog" aria-label={live.audioHelp} onKeyDown={(e) => e.key === "Escape" && setOpen(false)}>
          <p>{summary}</p>
          <p>{live.audioHelpRoute}</p>
          <p>{live.audioHelpAuto}</p>
        </div>
      )}
    </span>
  );
}

function Warnings({
  dict,
  count,
  items,
  onClear,
}: {
  dict: ReturnType<typeof dictionaryFor>;
  count: number;
  items: { id: string; text: string }[];
  onClear(): void;
}) {
  const [open, setOpen] = useState(false);
  if (count === 0) return null;
  return (
    <span className="popover-anchor">
      <button type="button" className="warnings-button" data-testid="warnings-button" aria-expanded={open} onClick={() => setOpen((o) => !o)}>
        ⚠ {count}
      </button>
      {open && (
        <div className="panel-pop warnings-panel" role="dialog" aria-label={dict.live.warnings.title}>
          <div className="panel-head">
            <h3>{dict.live.warnings.title}</h3>
            <button
              type="button"
              onClick={() => {
                onClear();
                setOpen(false);
              }}
            >
              {dict.live.warnings.clear}
            </button>
          </div>
          <ul>
            {items.map((i) => (
              <li key={i.id}>{i.text}</li>
            ))}
          </ul>
        </div>
      )}
    </span>
  );
}

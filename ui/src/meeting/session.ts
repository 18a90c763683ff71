// The Meeting page's one start flow and everything it keeps about the running bridge: every start
// and stop, from the page's button or from the caption overlay, runs through here, so the guards
// and the attempt numbering hold for all of them.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { useLatest } from "./latest";
import {
  bridgeCancelWait,
  bridgePrepare,
  bridgeStart,
  bridgeStop,
  prepareEchoDevices,
  type ConnectionStatus,
  type MicMode,
} from "../app/commands";
import { createSubscriptionSet } from "../client/async";
import { reportUiError } from "../client/errors";
import { addNotice, isRunningGeneration, setRouteIssue, type Notice, type RouteIssues } from "../client/notices";
import { useConnectionStatus, type ConnectionStatusHook } from "../client/status";
import type { Dictionary } from "../i18n";
import { log } from "../platform";
import type { Settings } from "../settings/record";
import {
  connectionButton,
  idleLike,
  isEchoAlignmentError,
  needsAudioSettings,
  type ConnectionButton,
  type PageConditions,
  type Readiness,
} from "./conditions";
import type { MicControl, MicView } from "./micControl";
import { checkAudioReadiness, createWaitingPoller, readinessKey, READINESS_INTERVAL_MS, type Check, type WaitingPoller } from "./readiness";
import { ROOM_MICROPHONE, type AudioApplication } from "./sources";

export interface MeetingInputs {
  active: boolean;
  settings: Settings;
  onChange(next: Settings): void;
  applications: readonly AudioApplication[];
  applicationsLoaded: boolean;
  lockAppSelection(): () => void;
  onOpenAudioSettings(): void;
}

export type Direction = "outgoing" | "incoming";
export interface Backlog {
  generation: number;
  seconds: number;
  at: number;
}

const once = (fn: () => void): (() => void) => {
  let done = false;
  return () => {
    if (done) return;
    done = true;
    fn();
  };
};
const errorText = (e: unknown): string => (e instanceof Error ? e.message : String(e));
const SILENT_KEYS = ["uiLocale", "quickPhrases", "quickPhrasesByLanguage"] as const;
const withoutSource = (s: Settings): string => JSON.stringify({ ...s, incomingApp: "" });

/** Whether the running bridge was started with settings that differ in anything that matters. */
export function settingsChangedSinceStart(started: Settings | null, current: Settings): boolean {
  if (!started) return false;
  const comparable: Record<string, unknown> = { ...started };
  for (const key of SILENT_KEYS) comparable[key] = current[key];
  return JSON.stringify(comparable) !== JSON.stringify(current);
}

/** The remaining backlog of a direction at `now`: none for another bridge run. */
export function remainingBacklog(entry: Backlog | undefined, status: ConnectionStatus, now: number): number {
  if (!entry || !isRunningGeneration(status, entry.generation)) return 0;
  return Math.max(0, entry.seconds - (now - entry.at) / 1000);
}

export interface MeetingSession {
  status: ConnectionStatusHook;
  conditions: PageConditions;
  button: ConnectionButton;
  click(labelRevision: number): Promise<void>;
  start(override?: Settings): Promise<void>;
  stop(): Promise<void>;
  restart(next: Settings): Promise<void>;
  pickSource(id: string): void;
  readiness: Readiness | null;
  settingsChangedWhileWaiting: boolean;
  startedSettings: Settings | null;
  desiredMic: MicMode;
  /** The microphone switch's choice; rejects with the failure for the overlay to hear. */
  chooseMic(mode: MicMode): Promise<void>;
  micDisabled: boolean;
  shownMicMode: MicMode;
  notices: readonly Notice[];
  addWarning(text: string, sentence?: Direction): void;
  clearWarnings(): void;
  routeIssues: RouteIssues;
  remaining: Record<Direction, number>;
  echoSyncFailed: string | null;
  captionError(id: string, error: string, direction: Direction): void;
}

export function useMeetingSession(
  inputs: MeetingInputs,
  mic: MicControl & MicView,
  dict: Dictionary,
  hooks: { releaseHold?: () => void; check?: Check; now?: () => number } = {},
): MeetingSession {
  const check = hooks.check ?? checkAudioReadiness;
  const now = hooks.now ?? (() => Date.now());
  const settingsRef = useLatest(inputs.settings);
  const inputsRef = useLatest(inputs);

  const [startedSettings, setStartedSettings] = useState<Settings | null>(null);
  const [desiredMic, setDesiredMicState] = useState<MicMode>("mute");
  const desiredMicRef = useRef<MicMode>("mute");
  const userMicChoices = useRef(0);
  const setDesiredMic = (mode: MicMode) => {
    desiredMicRef.current = mode;
    setDesiredMicState(mode);
  };
  const [routes, setRoutes] = useState<{ generation: number; map: RouteIssues }>({ generation: -1, map: {} });
  const [backlog, setBacklog] = useState<Partial<Record<Direction, Backlog>>>({});

  const onStatus = useCallback((next: ConnectionStatus) => {
    if (next.phase === "running") {
      setStartedSettings((started) => started ?? settingsRef.current);
      return;
    }
    setStartedSettings(null);
    setRoutes({ generation: -1, map: {} });
    setBacklog({});
    if (next.phase === "error") setDesiredMic("mute");
  }, [settingsRef]);
  const status = useConnectionStatus(onStatus);
  const statusRef = useLatest(status);

  // Attempt state.
  const attemptNo = useRef(0);
  const startGuard = useRef(false);
  const stopGuard = useRef(false);
  const restartGuard = useRef(false);
  const poller = useRef<WaitingPoller | null>(null);
  const pendingGeneration = useRef<number | null>(null);
  const cancelledOnLeave = useRef<number | null>(null);
  const heldLock = useRef<(() => void) | null>(null);
  const mounted = useRef(true);
  const [attempt, setAttempt] = useState(false);
  const [starting, setStarting] = useState(false);
  const [awaitingAudio, setAwaitingAudio] = useState(false);
  const [stopping, setStopping] = useState(false);
  const [settingsChangedWhileWaiting, setSettingsChanged] = useState(false);
  const [echoSyncFailed, setEchoSyncFailed] = useState<string | null>(null);
  const [notices, setNotices] = useState<readonly Notice[]>([]);
  const noticeNo = useRef(0);

  const addWarning = useCallback((text: string, sentence?: Direction) => {
    if (!text.trim()) return;
    noticeNo.current += 1;
    const notice: Notice = { id: `w${noticeNo.current}`, text, ...(sentence ? { sentence } : {}) };
    setNotices((list) => addNotice(list, notice));
  }, []);
  const warnFailure = useCallback(
    (e: unknown) => {
      const text = errorText(e);
      if (text.trim()) reportUiError("meeting.warning", e);
      addWarning(text);
    },
    [addWarning],
  );
  const clearWarnings = useCallback(() => setNotices([]), []);

  // Readiness: the newest check's answer, kept with the settings it was made for.
  const [readinessEntry, setReadinessEntry] = useState<{ key: string; result: Readiness } | null>(null);
  const checkSeq = useRef(0);
  const key = readinessKey(inputs.settings);
  const readiness = readinessEntry && readinessEntry.key === key ? readinessEntry.result : null;
  const readinessRef = useLatest(readiness);

  const runCheck = useCallback(
    async (settings: Settings) => {
      const seq = ++checkSeq.current;
      const result = await check(settings);
      if (seq === checkSeq.current && mounted.current) setReadinessEntry({ key: readinessKey(settings), result });
    },
    [check],
  );

  const idle = idleLike(status.status);
  const pollReadiness = inputs.active && !!inputs.settings.incomingApp && idle && !attempt;
  useEffect(() => {
    if (!pollReadiness) return;
    let stopped = false;
    let running = false;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const once = async () => {
      if (stopped || running) return;
      running = true;
      if (timer) clearTimeout(timer);
      try {
        await runCheck(settingsRef.current);
      } finally {
        running = false;
        if (!stopped && !document.hidden) timer = setTimeout(() => void once(), READINESS_INTERVAL_MS);
      }
    };
    const onFocus = () => void once();
    const onVisible = () => {
      if (!document.hidden) void once();
    };
    void once();
    window.addEventListener("focus", onFocus);
    document.addEventListener("visibilitychange", onVisible);
    return () => {
      stopped = true;
      if (timer) clearTimeout(timer);
      window.removeEventListener("focus", onFocus);
      document.removeEventListener("visibilitychange", onVisible);
    };
  }, [pollReadiness, key, runCheck, settingsRef]);

  // A source picked while waiting moves the wait to it; any other change ends the wait.
  const picked = useRef<string | null>(null);
  const settingsJson = JSON.stringify(inputs.settings);
  useEffect(() => {
    const p = poller.current;
    if (!p || p.aborted || JSON.stringify(p.settings) === settingsJson) return;
    const current = settingsRef.current;
    if (picked.current === current.incomingApp && withoutSource(p.settings) === withoutSource(current)) {
      p.retarget(current);
      return;
    }
    p.abort();
    setSettingsChanged(true);
  }, [settingsJson, settingsRef]);

  const conditions: PageConditions = {
    status: status.status,
    statusRead: status.status.revision >= 0,
    statusError: status.error !== null,
    stopping,
    starting,
    awaitingAudio,
    attempt,
    appsLoaded: inputs.applicationsLoaded,
    source: inputs.settings.incomingApp,
    roomOffered: inputs.applications.some((a) => a.bundleId === ROOM_MICROPHONE),
    readiness,
  };
  const conditionsRef = useLatest(conditions);
  const button = connectionButton(conditions);
  const buttonRef = useLatest({ button, revision: status.status.revision });

  const start = useCallback(
    async (override?: Settings) => {
      if (startGuard.current) return;
      const c = conditionsRef.current;
      if (needsAudioSettings(readinessRef.current?.issue)) {
        inputsRef.current.onOpenAudioSettings();
        return;
      }
      const sourceUsable = !!c.source && (c.source !== ROOM_MICROPHONE || c.roomOffered);
      if (!c.appsLoaded || !sourceUsable || !c.statusRead) return;

      const attemptId = ++attemptNo.current;
      startGuard.current = true;
      const shownPlan = idleLike(statusRef.current.latest.current) ? (readinessRef.current?.plan ?? null) : null;
      const waiter = createWaitingPoller(override ?? settingsRef.current, check);
      poller.current = waiter;
      picked.current = null;
      const release = once(inputsRef.current.lockAppSelection());
      heldLock.current = release;
      setAttempt(true);
      setStarting(true);
      setSettingsChanged(false);
      setEchoSyncFailed(null);
      setRoutes({ generation: -1, map: {} });
      setNotices([]);
      const current = () => attemptId === attemptNo.current;
      let generation: number | null = null;
      let armed = false;
      try {
        const prepared = await bridgePrepare();
        generation = prepared.generation;
        pendingGeneration.current = generation;
        statusRef.current.observe(prepared);
        if (!current() || waiter.aborted) return;

        if (shownPlan) await prepareEchoDevices(shownPlan.input, shownPlan.output, shownPlan.outputUid, waiter.settings.incomingApp);

        const done = await waiter.run(() => {
          if (armed) return;
          armed = true;
          void log.info("meeting auto-start: armed; waiting for meeting audio");
          if (current()) setAwaitingAudio(true);
        });
        if (!done || waiter.aborted) return;
        if (mounted.current) setReadinessEntry({ key: readinessKey(done.settings), result: done.result });
        if (shownPlan && done.result.plan) setEchoSyncFailed(dict.settings.audioSetupFailed);
        if (done.result.issue || done.result.plan) {
          if (armed) void log.info("meeting auto-start: device setup required before connection");
          return;
        }
        setAwaitingAudio(false);
        if (poller.current === waiter) poller.current = null;
        if (armed) void log.info("meeting auto-start: audio ready; connecting");
        const started = await bridgeStart(done.settings, generation);
        if (!current()) return;
        setStartedSettings(done.settings);
        statusRef.current.observe(started);
        if (done.settings.incomingApp !== ROOM_MICROPHONE && desiredMicRef.current !== "mute")
          await mic.select(desiredMicRef.current, started.micRevision);
      } catch (e) {
        if (!current()) return;
        reportUiError("meeting-start", e);
        const text = errorText(e);
        let after: ConnectionStatus | null = null;
        try {
          after = await statusRef.current.refresh();
        } catch {
          // The warning below is what the user needs; a failed reread adds nothing.
        }
        if (isEchoAlignmentError(text)) void runCheck(settingsRef.current);
        else if (!(after?.phase === "error" && after.message === text)) addWarning(text);
      } finally {
        if (generation !== null && cancelledOnLeave.current !== generation) {
          try {
            statusRef.current.observe(await bridgeCancelWait(generation));
          } catch (e) {
            reportUiError("meeting.cancel-wait", e);
          }
        }
        if (pendingGeneration.current === generation) pendingGeneration.current = null;
        if (waiter.aborted) void log.info("meeting auto-start: cancelled");
        if (poller.current === waiter) poller.current = null;
        if (mounted.current) {
          setAwaitingAudio(false);
          setStarting(false);
          setAttempt(false);
        }
        startGuard.current = false;
        release();
      }
    },
    [addWarning, check, dict, mic, runCheck, conditionsRef, inputsRef, readinessRef, settingsRef, statusRef],
  );

  const stop = useCallback(async () => {
    if (stopGuard.current) return;
    stopGuard.current = true;
    setStopping(true);
    attemptNo.current += 1;
    poller.current?.abort();
    setAwaitingAudio(false);
    setSettingsChanged(false);
    setDesiredMic("mute");
    setStartedSettings(null);
    setEchoSyncFailed(null);
    setRoutes({ generation: -1, map: {} });
    setBacklog({});
    setNotices([]);
    try {
      statusRef.current.observe(await bridgeStop());
    } catch (e) {
      warnFailure(e);
      try {
        await statusRef.current.refresh();
      } catch (e2) {
        reportUiError("meeting.stop-status", e2);
      }
    } finally {
      if (mounted.current) setStopping(false);
      stopGuard.current = false;
    }
  }, [warnFailure, statusRef]);

  const restart = useCallback(
    async (next: Settings) => {
      if (restartGuard.current) return;
      restartGuard.current = true;
      const attemptId = ++attemptNo.current;
      const choices = userMicChoices.current;
      const release = inputsRef.current.lockAppSelection();
      try {
        hooks.releaseHold?.();
        const stopped = await bridgeStop();
        if (attemptId !== attemptNo.current) return;
        setStartedSettings(null);
        statusRef.current.observe(stopped);
        if (userMicChoices.current === choices && stopped.previousMicMode)
          setDesiredMic(stopped.previousMicMode as MicMode);
        await start(next);
      } catch (e) {
        if (attemptId !== attemptNo.current) return;
        const text = errorText(e);
        let after: ConnectionStatus | null = null;
        try {
          after = await statusRef.current.refresh();
        } catch {
          // As for a start: the warning carries the failure.
        }
        if (!(after?.phase === "error" && after.message === text)) warnFailure(e);
      } finally {
        release();
        restartGuard.current = false;
      }
    },
    [hooks, start, warnFailure, inputsRef, statusRef],
  );

  const click = useCallback(
    async (labelRevision: number) => {
      const { button: b, revision } = buttonRef.current;
      if (b.disabled || revision !== labelRevision || statusRef.current.latest.current.revision !== labelRevision) return;
      if (b.action === "retryStatus") statusRef.current.retry();
      else if (b.action === "stop") await stop();
      else if (b.action === "start") await start();
    },
    [start, stop, buttonRef, statusRef],
  );

  const pickSource = useCallback((id: string) => {
    const next = { ...settingsRef.current, incomingApp: id };
    const p = poller.current;
    if (p && !p.aborted) {
      picked.current = id;
      p.retarget(next);
    }
    inputsRef.current.onChange(next);
  }, [inputsRef, settingsRef]);

  // Microphone switch.
  const running = mic.state.running;
  const micDisabled = !running && !idle;
  const shownMicMode = running ? mic.state.mode : desiredMic;
  const chooseMic = useCallback(
    async (mode: MicMode) => {
      if (settingsRef.current.incomingApp === ROOM_MICROPHONE) return;
      const st = statusRef.current.latest.current;
      if ((!mic.state.running && !idleLike(st)) || mic.pending) return;
      if (!mic.state.running) {
        userMicChoices.current += 1;
        setDesiredMic(mode);
        return;
      }
      await mic.select(mode);
    },
    [mic, settingsRef, statusRef],
  );

  // Events of the running bridge.
  useEffect(() => {
    const set = createSubscriptionSet();
    const running = (generation: unknown) =>
      typeof generation === "number" && isRunningGeneration(statusRef.current.latest.current, generation);
    Promise.all([
      set.on<{ source: string; error: string; generation: number }>("audio-route-health", (e) => {
        const p = e.payload;
        if (!p || typeof p.source !== "string") return;
        setRoutes((r) => {
          const base = r.generation === p.generation ? r.map : {};
          const map = setRouteIssue(base, { source: p.source, error: p.error ?? "" });
          return map === r.map && r.generation === p.generation ? r : { generation: p.generation, map };
        });
      }),
      set.on<{ generation: number; message: string }>("audio-warning", (e) => {
        if (e.payload && running(e.payload.generation) && typeof e.payload.message === "string") addWarning(e.payload.message);
      }),
      set.on<{ direction: Direction; generation: number; seconds: number }>("playback-backlog", (e) => {
        const p = e.payload;
        if (!p || !running(p.generation) || (p.direction !== "outgoing" && p.direction !== "incoming")) return;
        setBacklog((b) => ({ ...b, [p.direction]: { generation: p.generation, seconds: p.seconds, at: now() } }));
      }),
    ]).catch((e: unknown) => reportUiError("meeting.events", e));
    return () => set.dispose();
    // `now` only reads the clock.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [addWarning]);

  // The backlog counts down once a second while any direction has one.
  const [tick, setTick] = useState(0);
  const hasBacklog = Object.keys(backlog).length > 0;
  useEffect(() => {
    if (!hasBacklog) return;
    const timer = setInterval(() => setTick((n) => n + 1), 1000);
    return () => clearInterval(timer);
  }, [hasBacklog]);
  const remaining = useMemo(() => {
    const at = now();
    return {
      outgoing: remainingBacklog(backlog.outgoing, status.status, at),
      incoming: remainingBacklog(backlog.incoming, status.status, at),
    };
    // `tick` re-reads the clock each second.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [backlog, status.status, tick]);

  const seenCaptionErrors = useRef(new Set<string>());
  const captionError = useCallback(
    (id: string, error: string, direction: Direction) => {
      if (seenCaptionErrors.current.has(id)) return;
      seenCaptionErrors.current.add(id);
      if (statusRef.current.latest.current.phase === "running") addWarning(error, direction);
    },
    [addWarning, statusRef],
  );

  // Leaving the page ends the attempt; a wait the core still holds is cancelled.
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
      attemptNo.current += 1;
      poller.current?.abort();
      heldLock.current?.();
      const generation = pendingGeneration.current;
      pendingGeneration.current = null;
      cancelledOnLeave.current = generation;
      if (generation !== null)
        bridgeCancelWait(generation).catch((e: unknown) => reportUiError("meeting.unmount-cancel", e));
    };
  }, []);

  const routeIssues = isRunningGeneration(status.status, routes.generation) ? routes.map : {};

  return {
    status,
    conditions,
    button,
    click,
    start,
    stop,
    restart,
    pickSource,
    readiness,
    settingsChangedWhileWaiting,
    startedSettings,
    desiredMic,
    chooseMic,
    micDisabled,
    shownMicMode,
    notices,
    addWarning,
    clearWarnings,
    routeIssues,
    remaining,
    echoSyncFailed,
    captionError,
  };
}

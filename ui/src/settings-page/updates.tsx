// Software updates as the About section shows them: the core's status, followed by event, and one
// automatic check per minute at most while About is on screen.
import { useCallback, useEffect, useRef, useState } from "react";
import { updateCheck, updateDownload, updateInstall, updateStatus } from "../app/commands";
import { createSubscriptionSet } from "../client/async";
import { dictionaryFor, type Dictionary } from "../i18n";

export type UpdatePhase = "idle" | "checking" | "current" | "available" | "downloading" | "ready" | "installing" | "error";
export type UpdateAction = "check" | "download" | "install";

export interface UpdateStatus {
  phase: UpdatePhase;
  currentVersion: string;
  version: string | null;
  notes: string | null;
  downloaded: number;
  total: number | null;
  error: string | null;
}

export const INITIAL_UPDATE: UpdateStatus = {
  phase: "idle",
  currentVersion: "",
  version: null,
  notes: null,
  downloaded: 0,
  total: null,
  error: null,
};

export const AUTO_CHECK_INTERVAL_MS = 60_000;
const ACTIONS = { check: updateCheck, download: updateDownload, install: updateInstall };

export const updateBadgeShown = (phase: UpdatePhase) =>
  phase === "available" || phase === "downloading" || phase === "ready";

export function useUpdates(active: boolean, section: string, now: () => number = Date.now) {
  const [status, setStatus] = useState<UpdateStatus>(INITIAL_UPDATE);
  const lastAuto = useRef<number | null>(null);
  const statusRef = useRef(status);
  useEffect(() => {
    statusRef.current = status;
  });

  const failed = useCallback(() => setStatus((s) => ({ ...s, error: "connection" })), []);

  useEffect(() => {
    const set = createSubscriptionSet();
    set
      .on<UpdateStatus>("app-update", (e) => setStatus(e.payload))
      .then(() => (set.disposed ? undefined : updateStatus()))
      .then(
        (s) => {
          if (s && !set.disposed) setStatus(s as UpdateStatus);
        },
        () => {
          if (!set.disposed) failed();
        },
      );
    return () => set.dispose();
  }, [failed]);

  const act = useCallback(
    async (action: UpdateAction) => {
      try {
        setStatus((await ACTIONS[action]()) as UpdateStatus);
      } catch {
        failed();
      }
    },
    [failed],
  );

  useEffect(() => {
    if (!active || section !== "about") return;
    const phase = statusRef.current.phase;
    if (phase !== "idle" && phase !== "current" && phase !== "error") return;
    const at = now();
    if (lastAuto.current !== null && at - lastAuto.current < AUTO_CHECK_INTERVAL_MS) return;
    lastAuto.current = at;
    void act("check");
  }, [active, section, act, now]);

  return { status, act };
}

/** The status line: the phase's text, the version, and the share downloaded. */
export function updateStatusLine(s: UpdateStatus, d: Dictionary): string {
  let line: string = d.updates.phases[s.phase] ?? "";
  if (s.phase === "available" || s.phase === "downloading" || s.phase === "ready") line += ` ${s.version ?? ""}`;
  const share = downloadShare(s);
  if (share !== null) line += ` · ${share}%`;
  return line;
}

export function downloadShare(s: UpdateStatus): number | null {
  if (s.phase !== "downloading" || !s.total) return null;
  return Math.min(100, Math.floor((s.downloaded * 100) / s.total));
}

export function updateButton(phase: UpdatePhase, d: Dictionary): { action: UpdateAction; label: string; busy: boolean } {
  const busy = phase === "checking" || phase === "downloading" || phase === "installing";
  if (phase === "ready" || phase === "installing") return { action: "install", label: d.updates.install, busy };
  if (phase === "available" || phase === "downloading") return { action: "install", label: d.updates.download, busy };
  return { action: "check", label: d.updates.check, busy };
}

export function UpdateCard({
  uiLocale,
  status,
  act,
}: {
  uiLocale: string;
  status: UpdateStatus;
  act: (a: UpdateAction) => Promise<void>;
}) {
  const d = dictionaryFor(uiLocale);
  const share = downloadShare(status);
  const button = updateButton(status.phase, d);
  const errorText = status.error ? (d.updates.errors as Record<string, string>)[status.error] : undefined;
  return (
    <section className="card update-card" aria-label={d.updates.title}>
      <h3>{d.updates.title}</h3>
      <p>
        {d.updates.version} <span className="mono">{status.currentVersion || "…"}</span>
      </p>
      <p aria-live="polite" data-update-status>
        {updateStatusLine(status, d)}
      </p>
      {status.phase === "downloading" && (
        <progress max={100} value={share ?? 0} aria-label={d.updates.phases.downloading} />
      )}
      {status.notes && (status.phase === "available" || status.phase === "ready") && (
        <p className="release-notes">{status.notes}</p>
      )}
      {status.error && (
        <p className="status-err" role="alert">
          {errorText ?? d.updates.errors.check}
        </p>
      )}
      <button
        type="button"
        className="btn primary"
        disabled={button.busy}
        aria-busy={button.busy}
        onClick={() => void act(button.action)}
      >
        {button.label}
      </button>
    </section>
  );
}

// The page's view of the bridge's connection status. Snapshots come from two sources (the
// broadcast event and the status read) in any order; the core's revision decides which is newer.
import { useCallback, useEffect, useRef, useState } from "react";
import { bridgeStatus, type ConnectionStatus } from "../app/commands";
import { createSubscriptionSet, withTimeout, type SubscriptionSet } from "./async";
import { reportUiError } from "./errors";

export const INITIAL_STATUS: ConnectionStatus = {
  phase: "idle",
  message: "Idle.",
  lastError: null,
  revision: -1,
  generation: 0,
};

export const STATUS_TIMEOUT_MS = 5000;
const PHASES = new Set(["idle", "waiting", "starting", "running", "stopping", "error"]);

const count = (v: unknown): boolean => Number.isSafeInteger(v) && (v as number) >= 0;

export function isConnectionStatus(value: unknown): value is ConnectionStatus {
  if (typeof value !== "object" || value === null) return false;
  const s = value as Record<string, unknown>;
  return (
    count(s.revision) &&
    count(s.generation) &&
    typeof s.phase === "string" &&
    PHASES.has(s.phase) &&
    typeof s.message === "string" &&
    (s.lastError === null || typeof s.lastError === "string")
  );
}

const errorText = (error: unknown): string => String(error instanceof Error ? error : new Error(String(error)));

export interface ConnectionStatusHook {
  status: ConnectionStatus;
  latest: { readonly current: ConnectionStatus };
  observe(snapshot: unknown): void;
  refresh(): Promise<ConnectionStatus>;
  retry(): void;
  error: string | null;
}

/** Follows the connection status; it never retries on its own, screens offer `retry`. */
export function useConnectionStatus(
  onChange?: (next: ConnectionStatus, previous: ConnectionStatus) => void,
): ConnectionStatusHook {
  const [status, setStatus] = useState(INITIAL_STATUS);
  const [error, setError] = useState<string | null>(null);
  const [attempt, setAttempt] = useState(0);
  const latest = useRef(INITIAL_STATUS);
  const mounted = useRef(false);
  const onChangeRef = useRef(onChange);
  useEffect(() => {
    onChangeRef.current = onChange;
  });

  const observe = useCallback((snapshot: unknown) => {
    if (!mounted.current) return;
    if (!isConnectionStatus(snapshot)) {
      const invalid = new Error("Invalid connection status snapshot");
      setError(String(invalid));
      reportUiError("connection.snapshot", invalid);
      return;
    }
    setError(null);
    const previous = latest.current;
    if (snapshot.revision <= previous.revision) return;
    latest.current = snapshot;
    setStatus(snapshot);
    onChangeRef.current?.(snapshot, previous);
  }, []);

  const refresh = useCallback(async () => {
    try {
      const snapshot = await withTimeout(bridgeStatus(), STATUS_TIMEOUT_MS, "Connection status read timed out.");
      observe(snapshot);
      return snapshot;
    } catch (e) {
      if (mounted.current) setError(errorText(e));
      throw e;
    }
  }, [observe]);

  useEffect(() => {
    mounted.current = true;
    const set: SubscriptionSet = createSubscriptionSet();
    (async () => {
      try {
        await withTimeout(
          set.on("bridge-status-changed", (e) => observe(e.payload)),
          STATUS_TIMEOUT_MS,
          "Connection status subscription timed out.",
        );
      } catch (e) {
        set.dispose();
        throw e;
      }
      // Read only once the subscription stands, so no change between the two is lost.
      await refresh();
    })().catch((e: unknown) => {
      if (mounted.current) setError(errorText(e));
      reportUiError("connection.observe", e);
    });
    return () => {
      mounted.current = false;
      set.dispose();
    };
  }, [attempt, observe, refresh]);

  const retry = useCallback(() => setAttempt((n) => n + 1), []);
  return { status, latest, observe, refresh, retry, error };
}

/** Reports `value` each time it changes to a non-empty value. */
export function useReportedError(source: string, value: string | null | undefined): void {
  useEffect(() => {
    if (value) reportUiError(source, value);
  }, [source, value]);
}

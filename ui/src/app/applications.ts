// The running applications the Meeting and Settings pages choose a sound source from, refreshed
// while the main window is open, with the automatic choice of a meeting application.
import { useCallback, useEffect, useRef, useState } from "react";
import { withTimeout } from "../client/async";
import { reportUiError } from "../client/errors";
import type { Settings } from "../settings/record";
import { bridgeStatus, listAudioApplications } from "./commands";
import { chooseDefaultSource, type AudioApplication } from "../meeting/sources";

/** Limit of each of the two reads of a refresh, and the period of the refresh while visible. */
const READ_LIMIT_MS = 5000;
const POLL_MS = 5000;

export interface MeetingApplications {
  applications: AudioApplication[];
  loaded: boolean;
  error: string | null;
  refresh: () => Promise<void>;
  /** Holds off the automatic choice until the returned release is called. */
  lockSelection: () => () => void;
}

const errorText = (error: unknown): string => (error instanceof Error ? error.message : String(error));

export function useMeetingApplications(
  settings: Settings,
  onChange: (record: Settings) => void,
  enabled: boolean,
): MeetingApplications {
  const [applications, setApplications] = useState<AudioApplication[]>([]);
  const [loaded, setLoaded] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const listText = useRef("[]");
  const locks = useRef(0);
  // Moves whenever the record, the save callback or a lock changes, or polling stops: a refresh
  // that began before such a move must not overrule what happened meanwhile.
  const changes = useRef(0);
  const latest = useRef({ settings, onChange });
  const running = useRef<Promise<void> | null>(null);

  useEffect(() => {
    latest.current = { settings, onChange };
    changes.current += 1;
  }, [settings, onChange]);

  const refresh = useCallback((): Promise<void> => {
    if (running.current) return running.current;
    const run = (async () => {
      const startedAt = changes.current;
      try {
        const list = await withTimeout(listAudioApplications(), READ_LIMIT_MS, "audio application refresh timed out");
        const text = JSON.stringify(list);
        if (text !== listText.current) {
          listText.current = text;
          setApplications(list);
        }
        const status = await withTimeout(bridgeStatus(), READ_LIMIT_MS, "audio status refresh timed out");
        setError(null);
        if (locks.current > 0 || changes.current !== startedAt) return;
        const { settings: record, onChange: save } = latest.current;
        const next = chooseDefaultSource(list, record.incomingApp, status.phase);
        if (next !== record.incomingApp) save({ ...record, incomingApp: next });
      } catch (e) {
        setError(errorText(e));
        reportUiError("meeting-applications.refresh", e);
        throw e;
      } finally {
        setLoaded(true);
        running.current = null;
      }
    })();
    running.current = run;
    return run;
  }, []);

  useEffect(() => {
    if (!enabled) return;
    const quietly = () => void refresh().catch(() => undefined);
    const whenVisible = () => {
      if (document.visibilityState !== "hidden") quietly();
    };
    quietly();
    const timer = setInterval(whenVisible, POLL_MS);
    window.addEventListener("focus", quietly);
    document.addEventListener("visibilitychange", whenVisible);
    return () => {
      clearInterval(timer);
      window.removeEventListener("focus", quietly);
      document.removeEventListener("visibilitychange", whenVisible);
      changes.current += 1;
    };
  }, [enabled, refresh]);

  const lockSelection = useCallback(() => {
    locks.current += 1;
    changes.current += 1;
    let held = true;
    return () => {
      if (!held) return;
      held = false;
      locks.current -= 1;
      changes.current += 1;
    };
  }, []);

  return { applications, loaded, error, refresh, lockSelection };
}

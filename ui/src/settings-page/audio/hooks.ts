// The audio section's three readers: the microphone permission and level checks, the device lists
// with the virtual microphone's status, and the meeting application's output. The Settings page holds
// one of each and lends them to the audio section and the set-up guide alike.
import { useCallback, useEffect, useRef, useState } from "react";
import {
  bridgeAudioDriverStatus,
  checkAudioInput,
  listAudioDevicesWithBridgeDriverStatus,
  meetingAudioOutput,
  microphonePermission,
  openAudioPrivacy,
  requestMicrophonePermission,
} from "../../app/commands";
import { withTimeout } from "../../client/async";
import { errorMessage, reportUiError } from "../../client/errors";
import type { AudioDevice } from "../../settings/devices";
import type { Settings } from "../../settings/record";

export const ROOM_MICROPHONE = "source:room-microphone";

export interface DriverStatus {
  platformSupported: boolean;
  micName?: string;
  micPresent: boolean;
  legacySpeakerPresent: boolean;
  driverBundlePresent: boolean;
  installerAvailable: boolean;
}

export const isVirtualMicrophoneReady = (s: DriverStatus | null | undefined): boolean =>
  !!s && s.driverBundlePresent && s.micPresent && !s.legacySpeakerPresent;

/** Runs `tick` at once, every `ms` while the document is visible, and on focus or visibility. */
function usePoll(enabled: boolean, ms: number, tick: (wake: boolean) => void) {
  const tickRef = useRef(tick);
  useEffect(() => {
    tickRef.current = tick;
  });
  useEffect(() => {
    if (!enabled) return;
    tickRef.current(false);
    const timer = setInterval(() => {
      if (!document.hidden) tickRef.current(false);
    }, ms);
    const wake = () => {
      if (!document.hidden) tickRef.current(true);
    };
    window.addEventListener("focus", wake);
    document.addEventListener("visibilitychange", wake);
    return () => {
      clearInterval(timer);
      window.removeEventListener("focus", wake);
      document.removeEventListener("visibilitychange", wake);
    };
  }, [enabled, ms]);
}

function useMounted() {
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);
  return mounted;
}

// ---------------------------------------------------------------------------------------------
// Permission and level checks

export type CheckTarget = "microphone" | "system";
export type CheckBusy = null | "request" | CheckTarget;
export interface LevelResult {
  state: string;
  peak: number;
}
interface KeyedResult extends LevelResult {
  key: string;
}

export interface AudioChecks {
  /** null until the first read answered. */
  permission: string | null;
  busy: CheckBusy;
  error: string | null;
  errorTarget: null | "request" | CheckTarget | "settings";
  refresh(): Promise<void>;
  run(target: "request" | CheckTarget): Promise<void>;
  openSettings(target: CheckTarget): Promise<void>;
  microphone: LevelResult | null;
  system: LevelResult | null;
}

const resultKey = (target: CheckTarget, s: Settings) =>
  target === "microphone" ? (s.realInputDevice ?? "system-default") : s.incomingApp;

export function useAudioChecks(settings: Settings, enabled: boolean): AudioChecks {
  const [permission, setPermission] = useState<string | null>(null);
  const [busy, setBusy] = useState<CheckBusy>(null);
  const [error, setError] = useState<string | null>(null);
  const [errorTarget, setErrorTarget] = useState<AudioChecks["errorTarget"]>(null);
  const [results, setResults] = useState<Partial<Record<CheckTarget, KeyedResult>>>({});
  const settingsRef = useRef(settings);
  useEffect(() => {
    settingsRef.current = settings;
  });
  const busyRef = useRef<CheckBusy>(null);
  const sequence = useRef(0);
  const pending = useRef<Promise<void> | null>(null);
  const mounted = useMounted();

  const refresh = useCallback((): Promise<void> => {
    if (pending.current) return pending.current;
    const mine = ++sequence.current;
    const read = withTimeout(microphonePermission(), 5000, "microphone permission read timed out").then(
      (value) => {
        if (mounted.current && sequence.current === mine) setPermission(value);
      },
      (e: unknown) => {
        if (mounted.current && sequence.current === mine) setPermission("unavailable");
        throw e;
      },
    );
    const joined = read.finally(() => {
      if (pending.current === joined) pending.current = null;
    });
    pending.current = joined;
    return joined;
  }, [mounted]);

  usePoll(enabled, 2000, (wake) => {
    if (wake) setResults({});
    refresh().catch(() => undefined);
  });
  useEffect(() => {
    if (enabled) return;
    // Disabling drops whatever read is still on its way.
    sequence.current++;
    pending.current = null;
  }, [enabled]);

  const run = useCallback(
    async (target: "request" | CheckTarget) => {
      if (busyRef.current) return;
      busyRef.current = target;
      setBusy(target);
      setErrorTarget(target);
      setError(null);
      if (target !== "request")
        setResults((r) => {
          const next = { ...r };
          delete next[target];
          return next;
        });
      try {
        if (target === "request") await requestMicrophonePermission();
        else {
          const s = settingsRef.current;
          const key = resultKey(target, s);
          const r = await withTimeout(
            checkAudioInput(target, s.realInputDevice, s.incomingApp),
            15000,
            "audio check timed out",
          );
          if (mounted.current) setResults((prev) => ({ ...prev, [target]: { key, state: r.state, peak: r.peak } }));
        }
      } catch (e) {
        if (mounted.current) setError(errorMessage(e));
        reportUiError("settings.audio-check", e);
      } finally {
        busyRef.current = null;
        if (mounted.current) setBusy(null);
        refresh().catch(() => undefined);
      }
    },
    [mounted, refresh],
  );

  const openSettings = useCallback(
    async (target: CheckTarget) => {
      setError(null);
      setErrorTarget("settings");
      try {
        await openAudioPrivacy(target);
      } catch (e) {
        if (mounted.current) setError(errorMessage(e));
        reportUiError("settings.audio-check", e);
      }
    },
    [mounted],
  );

  const shown = (target: CheckTarget): LevelResult | null => {
    const r = results[target];
    return r && r.key === resultKey(target, settings) ? { state: r.state, peak: r.peak } : null;
  };
  const offeredError = errorTarget === "request" && permission === "granted" ? null : error;
  return {
    permission,
    busy,
    error: offeredError,
    errorTarget,
    refresh,
    run,
    openSettings,
    microphone: shown("microphone"),
    system: shown("system"),
  };
}

// ---------------------------------------------------------------------------------------------
// Device lists and the virtual microphone's status

export interface Listing {
  inputs: AudioDevice[];
  outputs: AudioDevice[];
}

export interface DeviceListingHook {
  inputs: AudioDevice[];
  outputs: AudioDevice[];
  driverStatus: DriverStatus | null;
  loaded: boolean;
  error: string | null;
  driverError: string | null;
  refresh(keepPreviousOnEmpty?: boolean): Promise<DriverStatus | null>;
  refreshDriver(): Promise<void>;
  acceptListing(listing: Listing): void;
  setDriverStatus(status: DriverStatus): void;
}

export function useDeviceListing(enabled: boolean): DeviceListingHook {
  const [lists, setLists] = useState<Listing>({ inputs: [], outputs: [] });
  const [driverStatus, setDriverStatusState] = useState<DriverStatus | null>(null);
  const [loaded, setLoaded] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [driverError, setDriverError] = useState<string | null>(null);
  const listsRef = useRef(lists);
  const pending = useRef<Promise<DriverStatus | null> | null>(null);
  const mounted = useMounted();

  const acceptListing = useCallback((listing: Listing) => {
    const next = { inputs: listing.inputs ?? [], outputs: listing.outputs ?? [] };
    if (JSON.stringify(next) === JSON.stringify(listsRef.current)) return;
    listsRef.current = next;
    setLists(next);
  }, []);
  const setDriverStatus = useCallback((status: DriverStatus) => {
    setDriverStatusState((prev) => (JSON.stringify(prev) === JSON.stringify(status) ? prev : status));
  }, []);

  const refreshDriver = useCallback(
    (): Promise<void> =>
      withTimeout(bridgeAudioDriverStatus(), 5000, "driver status refresh timed out").then(
        (status) => {
          if (!mounted.current) return;
          setDriverStatus(status as DriverStatus);
          setDriverError(null);
        },
        (e: unknown) => {
          if (mounted.current) setDriverError(errorMessage(e));
        },
      ),
    [mounted, setDriverStatus],
  );

  const refresh = useCallback(
    (keepPreviousOnEmpty = false): Promise<DriverStatus | null> => {
      if (pending.current) return pending.current;
      const run = (async () => {
        try {
          const r = (await withTimeout(
            listAudioDevicesWithBridgeDriverStatus(),
            5000,
            "audio device refresh timed out",
          )) as { devices: Listing; bridgeDriverStatus: DriverStatus };
          if (!mounted.current) return null;
          const next = r.devices ?? { inputs: [], outputs: [] };
          const blank = !next.inputs?.length && !next.outputs?.length;
          const had = listsRef.current.inputs.length > 0 || listsRef.current.outputs.length > 0;
          if (!(keepPreviousOnEmpty && blank && had)) acceptListing(next);
          setLoaded(true);
          setDriverStatus(r.bridgeDriverStatus);
          setError(null);
          setDriverError(null);
          return r.bridgeDriverStatus;
        } catch (e) {
          if (mounted.current) {
            setError(errorMessage(e));
            await refreshDriver();
          }
          throw e;
        }
      })();
      const joined = run.finally(() => {
        if (pending.current === joined) pending.current = null;
      });
      pending.current = joined;
      return joined;
    },
    [acceptListing, mounted, refreshDriver, setDriverStatus],
  );

  useEffect(() => {
    refresh().catch(() => undefined);
  }, [refresh]);
  usePoll(enabled, 1000, () => {
    refresh().catch(() => undefined);
  });

  return {
    inputs: lists.inputs,
    outputs: lists.outputs,
    driverStatus,
    loaded,
    error,
    driverError,
    refresh,
    refreshDriver,
    acceptListing,
    setDriverStatus,
  };
}

// ---------------------------------------------------------------------------------------------
// The meeting application's output

export interface MeetingOutput {
  bundleId: string;
  output: AudioDevice | null;
  issue: string | null;
}

/** The last output read for the record's meeting application; null when none counts. */
export function useMeetingOutput(incomingApp: string, enabled: boolean): MeetingOutput | null {
  const [result, setResult] = useState<MeetingOutput | null>(null);
  const busy = useRef(false);
  const mounted = useMounted();
  const active = enabled && !!incomingApp && incomingApp !== ROOM_MICROPHONE;
  usePoll(active, 1000, () => {
    if (busy.current) return;
    busy.current = true;
    const bundleId = incomingApp;
    withTimeout(meetingAudioOutput(bundleId), 5000, "audio device check timed out")
      .then(
        (r) => {
          const { output, issue } = r as { output: AudioDevice | null; issue: string | null };
          const next = { bundleId, output: output ?? null, issue: issue ?? null };
          if (mounted.current)
            setResult((prev) => (JSON.stringify(prev) === JSON.stringify(next) ? prev : next));
        },
        (e: unknown) => {
          if (mounted.current) setResult({ bundleId, output: null, issue: errorMessage(e) });
        },
      )
      .finally(() => {
        busy.current = false;
      });
  });
  return result && result.bundleId === incomingApp ? result : null;
}

// The virtual microphone's status, and installing, updating or removing it.
import { useCallback, useEffect, useRef, useState } from "react";
import { openBridgeAudioDriverInstaller, uninstallBridgeAudioDriver } from "../../app/commands";
import { errorMessage, reportUiError } from "../../client/errors";
import { mapErrorText } from "../../client/mapping";
import { dictionaryFor } from "../../i18n";
import { isVirtualMicrophoneReady, type DeviceListingHook, type DriverStatus } from "./hooks";

export const INSTALL_WATCH = { attempts: 30, intervalMs: 2000 };

export interface DriverActions {
  action: null | "install" | "uninstall";
  error: string | null;
  watching: boolean;
  install(): Promise<void>;
  uninstall(): Promise<void>;
}

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

export function useDriverActions(listing: DeviceListingHook): DriverActions {
  const [action, setAction] = useState<DriverActions["action"]>(null);
  const [error, setError] = useState<string | null>(null);
  const [watching, setWatching] = useState(false);
  const listingRef = useRef(listing);
  useEffect(() => {
    listingRef.current = listing;
  });
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const install = useCallback(async () => {
    setAction("install");
    setError(null);
    try {
      await openBridgeAudioDriverInstaller();
    } catch (e) {
      if (mounted.current) {
        setError(errorMessage(e));
        setAction(null);
      }
      reportUiError("settings.driver", e);
      return;
    }
    if (!mounted.current) return;
    setAction(null);
    setWatching(true);
    try {
      for (let i = 0; i < INSTALL_WATCH.attempts && mounted.current; i++) {
        await sleep(INSTALL_WATCH.intervalMs);
        if (!mounted.current) break;
        const status = await listingRef.current.refresh(true).catch(() => null);
        if (isVirtualMicrophoneReady(status)) break;
      }
    } finally {
      if (mounted.current) setWatching(false);
    }
  }, []);

  const uninstall = useCallback(async () => {
    setAction("uninstall");
    setError(null);
    try {
      await uninstallBridgeAudioDriver();
      if (!mounted.current) return;
      const shown = listingRef.current.driverStatus;
      if (shown)
        listingRef.current.setDriverStatus({
          ...shown,
          micPresent: false,
          legacySpeakerPresent: false,
          driverBundlePresent: false,
        });
      listingRef.current.refresh(true).catch(() => undefined);
    } catch (e) {
      if (mounted.current) setError(errorMessage(e));
      reportUiError("settings.driver", e);
      void listingRef.current.refreshDriver();
    } finally {
      if (mounted.current) setAction(null);
    }
  }, []);

  return { action, error, watching, install, uninstall };
}

export interface VirtualMicrophonePanelProps {
  uiLocale: string;
  status: DriverStatus | null;
  statusError: string | null;
  driver: DriverActions;
}

export function VirtualMicrophonePanel({ uiLocale, status, statusError, driver }: VirtualMicrophonePanelProps) {
  const d = dictionaryFor(uiLocale).settings;
  const dict = dictionaryFor(uiLocale);
  const ready = isVirtualMicrophoneReady(status);
  const shownError = driver.error ?? statusError;

  let line: string | null = null;
  let tone = "status-warn";
  if (!status) line = shownError ? null : d.driver.checking;
  else if (status.legacySpeakerPresent) line = d.driver.updateAvailable;
  else if (ready) {
    line = d.driver.installed;
    tone = "status-ok";
  } else if (status.driverBundlePresent) line = d.driver.installedDevicesNotReady;
  else line = d.driver.notInstalled;

  let help: string | null = null;
  if (status && (!ready || status.legacySpeakerPresent)) {
    if (status.legacySpeakerPresent) help = d.driver.legacySpeakerHelp;
    else if (!status.installerAvailable) help = d.driver.installerUnavailable;
    else if (status.driverBundlePresent) help = d.driver.filesInstalled;
    else if (status.micPresent) help = d.driver.cachedDevices;
    else help = d.driver.installHelp;
  }

  const busy = driver.action !== null || driver.watching;
  const buttons = status && (
    <div className="actions">
      <button
        type="button"
        className="btn primary"
        disabled={busy || !status.platformSupported || !status.installerAvailable}
        aria-busy={driver.action === "install" || driver.watching}
        onClick={() => void driver.install()}
      >
        {status.legacySpeakerPresent
          ? d.driver.update
          : status.driverBundlePresent
            ? d.driver.reinstall
            : d.driver.install}
      </button>
      {status.driverBundlePresent && (
        <button
          type="button"
          className="btn danger"
          disabled={busy || !status.platformSupported}
          aria-busy={driver.action === "uninstall"}
          onClick={() => void driver.uninstall()}
        >
          {d.driver.uninstall}
        </button>
      )}
    </div>
  );

  return (
    <div className="driver-panel">
      {line && (
        <p className={tone} role="status" data-driver-status>
          {line}
        </p>
      )}
      {help && <p className="hint">{help}</p>}
      {shownError && (
        <p className="status-err" role="alert">
          {mapErrorText(shownError, dict)}
        </p>
      )}
      {ready && !status?.legacySpeakerPresent ? (
        <details className="disclosure">
          <summary>{d.driverMaintenance}</summary>
          {buttons}
        </details>
      ) : (
        buttons
      )}
    </div>
  );
}

// The main window: loads the settings record before anything else runs, saves every edit in
// order, and hosts the Meeting and Settings pages side by side so both keep their state.
import { useCallback, useEffect, useRef, useState } from "react";
import { createSerialQueue } from "../client/async";
import { dictionaryFor, productName } from "../i18n";
import { currentWindow, log } from "../platform";
import { defaultSettings, type Settings } from "../settings/record";
import { finishSetupGuide, isSetupGuidePending, loadSettings, saveSettings } from "../settings/store";
import { useMeetingApplications } from "./applications";
import { MeetingSlot, SettingsSlot, type SectionRequest } from "./pages";
import { BrandMark } from "./widgets";

export type Tab = "live" | "settings";

export function MainApp() {
  const [tab, setTab] = useState<Tab>("live");
  const [sectionRequest, setSectionRequest] = useState<SectionRequest | null>(null);
  const [settings, setSettings] = useState<Settings>(defaultSettings);
  const [loaded, setLoaded] = useState(false);
  const [loadFailed, setLoadFailed] = useState(false);
  const [loadAttempt, setLoadAttempt] = useState(0);
  const [saveFailed, setSaveFailed] = useState(false);
  const saves = useRef(createSerialQueue());
  const saveCount = useRef(0);
  const loadedRef = useRef(false);
  const settingsRef = useRef(settings);

  const openSection = useCallback((section: string) => {
    setSectionRequest((previous) => ({ section, revision: (previous?.revision ?? 0) + 1 }));
    setTab("settings");
  }, []);

  useEffect(() => {
    let current = true;
    (async () => {
      const record = await loadSettings();
      const guidePending = await isSetupGuidePending();
      return { record, guidePending };
    })().then(
      ({ record, guidePending }) => {
        if (!current) return;
        settingsRef.current = record;
        setSettings(record);
        if (guidePending) openSection("setup");
        loadedRef.current = true;
        setLoaded(true);
      },
      () => {
        if (current) setLoadFailed(true);
      },
    );
    return () => {
      current = false;
    };
  }, [loadAttempt, openSection]);

  useEffect(() => {
    if (loaded) log.info("main UI ready").catch(() => undefined);
  }, [loaded]);

  useEffect(() => {
    if (loaded) currentWindow().setTitle(productName(settings.uiLocale)).catch(() => undefined);
  }, [loaded, settings.uiLocale]);

  const onChange = useCallback((record: Settings) => {
    // A record edited before the stored one arrived would overwrite it with defaults.
    if (!loadedRef.current) return;
    settingsRef.current = record;
    setSettings(record);
    const mine = ++saveCount.current;
    saves.current.run(() => saveSettings(record)).then(
      () => mine === saveCount.current && setSaveFailed(false),
      () => mine === saveCount.current && setSaveFailed(true),
    );
  }, []);

  const applications = useMeetingApplications(settings, onChange, loaded);

  const onLeaveSetup = useCallback(async (completed: boolean) => {
    await finishSetupGuide(completed);
    setTab("live");
  }, []);

  const text = dictionaryFor(settings.uiLocale);

  if (!loaded) {
    return (
      <div className="app-center" data-root="main" data-state={loadFailed ? "load-failed" : "loading"}>
        {loadFailed ? (
          <section className="card load-card" role="alert">
            <p>{text.app.loadFailed}</p>
            <button
              type="button"
              className="btn primary"
              onClick={() => {
                setLoadFailed(false);
                setLoadAttempt((n) => n + 1);
              }}
            >
              {text.app.retryLoad}
            </button>
          </section>
        ) : (
          <div className="spinner" role="status" aria-busy="true" />
        )}
      </div>
    );
  }

  const name = productName(settings.uiLocale);
  return (
    <div className="app" data-root="main" data-state="loaded">
      <header className="app-header">
        <div className="brand">
          <BrandMark label={name} />
          <span>{name}</span>
        </div>
        <div className="tab-switch" role="tablist">
          {(["live", "settings"] as const).map((id) => (
            <button
              key={id}
              type="button"
              role="tab"
              id={`tab-${id}`}
              aria-controls={`tab-page-${id}`}
              aria-selected={tab === id}
              onClick={() => setTab(id)}
            >
              {id === "live" ? text.app.bridge : text.app.settings}
            </button>
          ))}
        </div>
      </header>
      <main className="app-main">
        {saveFailed && (
          <div className="hint save-banner" role="alert">
            <span>{text.app.saveFailed}</span>
            <button type="button" className="btn small" onClick={() => onChange(settingsRef.current)}>
              {text.app.retrySave}
            </button>
          </div>
        )}
        <section className="tab-page" role="tabpanel" id="tab-page-live" aria-labelledby="tab-live" hidden={tab !== "live"}>
          <MeetingSlot
            active={tab === "live"}
            settings={settings}
            onChange={onChange}
            lockAppSelection={applications.lockSelection}
            onOpenAudioSettings={() => openSection("audio")}
            onOpenSettings={() => openSection("translate")}
            applications={applications.applications}
            applicationsLoaded={applications.loaded}
            applicationsError={applications.error}
            refreshApplications={applications.refresh}
            serviceReady
            summariesAvailable
          />
        </section>
        <section
          className="tab-page"
          role="tabpanel"
          id="tab-page-settings"
          aria-labelledby="tab-settings"
          hidden={tab !== "settings"}
        >
          <SettingsSlot
            active={tab === "settings"}
            settings={settings}
            onChange={onChange}
            sectionRequest={sectionRequest}
            applications={applications.applications}
            onLeaveSetup={onLeaveSetup}
          />
        </section>
      </main>
    </div>
  );
}

// The Settings tab: a section list on the left, the chosen section's cards on the right. The audio
// hooks live here once and feed both the audio section and the set-up guide.
import { useEffect, useRef, useState, type ReactNode } from "react";
import type { SettingsPageProps } from "../app/pages";
import { relayAvailable } from "../app/commands";
import { CaptionStripForm } from "../captions/CaptionStripForm";
import { useConnectionStatus } from "../client/status";
import { dictionaryFor } from "../i18n";
import { EchoCard, useEchoAlignment } from "./audio/EchoCard";
import { isVirtualMicrophoneReady, useAudioChecks, useDeviceListing, useMeetingOutput } from "./audio/hooks";
import { SoundAndDevicesPanel, panelDeviceError } from "./audio/SoundAndDevicesPanel";
import { VirtualMicrophonePanel, useDriverActions } from "./audio/VirtualMicrophonePanel";
import {
  AboutCard,
  CaptionServiceCard,
  EngineCard,
  KeysCard,
  LanguagesCard,
  NamesAndTermsCard,
  QuickPhrasesCard,
  RelayRouteCard,
  VoiceCard,
  WordTablesCard,
} from "./cards";
import { SetupGuide } from "./setup/SetupGuide";
import { UpdateCard, updateBadgeShown, useUpdates } from "./updates";
import "./settings-page.css";

export const SECTIONS = ["setup", "general", "translate", "captions", "audio", "about"] as const;
export type Section = (typeof SECTIONS)[number];
const isSection = (s: string): s is Section => (SECTIONS as readonly string[]).includes(s);

const BUSY_PHASES = new Set(["waiting", "starting", "running", "stopping"]);

export function SettingsPage(props: SettingsPageProps) {
  const { settings, onChange, active, sectionRequest, applications } = props;
  const d = dictionaryFor(settings.uiLocale);
  const [section, setSection] = useState<Section>(() =>
    sectionRequest && isSection(sectionRequest.section) ? sectionRequest.section : "general",
  );
  const content = useRef<HTMLDivElement>(null);
  const [shownAt, setShownAt] = useState(0);
  const show = (next: Section) => {
    setSection(next);
    setShownAt((n) => n + 1);
  };
  // A new request revision shows its section, also the one already shown.
  const [seenRevision, setSeenRevision] = useState(sectionRequest?.revision ?? null);
  if (sectionRequest && sectionRequest.revision !== seenRevision) {
    setSeenRevision(sectionRequest.revision);
    if (isSection(sectionRequest.section)) show(sectionRequest.section);
  }
  useEffect(() => {
    const frame = requestAnimationFrame(() => content.current?.scrollTo?.({ top: 0 }));
    return () => cancelAnimationFrame(frame);
  }, [shownAt]);

  const [relay, setRelay] = useState(false);
  useEffect(() => {
    relayAvailable().then(
      (v) => setRelay(v === true),
      () => setRelay(false),
    );
  }, []);

  const updates = useUpdates(active, section);

  const audioShown = active && (section === "audio" || section === "setup");
  const checks = useAudioChecks(settings, audioShown);
  const listing = useDeviceListing(audioShown);
  const meetingOutput = useMeetingOutput(settings.incomingApp, audioShown);
  const driver = useDriverActions(listing);
  const connection = useConnectionStatus();
  const statusUnknown = connection.status.revision < 0;
  const bridgeBusy = statusUnknown || BUSY_PHASES.has(connection.status.phase);
  const echo = useEchoAlignment(settings, onChange, listing, meetingOutput, bridgeBusy);

  const soundPanel = (
    <SoundAndDevicesPanel
      settings={settings}
      onChange={onChange}
      audio={checks}
      disabled={bridgeBusy}
      statusUnknown={statusUnknown}
      applications={applications}
      inputs={listing.inputs}
      loaded={listing.loaded}
      refresh={listing.refresh}
      deviceError={panelDeviceError(listing.error, echo.error, settings.uiLocale)}
    />
  );
  const driverPanel = (
    <VirtualMicrophonePanel
      uiLocale={settings.uiLocale}
      status={listing.driverStatus}
      statusError={listing.driverError}
      driver={driver}
    />
  );

  const sections: Record<Section, () => ReactNode> = {
    setup: () => (
      <SetupGuide
        locale={settings.uiLocale}
        audio={checks}
        driverReady={isVirtualMicrophoneReady(listing.driverStatus)}
        microphoneName={settings.realInputDevice}
        permissionsPanel={soundPanel}
        driverPanel={driverPanel}
        onLeave={props.onLeaveSetup}
      />
    ),
    general: () => <LanguagesCard settings={settings} onChange={onChange} />,
    translate: () => (
      <>
        <VoiceCard settings={settings} onChange={onChange} />
        {relay && <RelayRouteCard settings={settings} onChange={onChange} />}
        <NamesAndTermsCard settings={settings} onChange={onChange} />
        <EngineCard settings={settings} onChange={onChange} />
        <WordTablesCard settings={settings} onChange={onChange} />
        <QuickPhrasesCard settings={settings} onChange={onChange} />
        <KeysCard settings={settings} onChange={onChange} />
      </>
    ),
    captions: () => (
      <>
        <CaptionStripForm dict={d} />
        <CaptionServiceCard settings={settings} onChange={onChange} />
      </>
    ),
    audio: () => (
      <>
        {soundPanel}
        <section className="card" aria-label={d.settings.virtualMicrophone}>
          <h3>{d.settings.virtualMicrophone}</h3>
          {driverPanel}
        </section>
        <EchoCard settings={settings} onChange={onChange} echo={echo} bridgeBusy={bridgeBusy} />
      </>
    ),
    about: () => (
      <>
        <UpdateCard uiLocale={settings.uiLocale} status={updates.status} act={updates.act} />
        <AboutCard uiLocale={settings.uiLocale} />
      </>
    ),
  };

  return (
    <div
      className="settings-shell"
      data-page="settings"
      data-active={active}
      data-section={sectionRequest ? `${sectionRequest.section}#${sectionRequest.revision}` : undefined}
      data-shown={section}
    >
      <nav className="settings-nav" aria-label={d.settings.menuTitle}>
        {SECTIONS.map((s) => (
          <button
            key={s}
            type="button"
            className="settings-nav-item"
            aria-current={s === section ? "page" : undefined}
            onClick={() => show(s)}
          >
            {d.settings.sections[s]}
            {s === "about" && updateBadgeShown(updates.status.phase) && (
              <span className="dot-badge" role="img" aria-label={d.updates.available} />
            )}
          </button>
        ))}
      </nav>
      <div className="settings-content" ref={content}>
        {sections[section]()}
      </div>
    </div>
  );
}

// The main window's two pages as the frame hands them their inputs.
import type { Settings } from "../settings/record";
import { MeetingPage } from "../meeting/MeetingPage";
import { SettingsPage } from "../settings-page/SettingsPage";
import type { AudioApplication } from "../meeting/sources";

/** A request to show one Settings section; a new revision is followed even for the section already shown. */
export interface SectionRequest {
  section: string;
  revision: number;
}

export interface MeetingPageProps {
  active: boolean;
  settings: Settings;
  onChange: (record: Settings) => void;
  lockAppSelection: () => () => void;
  onOpenAudioSettings: () => void;
  onOpenSettings: () => void;
  applications: AudioApplication[];
  applicationsLoaded: boolean;
  applicationsError: string | null;
  refreshApplications: () => Promise<void>;
  /** The managed service counts as ready and summaries as available at all times. */
  serviceReady: boolean;
  summariesAvailable: boolean;
}

export interface SettingsPageProps {
  active: boolean;
  settings: Settings;
  onChange: (record: Settings) => void;
  sectionRequest: SectionRequest | null;
  applications: AudioApplication[];
  /** Leaves the set-up guide: stores how it ended, then shows the Meeting tab. */
  onLeaveSetup: (completed: boolean) => Promise<void>;
}

export function MeetingSlot(props: MeetingPageProps) {
  return <MeetingPage {...props} />;
}

export function SettingsSlot(props: SettingsPageProps) {
  return <SettingsPage {...props} />;
}

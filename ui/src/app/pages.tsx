// The main window's two pages as the frame hands them their inputs. Each slot renders the page
// once its own work lands; until then it shows what the frame itself can offer there.
import type { Dictionary } from "../i18n";
import { dictionaryFor } from "../i18n";
import type { Settings } from "../settings/record";
import { MeetingPage } from "../meeting/MeetingPage";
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

export function SettingsSlot({ settings, onChange, active, sectionRequest }: SettingsPageProps) {
  const text: Dictionary = dictionaryFor(settings.uiLocale);
  return (
    <div
      className="page-placeholder"
      data-page="settings"
      data-active={active}
      data-section={sectionRequest ? `${sectionRequest.section}#${sectionRequest.revision}` : undefined}
    >
      <section className="card">
        <div className="field">
          <label htmlFor="ui-language">{text.app.uiLanguage}</label>
          <select
            id="ui-language"
            value={settings.uiLocale}
            onChange={(e) => onChange({ ...settings, uiLocale: e.target.value === "en" ? "en" : "zh-CN" })}
          >
            <option value="en">{text.app.english}</option>
            <option value="zh-CN">{text.app.chinese}</option>
          </select>
        </div>
      </section>
    </div>
  );
}

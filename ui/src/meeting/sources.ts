// The sound sources the Meeting page offers: the running applications, grouped as the user looks
// for them, and the automatic choice of the meeting application.
import type { Phase } from "../app/commands";

export interface AudioApplication {
  bundleId: string;
  name: string;
  icon?: string | null;
}

export const ROOM_MICROPHONE = "source:room-microphone";

export const PREFERRED_MEETING_APPS = [
  "com.tencent.meeting",
  "com.microsoft.teams2",
  "us.zoom.xos",
  "com.electron.lark",
  "com.larksuite.larkApp",
] as const;

const MEETING_APPS = new Set<string>([
  ...PREFERRED_MEETING_APPS,
  "com.microsoft.teams",
  "com.tencent.xinWeChat",
  "com.apple.FaceTime",
  "com.tinyspeck.slackmacgap",
]);

const BROWSERS = new Set([
  "com.apple.Safari",
  "com.apple.SafariTechnologyPreview",
  "com.google.Chrome",
  "com.google.Chrome.beta",
  "com.google.Chrome.dev",
  "com.google.Chrome.canary",
  "com.microsoft.edgemac",
  "org.mozilla.firefox",
  "com.brave.Browser",
  "company.thebrowser.Browser",
]);

const KNOWN_NAMES: Record<string, string> = {
  "com.electron.lark": "飞书",
  "com.larksuite.larkApp": "Lark",
  "com.microsoft.teams2": "Microsoft Teams",
  "com.tencent.meeting": "腾讯会议",
  "us.zoom.xos": "Zoom",
};

export const isMeetingApp = (id: string): boolean => MEETING_APPS.has(id);
export const isBrowser = (id: string): boolean => BROWSERS.has(id);

/**
 * The source after a refresh of the running applications: a chosen source stays while it runs or
 * when the user picked something other than a known meeting application; otherwise the first
 * preferred meeting application that runs takes over. Only while idle or after an error.
 */
export function chooseDefaultSource(apps: readonly AudioApplication[], current: string, phase: Phase): string {
  if (phase !== "idle" && phase !== "error") return current;
  const running = new Set(apps.map((a) => a.bundleId));
  if (current && (running.has(current) || !(PREFERRED_MEETING_APPS as readonly string[]).includes(current))) return current;
  return PREFERRED_MEETING_APPS.find((id) => running.has(id)) ?? current;
}

/** The name of a source: from the running list, else the fixed table, else the identifier. */
export function sourceName(apps: readonly AudioApplication[], id: string): string {
  return apps.find((a) => a.bundleId === id)?.name ?? KNOWN_NAMES[id] ?? id;
}

const byName = (a: AudioApplication, b: AudioApplication): number =>
  a.name.localeCompare(b.name) || (a.bundleId < b.bundleId ? -1 : a.bundleId > b.bundleId ? 1 : 0);

export interface SourceGroups {
  room: AudioApplication | null;
  selected: AudioApplication[];
  meetings: AudioApplication[];
  browsers: AudioApplication[];
  other: AudioApplication[];
  /** Other applications before the search narrowed them. */
  otherCount: number;
}

/** The picker's groups, each sorted by name; the search narrows the other applications only. */
export function groupSources(apps: readonly AudioApplication[], chosen: string, search: string): SourceGroups {
  const groups: SourceGroups = { room: null, selected: [], meetings: [], browsers: [], other: [], otherCount: 0 };
  const needle = search.trim().toLowerCase();
  for (const app of apps) {
    if (app.bundleId === ROOM_MICROPHONE) groups.room = app;
    else if (isMeetingApp(app.bundleId)) groups.meetings.push(app);
    else if (isBrowser(app.bundleId)) groups.browsers.push(app);
    else if (app.bundleId === chosen) groups.selected.push(app);
    else {
      groups.otherCount += 1;
      if (!needle || app.name.toLowerCase().includes(needle)) groups.other.push(app);
    }
  }
  groups.meetings.sort(byName);
  groups.browsers.sort(byName);
  groups.other.sort(byName);
  return groups;
}

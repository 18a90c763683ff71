// Loading and saving the settings record. Credentials live in the system keyring; the settings
// file only ever holds them empty. A keyring that cannot be reached must not lock the user out of
// the page: the load goes on with empty keys, and a save still stores the record.
import { audioDeviceSnapshot, secretGet, secretSet } from "../app/commands";
import { reportUiError } from "../client/errors";
import { emit, loadStore, type OvStore } from "../platform";
import { SECRET_FIELDS, defaultSettings, migrateSettings, normalizeSettings, type SecretField, type Settings } from "./record";

export const SETTINGS_FILE = "settings.json";
const SETTINGS_KEY = "settings";
const GUIDE_KEY = "setup-guide-v1";

export interface Keyring {
  get(field: SecretField): Promise<string | null>;
  set(field: SecretField, value: string): Promise<void>;
}

export const systemKeyring: Keyring = { get: secretGet, set: secretSet };

let store: Promise<OvStore> | null = null;

/** The page's one store of the settings file, shared by every caller. */
export function getSettingsStore(): Promise<OvStore> {
  if (!store) {
    store = loadStore(SETTINGS_FILE);
    store.catch(() => (store = null));
  }
  return store;
}

/** Forgets the shared store (tests start each case on a fresh host). */
export function resetSettingsStore(): void {
  store = null;
}

interface DeviceRecord {
  name: string;
  looksVirtual?: boolean;
  isBridgeDevice?: boolean;
  isSystemDefault?: boolean;
}

export function physicalInput(inputs: readonly DeviceRecord[], name?: string | null): DeviceRecord | undefined {
  const physical = inputs.filter((d) => !d.looksVirtual && !d.isBridgeDevice);
  return name ? physical.find((d) => d.name === name) : physical.find((d) => d.isSystemDefault);
}

export function withSystemDefaultInput(record: Settings, listing: { inputs?: DeviceRecord[] } | null): Settings {
  return { ...record, realInputDevice: physicalInput(listing?.inputs ?? [])?.name ?? null };
}

/** The record as the file holds it: every key blank but those the keyring has not yet taken. */
const stripSecrets = (record: Settings, keep: ReadonlySet<SecretField> = new Set()): Settings => {
  const bare = { ...record };
  for (const field of SECRET_FIELDS) if (!keep.has(field)) bare[field] = "";
  return bare;
};

async function writeRecord(record: Settings, keep?: ReadonlySet<SecretField>): Promise<void> {
  const s = await getSettingsStore();
  await s.set(SETTINGS_KEY, stripSecrets(normalizeSettings(record), keep));
  await s.save();
  emit("bridge-preferences-changed", { uiLocale: record.uiLocale }).catch((e: unknown) =>
    reportUiError("settings.notify-ui", e),
  );
}

/**
 * Stores the record and tells every window its language. The record is written even when the
 * keyring refuses a key; the save then rejects with the keyring's error so the page can say so.
 */
export async function saveSettings(record: Settings, keyring: Keyring = systemKeyring): Promise<void> {
  let keyringError: unknown = null;
  for (const field of SECRET_FIELDS) {
    try {
      await keyring.set(field, record[field]);
    } catch (e) {
      keyringError ??= e;
    }
  }
  try {
    await writeRecord(record);
  } catch (e) {
    reportUiError("settings.saveSettings", e);
    throw e;
  }
  if (keyringError !== null) {
    reportUiError("settings.saveSettings", keyringError);
    throw keyringError;
  }
}

async function fillSecrets(record: Settings, keyring: Keyring): Promise<Settings> {
  const filled = { ...record };
  for (const field of SECRET_FIELDS) {
    if (filled[field]) continue;
    try {
      filled[field] = (await keyring.get(field)) ?? "";
    } catch (e) {
      reportUiError("settings.loadSettings", e);
    }
  }
  return filled;
}

/** The record to use: the defaults on a first start, else the stored record brought up to date. */
export async function loadSettings(keyring: Keyring = systemKeyring): Promise<Settings> {
  try {
    const s = await getSettingsStore();
    const stored = await s.get<unknown>(SETTINGS_KEY);
    if (stored === undefined || stored === null) {
      const listing = await audioDeviceSnapshot().catch(() => null);
      const record = withSystemDefaultInput(defaultSettings(), listing as { inputs?: DeviceRecord[] } | null);
      await writeRecord(record);
      // A file lost or set aside keeps the keys that are still in the keyring.
      return await fillSecrets(record, keyring);
    }
    const record = migrateSettings(stored);
    const held = stored as Partial<Record<SecretField, unknown>>;
    // A key an older version left in the file moves to the keyring; the file is blanked only once
    // the keyring took it, so a refused move never loses the key.
    const unmoved = new Set<SecretField>();
    for (const field of SECRET_FIELDS) {
      if (typeof held[field] !== "string" || held[field] === "") continue;
      try {
        await keyring.set(field, held[field] as string);
      } catch (e) {
        unmoved.add(field);
        reportUiError("settings.loadSettings", e);
      }
    }
    if (JSON.stringify(stripSecrets(record, unmoved)) !== JSON.stringify(stored)) await writeRecord(record, unmoved);
    return await fillSecrets(record, keyring);
  } catch (e) {
    reportUiError("settings.loadSettings", e);
    throw e;
  }
}

export async function isSetupGuidePending(): Promise<boolean> {
  const value = await (await getSettingsStore()).get<unknown>(GUIDE_KEY);
  return value !== "completed" && value !== "deferred";
}

export async function finishSetupGuide(completed: boolean): Promise<void> {
  const s = await getSettingsStore();
  await s.set(GUIDE_KEY, completed ? "completed" : "deferred");
  await s.save();
}

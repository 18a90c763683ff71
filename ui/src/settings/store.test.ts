import { installPlatform } from "../platform";
import { createMockHost, type MockHost } from "../platform/mock";
import { defaultSettings, type SecretField } from "./record";
import {
  finishSetupGuide,
  isSetupGuidePending,
  loadSettings,
  resetSettingsStore,
  saveSettings,
  type Keyring,
} from "./store";

function memoryKeyring() {
  const items = new Map<string, string>();
  const ring = {
    items,
    down: false,
    async get(field: SecretField) {
      if (ring.down) throw "keyring unavailable";
      return items.get(field) ?? null;
    },
    async set(field: SecretField, value: string) {
      if (ring.down) throw "keyring unavailable";
      if (value) items.set(field, value);
      else items.delete(field);
    },
  };
  return ring satisfies Keyring;
}

let host: MockHost;
beforeEach(() => {
  host = createMockHost();
  host.handle("report_ui_error", () => null);
  installPlatform(host.platform("main"));
  resetSettingsStore();
});
afterEach(() => installPlatform(null));

const file = () => host.saved.get("settings.json")?.settings as Record<string, unknown> | undefined;
const writes = () => host.calls.filter((c) => c.cmd === "plugin:store.save").length;
const sources = () => host.calls.filter((c) => c.cmd === "report_ui_error").map((c) => c.args.source);

describe("loadSettings", () => {
  it("writes the defaults with the system's physical microphone on a first start", async () => {
    host.handle("audio_device_snapshot", () => ({
      inputs: [
        { name: "Orvenna Microphone", isBridgeDevice: true, isSystemDefault: true },
        { name: "USB Mic", isSystemDefault: true },
        { name: "Desk", isSystemDefault: false },
      ],
    }));
    const record = await loadSettings(memoryKeyring());
    expect(record).toEqual({ ...defaultSettings(), realInputDevice: "USB Mic" });
    expect(JSON.stringify(file())).toBe(JSON.stringify(record));
  });

  it("starts with the default microphone when the device snapshot fails", async () => {
    host.handle("audio_device_snapshot", () => {
      throw "Cannot read system audio devices.";
    });
    expect((await loadSettings(memoryKeyring())).realInputDevice).toBeNull();
    expect(file()).toBeDefined();
  });

  it("rewrites only a record that migration changed, key order included", async () => {
    const ring = memoryKeyring();
    await loadSettings(ring);
    const before = writes();
    resetSettingsStore();
    await loadSettings(ring);
    expect(writes()).toBe(before);

    const { uiLocale, ...rest } = file()!;
    host.stores.get("settings.json")!.set("settings", { ...rest, uiLocale });
    resetSettingsStore();
    await loadSettings(ring);
    expect(writes()).toBe(before + 1);
    expect(Object.keys(file()!)[0]).toBe("uiLocale");
  });

  it("moves a key an older version left in the file into the keyring", async () => {
    const ring = memoryKeyring();
    host.stores.set("settings.json", new Map([["settings", { openaiApiKey: "sk-old", engine: "realtime-openai" }]]));
    const record = await loadSettings(ring);
    expect(record.openaiApiKey).toBe("sk-old");
    expect(ring.items.get("openaiApiKey")).toBe("sk-old");
    expect(file()!.openaiApiKey).toBe("");
  });

  it("keeps a key in the file while the keyring cannot take it, and still loads", async () => {
    const ring = memoryKeyring();
    ring.down = true;
    host.stores.set("settings.json", new Map([["settings", { openaiApiKey: "sk-old", relayRoute: "moon" }]]));
    const record = await loadSettings(ring);
    expect(record).toMatchObject({ openaiApiKey: "sk-old", relayRoute: "auto", arkApiKey: "" });
    expect(file()).toMatchObject({ openaiApiKey: "sk-old", relayRoute: "auto" });
    expect(sources()).toContain("settings.loadSettings");
  });

  it("rejects and reports when the store cannot be written", async () => {
    host.failSaves = "disk full";
    await expect(loadSettings(memoryKeyring())).rejects.toBe("disk full");
    await host.flush();
    expect(sources()).toContain("settings.loadSettings");
  });
});

describe("saveSettings", () => {
  it("keeps keys out of the file and brings them back on the next load", async () => {
    const ring = memoryKeyring();
    const heard: unknown[] = [];
    await host.platform("overlay").listen("bridge-preferences-changed", (e) => void heard.push(e.payload));
    await saveSettings({ ...defaultSettings(), uiLocale: "en", sonioxApiKey: "sx-1", doubaoSpeechRate: 300 }, ring);
    await host.flush();
    expect(file()).toMatchObject({ sonioxApiKey: "", doubaoSpeechRate: 100 });
    expect(heard).toEqual([{ uiLocale: "en" }]);
    resetSettingsStore();
    expect((await loadSettings(ring)).sonioxApiKey).toBe("sx-1");

    await saveSettings({ ...defaultSettings(), sonioxApiKey: "" }, ring);
    expect(ring.items.has("sonioxApiKey")).toBe(false);
  });

  it("stores the record even when the keyring refuses, then rejects with the keyring's text", async () => {
    const ring = memoryKeyring();
    ring.down = true;
    await expect(saveSettings({ ...defaultSettings(), arkApiKey: "ark", myLanguage: "en" }, ring)).rejects.toBe(
      "keyring unavailable",
    );
    expect(file()).toMatchObject({ arkApiKey: "", myLanguage: "en", theirLanguage: "zh" });
  });

  it("rejects when the store fails", async () => {
    host.failSaves = "disk full";
    await expect(saveSettings(defaultSettings(), memoryKeyring())).rejects.toBe("disk full");
  });
});

it("the set-up guide stays pending until it is completed or deferred", async () => {
  expect(await isSetupGuidePending()).toBe(true);
  await finishSetupGuide(false);
  expect(host.saved.get("settings.json")?.["setup-guide-v1"]).toBe("deferred");
  expect(await isSetupGuidePending()).toBe(false);
});

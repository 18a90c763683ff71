import {
  changeLanguage,
  defaultSettings,
  migrateSettings,
  normalizeLanguagePair,
  normalizeSettings,
  parseQuickPhrase,
  withTheirLanguage,
} from "./record";

describe("migrateSettings", () => {
  it.each([
    [{ engine: "staged", llmProvider: "doubao" }, "staged-doubao"],
    [{ engineOutgoing: "staged" }, "staged-openai"],
    [{ engine: "realtime-gemini", engineOutgoing: "staged" }, "realtime-gemini"],
    [{ engine: "warp-drive" }, "realtime-doubao"],
    [{ engine: 3 }, "realtime-doubao"],
  ])("engine of %j", (stored, engine) => {
    expect(migrateSettings(stored).engine).toBe(engine);
  });

  it.each([
    [{ incomingMode: "full", engine: "staged-openai" }, "captions-only"],
    [{ incomingMode: "full", engine: "realtime-gemini" }, "full"],
    [{ incomingMode: "loud" }, "captions-only"],
  ])("incoming mode of %j", (stored, mode) => {
    expect(migrateSettings(stored).incomingMode).toBe(mode);
  });

  it("repairs the caption engine, ducking and echo flag, and drops unknown keys", () => {
    const record = migrateSettings({
      captionEngine: "doubao-hybrid",
      duckWhileSpeaking: true,
      externalEchoProcessing: true,
      externalEchoOutputUid: "",
      legacy: 1,
    });
    expect(record).toMatchObject({ captionEngine: "doubao-s2t", duckWhileSpeaking: false, externalEchoProcessing: false });
    expect(Object.keys(record)).toEqual(Object.keys(defaultSettings()));
    expect(migrateSettings({ captionEngine: "doubao-asr" }).captionEngine).toBe("doubao-s2t");
    expect(migrateSettings({ externalEchoProcessing: true, externalEchoOutputUid: "uid" }).externalEchoProcessing).toBe(true);
  });

  it("gives the page's defaults for anything that is not a record", () => {
    for (const stored of [null, [], "x", {}]) expect(migrateSettings(stored)).toEqual(defaultSettings());
    expect(defaultSettings()).toMatchObject({ uiLocale: "zh-CN", myLanguage: "zh", theirLanguage: "en" });
  });

  it("moves an old phrase list to the other side's language, and keeps only string lists per language", () => {
    const old = migrateSettings({ theirLanguage: "ja", quickPhrases: ["はい"] });
    expect(old.quickPhrasesByLanguage).toEqual({ ja: ["はい"] });
    expect(old.quickPhrases).toEqual(["はい"]);
    const kept = migrateSettings({ quickPhrasesByLanguage: { en: ["Hi"], fr: [1], de: "x" }, quickPhrases: ["ignored"] });
    expect(kept.quickPhrasesByLanguage).toEqual({ en: ["Hi"] });
    expect(kept.quickPhrases).toEqual(["Hi"]);
  });
});

describe("language pairs", () => {
  it.each([
    [["ja", "es"], ["ja", "zh"]],
    [["zh", "zh"], ["zh", "en"]],
    [["ko", "en"], ["zh", "en"]],
    [["en", "ja"], ["en", "ja"]],
    [["de", 5], ["de", "zh"]],
  ])("%j normalises to %j", ([my, their], [myLanguage, theirLanguage]) => {
    expect(normalizeLanguagePair(my, their)).toEqual({ myLanguage, theirLanguage });
  });

  it.each([
    [["zh", "en"], "myLanguage", "en", ["en", "zh"]],
    [["es", "en"], "theirLanguage", "ja", ["en", "ja"]],
    [["zh", "en"], "theirLanguage", "zh", ["en", "zh"]],
    [["zh", "en"], "myLanguage", "ja", ["ja", "en"]],
    [["ja", "zh"], "theirLanguage", "fr", ["zh", "fr"]],
    [["en", "ja"], "myLanguage", "de", ["de", "en"]],
  ] as const)("%j with %s := %s gives %j", ([my, their], side, code, [myLanguage, theirLanguage]) => {
    const record = { ...defaultSettings(), myLanguage: my, theirLanguage: their };
    expect(changeLanguage(record, side, code)).toMatchObject({ myLanguage, theirLanguage });
  });

  it("phrases follow the other side's language; a language without a list has none", () => {
    const record = { ...defaultSettings(), quickPhrasesByLanguage: { ja: ["はい"] } };
    expect(withTheirLanguage(record, "fr").quickPhrases).toEqual([]);
    expect(withTheirLanguage(record, "zh").quickPhrases[0]).toBe("好的。");
    const ja = withTheirLanguage(record, "ja");
    ja.quickPhrases.push("edited");
    expect(record.quickPhrasesByLanguage.ja).toEqual(["はい"]);
  });
});

describe("normalizeSettings", () => {
  it.each([
    [150, 100],
    [-80, -50],
    [12.6, 13],
    ["fast", 0],
    ["20", 20],
  ])("speech rate %j is stored as %j", (rate, stored) => {
    expect(normalizeSettings({ ...defaultSettings(), doubaoSpeechRate: rate as number }).doubaoSpeechRate).toBe(stored);
  });

  it("keeps known voices and routes only", () => {
    const base = defaultSettings();
    expect(normalizeSettings({ ...base, doubaoVoice: "custom", relayRoute: "china" })).toMatchObject({
      doubaoVoice: "custom",
      relayRoute: "china",
    });
    expect(normalizeSettings({ ...base, doubaoVoice: "robot", relayRoute: "moon" })).toMatchObject({
      doubaoVoice: "",
      relayRoute: "auto",
    });
  });
});

it("parseQuickPhrase trims, and a blank phrase gives no button", () => {
  expect(parseQuickPhrase("  Thank you. ")).toEqual({ label: "Thank you.", text: "Thank you." });
  expect(parseQuickPhrase("   ")).toBeNull();
});

// The user's settings record as the page holds and stores it. The page sends it whole to the
// core, so every key is always present and the core's own defaults never apply to it.

export const ENGINES = ["realtime-openai", "realtime-gemini", "realtime-doubao", "staged-doubao", "staged-openai"] as const;
export const CAPTION_ENGINES = ["doubao-s2t", "soniox"] as const;
export const INCOMING_MODES = ["full", "captions-only", "off"] as const;
export const STOCK_VOICES = ["zh_female_vv_uranus_bigtts", "zh_male_jingqiangkanye_emo_mars_bigtts"] as const;
export const RELAY_ROUTES = ["auto", "china", "global"] as const;
export const PAIR_LANGUAGES = ["en", "zh", "ja", "es", "pt", "de", "fr", "id"] as const;
const ANCHORS = ["zh", "en"];

/** Fields kept in the system keyring, never in the settings file. */
export const SECRET_FIELDS = ["openaiApiKey", "geminiApiKey", "arkApiKey", "openspeechAccessToken", "sonioxApiKey"] as const;
export type SecretField = (typeof SECRET_FIELDS)[number];

const DEFAULT_QUICK_PHRASES: Record<string, readonly string[]> = {
  zh: ["好的。", "是的。", "请稍等。", "能再说一遍吗？", "请说慢一点。", "谢谢。"],
  en: ["Okay.", "Yes.", "One moment, please.", "Could you say that again?", "Could you speak a little more slowly?", "Thank you."],
};

export interface Settings {
  uiLocale: "en" | "zh-CN";
  openaiApiKey: string;
  geminiApiKey: string;
  myLanguage: string;
  theirLanguage: string;
  realInputDevice: string | null;
  externalEchoOutputUid: string | null;
  incomingMode: string;
  incomingApp: string;
  duckWhileSpeaking: boolean;
  echoCancellation: boolean;
  externalEchoProcessing: boolean;
  engine: string;
  captionEngine: string;
  arkApiKey: string;
  doubaoLlmModel: string;
  openspeechAppId: string;
  openspeechAccessToken: string;
  doubaoAsrResourceId: string;
  doubaoTtsResourceId: string;
  sonioxApiKey: string;
  doubaoVoice: string;
  doubaoHotWords: string;
  doubaoGlossary: string;
  doubaoCorrectWords: string;
  doubaoBoostingTableId: string;
  doubaoRegexCorrectTableId: string;
  doubaoGlossaryTableId: string;
  quickPhrases: string[];
  quickPhrasesByLanguage: Record<string, string[]>;
  doubaoCustomVoiceId: string;
  doubaoCustomVoiceResourceId: string;
  doubaoCustomVoiceIsClone: boolean;
  doubaoDenoise: boolean;
  doubaoSpeechRate: number;
  relayRoute: string;
}

export const defaultQuickPhrases = (code: string): string[] => [...(DEFAULT_QUICK_PHRASES[code] ?? [])];

// Key order matters: it is the order of a freshly written record, and a stored record whose JSON
// text differs from its migrated form (order included) is written back.
export const defaultSettings = (): Settings => ({
  uiLocale: "zh-CN",
  openaiApiKey: "",
  geminiApiKey: "",
  myLanguage: "zh",
  theirLanguage: "en",
  realInputDevice: null,
  externalEchoOutputUid: null,
  incomingMode: "captions-only",
  incomingApp: "",
  duckWhileSpeaking: false,
  echoCancellation: false,
  externalEchoProcessing: false,
  engine: "realtime-doubao",
  captionEngine: "doubao-s2t",
  arkApiKey: "",
  doubaoLlmModel: "",
  openspeechAppId: "",
  openspeechAccessToken: "",
  doubaoAsrResourceId: "",
  doubaoTtsResourceId: "",
  sonioxApiKey: "",
  doubaoVoice: "",
  doubaoHotWords: "",
  doubaoGlossary: "",
  doubaoCorrectWords: "",
  doubaoBoostingTableId: "",
  doubaoRegexCorrectTableId: "",
  doubaoGlossaryTableId: "",
  quickPhrases: defaultQuickPhrases("en"),
  quickPhrasesByLanguage: {},
  doubaoCustomVoiceId: "",
  doubaoCustomVoiceResourceId: "",
  doubaoCustomVoiceIsClone: false,
  doubaoDenoise: true,
  doubaoSpeechRate: 0,
  relayRoute: "auto",
});

const isOneOf = <T extends string>(list: readonly T[], value: unknown): value is T =>
  typeof value === "string" && (list as readonly string[]).includes(value);
const isPairLanguage = (code: unknown): code is string => isOneOf(PAIR_LANGUAGES, code);
const isAnchor = (code: string): boolean => ANCHORS.includes(code);

export const isRealtimeEngine = (engine: string): boolean => engine.startsWith("realtime-");

export function normalizeLanguagePair(my: unknown, their: unknown): { myLanguage: string; theirLanguage: string } {
  const myLanguage = isPairLanguage(my) ? my : "zh";
  const valid = isPairLanguage(their) && their !== myLanguage && (isAnchor(myLanguage) || isAnchor(their));
  return { myLanguage, theirLanguage: valid ? their : myLanguage === "zh" ? "en" : "zh" };
}

export function changeLanguage(record: Settings, side: "myLanguage" | "theirLanguage", code: string): Settings {
  const { myLanguage: my, theirLanguage: their } = record;
  const fallback = (old: string) => (isAnchor(old) ? old : "zh");
  if (side === "myLanguage") {
    if (their === code) return { ...record, myLanguage: code, theirLanguage: my };
    if (!isAnchor(code) && !isAnchor(their)) return { ...record, myLanguage: code, theirLanguage: fallback(my) };
    return { ...record, myLanguage: code };
  }
  if (my === code) return { ...record, myLanguage: their, theirLanguage: code };
  if (!isAnchor(code) && !isAnchor(my)) return { ...record, myLanguage: fallback(their), theirLanguage: code };
  return { ...record, theirLanguage: code };
}

export function withTheirLanguage(record: Settings, code: string): Settings {
  const kept = record.quickPhrasesByLanguage[code];
  return { ...record, theirLanguage: code, quickPhrases: kept ? [...kept] : defaultQuickPhrases(code) };
}

export function parseQuickPhrase(phrase: string): { label: string; text: string } | null {
  const text = phrase.trim();
  return text ? { label: text, text } : null;
}

export function effectiveIncomingMode(record: Settings): string {
  return record.incomingMode === "full" && !isRealtimeEngine(record.engine) ? "captions-only" : record.incomingMode;
}

export function normalizeSettings(record: Settings): Settings {
  const rate = Number(record.doubaoSpeechRate);
  return {
    ...record,
    ...normalizeLanguagePair(record.myLanguage, record.theirLanguage),
    doubaoVoice:
      record.doubaoVoice === "" || record.doubaoVoice === "custom" || isOneOf(STOCK_VOICES, record.doubaoVoice)
        ? record.doubaoVoice
        : "",
    doubaoSpeechRate: Number.isFinite(rate) ? Math.round(Math.min(100, Math.max(-50, rate))) : 0,
    relayRoute: isOneOf(RELAY_ROUTES, record.relayRoute) ? record.relayRoute : "auto",
  };
}

const isStringList = (v: unknown): v is string[] => Array.isArray(v) && v.every((s) => typeof s === "string");
const isPlainObject = (v: unknown): v is Record<string, unknown> =>
  typeof v === "object" && v !== null && !Array.isArray(v);

export function migrateQuickPhrases(record: Settings, stored: Record<string, unknown>): Settings {
  const byLanguage: Record<string, string[]> = {};
  if (isPlainObject(stored.quickPhrasesByLanguage)) {
    for (const [code, list] of Object.entries(stored.quickPhrasesByLanguage)) if (isStringList(list)) byLanguage[code] = [...list];
  } else if (isStringList(stored.quickPhrases)) {
    byLanguage[record.theirLanguage] = [...stored.quickPhrases];
  }
  return withTheirLanguage({ ...record, quickPhrasesByLanguage: byLanguage }, record.theirLanguage);
}

function migrateEngine(stored: Record<string, unknown>): string {
  const engine =
    typeof stored.engine === "string" ? stored.engine : typeof stored.engineOutgoing === "string" ? stored.engineOutgoing : "";
  if (engine === "staged") {
    const doubao = ["asrProviderOutgoing", "llmProvider", "ttsProviderOutgoing"].some((k) => stored[k] === "doubao");
    return doubao ? "staged-doubao" : "staged-openai";
  }
  return isOneOf(ENGINES, engine) ? engine : "realtime-doubao";
}

/** The current record for anything found in the store. */
export function migrateSettings(value: unknown): Settings {
  const stored = isPlainObject(value) ? value : {};
  const record = defaultSettings() as unknown as Record<string, unknown>;
  for (const key of Object.keys(record)) if (key in stored) record[key] = stored[key];
  const next = record as unknown as Settings;
  if (!next.externalEchoOutputUid) next.externalEchoProcessing = false;
  next.duckWhileSpeaking = false;
  next.engine = migrateEngine(stored);
  next.incomingMode = isOneOf(INCOMING_MODES, stored.incomingMode) ? stored.incomingMode : "captions-only";
  if (next.incomingMode === "full" && !isRealtimeEngine(next.engine)) next.incomingMode = "captions-only";
  next.captionEngine = isOneOf(CAPTION_ENGINES, stored.captionEngine) ? stored.captionEngine : "doubao-s2t";
  return normalizeSettings(migrateQuickPhrases(next, stored));
}

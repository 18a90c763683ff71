// The cards of the General, Translation, Captions and About sections. Each control hands the save
// path a copy of the record in which only its own keys changed.
import { useEffect, useRef, useState, type CSSProperties, type ReactNode } from "react";
import { openExternalLink, relayProbe, testRealtimeEngine } from "../app/commands";
import { productLink, supportMailLink, type ProductPage } from "../app/links";
import { errorMessage } from "../client/errors";
import { mapErrorText } from "../client/mapping";
import { dictionaryFor, t } from "../i18n";
import { relayProbeSummary } from "../settings/devices";
import { isKnownLanguage, languageOptionLabel } from "../settings/languages";
import {
  CAPTION_ENGINES,
  PAIR_LANGUAGES,
  RELAY_ROUTES,
  STOCK_VOICES,
  changeLanguage,
  isRealtimeEngine,
  withTheirLanguage,
  type Settings,
} from "../settings/record";
import { fileUrl } from "../platform";

export interface CardProps {
  settings: Settings;
  onChange: (record: Settings) => void;
}

function Card({ title, hint, children, label }: { title: string; hint?: string; children: ReactNode; label?: string }) {
  return (
    <section className="card" aria-label={label ?? title}>
      <h3>{title}</h3>
      {hint && <p className="dim">{hint}</p>}
      {children}
    </section>
  );
}

function Check({ label, hint, checked, onChange }: { label: string; hint?: string; checked: boolean; onChange: (v: boolean) => void }) {
  return (
    <label className="check">
      <input type="checkbox" checked={checked} onChange={(e) => onChange(e.target.checked)} />
      <span>
        {label}
        {hint && <small className="dim block">{hint}</small>}
      </span>
    </label>
  );
}

function TextField(props: {
  id: string;
  label: string;
  value: string;
  onChange: (v: string) => void;
  hint?: string;
  placeholder?: string;
}) {
  return (
    <div className="field">
      <label htmlFor={props.id}>{props.label}</label>
      <input
        id={props.id}
        value={props.value}
        placeholder={props.placeholder}
        onChange={(e) => props.onChange(e.target.value)}
        spellCheck={false}
      />
      {props.hint && <small className="dim">{props.hint}</small>}
    </div>
  );
}

// ---------------------------------------------------------------------------------------------
// General

export function LanguagesCard({ settings, onChange }: CardProps) {
  const d = dictionaryFor(settings.uiLocale);
  const choose = (side: "myLanguage" | "theirLanguage", code: string) => {
    if (!isKnownLanguage(code)) return;
    const pair = changeLanguage(settings, side, code);
    onChange(withTheirLanguage({ ...settings, myLanguage: pair.myLanguage, theirLanguage: pair.theirLanguage }, pair.theirLanguage));
  };
  const languageSelect = (side: "myLanguage" | "theirLanguage", id: string, label: string) => (
    <div className="field">
      <label htmlFor={id}>{label}</label>
      <select id={id} value={settings[side]} onChange={(e) => choose(side, e.target.value)}>
        {PAIR_LANGUAGES.map((code) => (
          <option key={code} value={code}>
            {languageOptionLabel(code, settings.uiLocale)}
          </option>
        ))}
      </select>
    </div>
  );
  return (
    <Card title={d.settings.languages}>
      <div className="field">
        <label htmlFor="ui-language">{d.app.uiLanguage}</label>
        <select
          id="ui-language"
          value={settings.uiLocale}
          onChange={(e) => onChange({ ...settings, uiLocale: e.target.value === "en" ? "en" : "zh-CN" })}
        >
          <option value="en">{d.app.english}</option>
          <option value="zh-CN">{d.app.chinese}</option>
        </select>
      </div>
      <div className="field-row">
        {languageSelect("myLanguage", "my-language", d.settings.iSpeak)}
        {languageSelect("theirLanguage", "their-language", d.settings.theySpeak)}
      </div>
    </Card>
  );
}

// ---------------------------------------------------------------------------------------------
// Translation

/** Common voices offered for "Another voice"; the id fills the custom voice field. */
export const COMMON_VOICES = [{ id: "zh_female_vv_uranus_bigtts", name: "Vivi 2.0", lang: "multi", gender: "female" }] as const;

export const voiceSampleUrl = (voice: string) => `/voice-samples/${voice}.m4a`;

export function VoiceSampleButton({ voice, uiLocale }: { voice: string; uiLocale: string }) {
  const d = dictionaryFor(uiLocale).settings.voices;
  const [playing, setPlaying] = useState(false);
  const audio = useRef<HTMLAudioElement | null>(null);
  useEffect(
    () => () => {
      audio.current?.pause();
    },
    [],
  );
  const disabled = voice === "" || voice === "custom";
  const press = () => {
    if (playing) {
      audio.current?.pause();
      setPlaying(false);
      return;
    }
    const el = new Audio(voiceSampleUrl(voice));
    audio.current = el;
    el.addEventListener("ended", () => setPlaying(false));
    setPlaying(true);
    Promise.resolve(el.play()).catch(() => setPlaying(false));
  };
  return (
    <button
      type="button"
      className="btn soft small"
      disabled={disabled}
      title={voice === "" ? d.ownNoPreview : undefined}
      onClick={press}
      data-voice-sample={voice}
    >
      {playing ? d.stop : d.preview}
    </button>
  );
}

const ANCHOR_LANGUAGES = ["zh", "en"];

export function VoiceCard({ settings, onChange }: CardProps) {
  const d = dictionaryFor(settings.uiLocale).settings;
  const voice = settings.doubaoVoice;
  const factor = (1 + settings.doubaoSpeechRate / 100).toFixed(1);
  const nonZhEn =
    voice !== "" &&
    (!ANCHOR_LANGUAGES.includes(settings.theirLanguage) ||
      (settings.incomingMode === "full" && !ANCHOR_LANGUAGES.includes(settings.myLanguage)));
  return (
    <Card title={d.translatedVoice}>
      <div className="field">
        <label htmlFor="voice">{d.voice}</label>
        <div className="inline">
          <select id="voice" value={voice} onChange={(e) => onChange({ ...settings, doubaoVoice: e.target.value })}>
            <option value="">{d.voices.own}</option>
            <option value={STOCK_VOICES[0]}>{d.voices.female}</option>
            <option value={STOCK_VOICES[1]}>{d.voices.male}</option>
            <option value="custom">{d.doubaoVoices.custom.name}</option>
          </select>
          <VoiceSampleButton key={voice} voice={voice} uiLocale={settings.uiLocale} />
        </div>
        {voice === "custom" && <small className="dim">{d.doubaoVoices.custom.desc}</small>}
      </div>
      {voice === "custom" && (
        <>
          <div className="field">
            <select
              aria-label={d.doubaoCustomVoicePick}
              value=""
              onChange={(e) => e.target.value && onChange({ ...settings, doubaoCustomVoiceId: e.target.value })}
            >
              <option value="">{d.doubaoCustomVoicePick}</option>
              {COMMON_VOICES.map((v) => (
                <option key={v.id} value={v.id}>
                  {`${v.name} · ${d.voiceLang[v.lang]} · ${d.voiceGender[v.gender]}`}
                </option>
              ))}
            </select>
          </div>
          <TextField
            id="custom-voice-id"
            label={d.doubaoCustomVoiceId}
            value={settings.doubaoCustomVoiceId}
            onChange={(v) => onChange({ ...settings, doubaoCustomVoiceId: v })}
          />
          <TextField
            id="custom-voice-resource"
            label={d.doubaoCustomVoiceResource}
            hint={d.doubaoCustomVoiceResourceHint}
            value={settings.doubaoCustomVoiceResourceId}
            onChange={(v) => onChange({ ...settings, doubaoCustomVoiceResourceId: v })}
          />
          <Check
            label={d.doubaoCustomVoiceIsClone}
            hint={d.doubaoCustomVoiceIsCloneHint}
            checked={settings.doubaoCustomVoiceIsClone}
            onChange={(v) => onChange({ ...settings, doubaoCustomVoiceIsClone: v })}
          />
        </>
      )}
      {nonZhEn && <p className="hint">{d.voices.nonZhEnHint}</p>}
      <div className="field">
        <label htmlFor="speech-rate">{`${d.doubaoSpeechRate} ${factor}×`}</label>
        <div className="inline range">
          <span className="dim">0.5×</span>
          <input
            id="speech-rate"
            type="range"
            min={-50}
            max={100}
            step={10}
            value={settings.doubaoSpeechRate}
            style={{ "--fill": `${((settings.doubaoSpeechRate + 50) / 150) * 100}%` } as CSSProperties}
            onChange={(e) => onChange({ ...settings, doubaoSpeechRate: Number(e.target.value) })}
          />
          <span className="dim">2.0×</span>
        </div>
      </div>
      <Check
        label={d.doubaoDenoise}
        hint={d.doubaoDenoiseHint}
        checked={settings.doubaoDenoise}
        onChange={(v) => onChange({ ...settings, doubaoDenoise: v })}
      />
    </Card>
  );
}

export function RelayRouteCard({ settings, onChange }: CardProps) {
  const d = dictionaryFor(settings.uiLocale).settings;
  const [probed, setProbed] = useState<{ route: string; line: string } | null>(null);
  const route = settings.relayRoute;
  const labels = d.relayRoutes as Record<string, string>;
  const failedText = d.relayFailed;
  useEffect(() => {
    let live = true;
    relayProbe().then(
      (probe) => {
        if (live) setProbed({ route, line: relayProbeSummary(probe, labels, failedText) });
      },
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [route, labels, failedText]);
  const line = probed?.route === route ? probed.line : null;
  return (
    <Card title={d.relayRoute} hint={d.relayRouteHint}>
      <div className="field">
        <select
          aria-label={d.relayRoute}
          value={route}
          onChange={(e) =>
            (RELAY_ROUTES as readonly string[]).includes(e.target.value) && onChange({ ...settings, relayRoute: e.target.value })
          }
        >
          {RELAY_ROUTES.map((r) => (
            <option key={r} value={r}>
              {labels[r]}
            </option>
          ))}
        </select>
      </div>
      {line && (
        <p className="dim" role="status">
          {line}
        </p>
      )}
    </Card>
  );
}

const NAMES_AND_TERMS = {
  title: ["Names and terms", "人名与术语"],
  hint: ["Add names or specialist terms that often come up in your meetings.", "添加会议中常用的人名、公司名或专业术语。"],
  hotWords: ["Terms (one per line)", "常用词（每行一个）"],
  glossary: [
    "Preferred translations (one per line: my language=their language)",
    "固定译法（每行一组：我的语言=对方的语言）",
  ],
  glossaryPlaceholder: ["原声=original audio", "同传=simultaneous interpretation"],
} as const;

const isDoubaoEngine = (engine: string) => engine === "realtime-doubao" || engine === "staged-doubao";

export function NamesAndTermsCard({ settings, onChange }: CardProps) {
  const d = dictionaryFor(settings.uiLocale).settings;
  const col = settings.uiLocale === "en" ? 0 : 1;
  const x = (k: keyof typeof NAMES_AND_TERMS) => NAMES_AND_TERMS[k][col];
  const engines = d.engines as Record<string, { name: string }>;
  return (
    <Card title={x("title")} hint={x("hint")}>
      <div className="field">
        <label htmlFor="hot-words">{x("hotWords")}</label>
        <textarea
          id="hot-words"
          rows={4}
          maxLength={2000}
          value={settings.doubaoHotWords}
          onChange={(e) => onChange({ ...settings, doubaoHotWords: e.target.value })}
        />
      </div>
      <div className="field">
        <label htmlFor="glossary">{x("glossary")}</label>
        <textarea
          id="glossary"
          rows={3}
          maxLength={2000}
          placeholder={x("glossaryPlaceholder")}
          value={settings.doubaoGlossary}
          onChange={(e) => onChange({ ...settings, doubaoGlossary: e.target.value })}
        />
      </div>
      <div className="field">
        <label htmlFor="correct-words">{d.doubaoCorrectWords}</label>
        <textarea
          id="correct-words"
          rows={3}
          value={settings.doubaoCorrectWords}
          onChange={(e) => onChange({ ...settings, doubaoCorrectWords: e.target.value })}
        />
        <small className="dim">{d.doubaoCorrectWordsHint}</small>
      </div>
      {!isDoubaoEngine(settings.engine) && (
        <p className="hint">{t(d.doubaoCorpusOtherEngine, { engine: engines[settings.engine]?.name ?? settings.engine })}</p>
      )}
    </Card>
  );
}

const INTERPRETERS = ["realtime-openai", "realtime-gemini", "realtime-doubao"] as const;
const PIPELINES = ["staged-doubao", "staged-openai"] as const;

/** Plays a finished test's recording; resolves false when it could not start. */
export type PlayRecording = (url: string) => Promise<boolean>;
const playRecording: PlayRecording = (url) =>
  Promise.resolve(new Audio(url).play()).then(
    () => true,
    () => false,
  );

export function EngineCard({ settings, onChange, play = playRecording }: CardProps & { play?: PlayRecording }) {
  const dict = dictionaryFor(settings.uiLocale);
  const d = dict.settings;
  const [testing, setTesting] = useState<string | null>(null);
  const [result, setResult] = useState<{ engine: string; ok: boolean; text: string } | null>(null);
  const running = useRef(false);
  const engines = d.engines as Record<string, { name: string; desc: string }>;

  const test = async (engine: string) => {
    if (running.current) return;
    running.current = true;
    setTesting(engine);
    setResult(null);
    try {
      const r = await testRealtimeEngine(settings, engine);
      const played = await play(fileUrl(r.wavPath));
      setResult({
        engine,
        ok: played,
        text: played ? `${dict.feedback.success} ${r.message}`.trim() : dict.feedback.playback,
      });
    } catch (e) {
      setResult({ engine, ok: false, text: mapErrorText(errorMessage(e), dict) });
    } finally {
      running.current = false;
      setTesting(null);
    }
  };

  const option = (engine: string, withTest: boolean) => (
    <div className="engine-option" key={engine}>
      <label className="check">
        <input
          type="radio"
          name="engine"
          value={engine}
          checked={settings.engine === engine}
          onChange={() => onChange({ ...settings, engine })}
        />
        <span>
          {engines[engine].name}
          <small className="dim block">{engines[engine].desc}</small>
        </span>
      </label>
      {withTest && (
        <button
          type="button"
          className="btn soft small"
          title={d.engineTestTitle}
          disabled={testing !== null}
          aria-busy={testing === engine}
          onClick={() => void test(engine)}
          data-engine-test={engine}
        >
          {testing === engine ? d.testing : d.test}
        </button>
      )}
      {result?.engine === engine && (
        <p className={result.ok ? "status-ok" : "status-err"} role={result.ok ? "status" : "alert"}>
          {result.text}
        </p>
      )}
    </div>
  );

  return (
    <Card title={d.engineTitle} hint={d.engineHint}>
      <fieldset>
        <legend>{d.engineGroupRealtime}</legend>
        {INTERPRETERS.map((e) => option(e, true))}
      </fieldset>
      <fieldset>
        <legend>{d.engineGroupStaged}</legend>
        {PIPELINES.map((e) => option(e, false))}
      </fieldset>
      {!isRealtimeEngine(settings.engine) && <p className="hint">{d.incomingModeFullNeedsRealtime}</p>}
    </Card>
  );
}

export function WordTablesCard({ settings, onChange }: CardProps) {
  const d = dictionaryFor(settings.uiLocale).settings;
  return (
    <Card title={d.doubaoTablesTitle} hint={d.doubaoTablesHint}>
      <TextField
        id="boosting-table"
        label={d.doubaoBoostingTableId}
        value={settings.doubaoBoostingTableId}
        onChange={(v) => onChange({ ...settings, doubaoBoostingTableId: v })}
      />
      <TextField
        id="regex-table"
        label={d.doubaoRegexTableId}
        value={settings.doubaoRegexCorrectTableId}
        onChange={(v) => onChange({ ...settings, doubaoRegexCorrectTableId: v })}
      />
      <TextField
        id="glossary-table"
        label={d.doubaoGlossaryTableId}
        value={settings.doubaoGlossaryTableId}
        onChange={(v) => onChange({ ...settings, doubaoGlossaryTableId: v })}
      />
    </Card>
  );
}

export function QuickPhrasesCard({ settings, onChange }: CardProps) {
  const d = dictionaryFor(settings.uiLocale).settings;
  return (
    <Card title={d.quickPhrasesTitle} hint={d.quickPhrasesHint}>
      <textarea
        aria-label={d.quickPhrasesTitle}
        rows={6}
        placeholder={d.quickPhrasesPlaceholder}
        value={settings.quickPhrases.join("\n")}
        onChange={(e) => {
          const lines = e.target.value.split("\n");
          onChange({
            ...settings,
            quickPhrases: lines,
            quickPhrasesByLanguage: { ...settings.quickPhrasesByLanguage, [settings.theirLanguage]: [...lines] },
          });
        }}
      />
    </Card>
  );
}

type KeyGroup = "openai" | "gemini" | "doubaoSpeech" | "doubaoArk" | "soniox";

/** The key groups the chosen engine and caption service need. */
export function keyGroupsInUse(settings: Pick<Settings, "engine" | "captionEngine">): Set<KeyGroup> {
  const used = new Set<KeyGroup>();
  if (settings.engine === "realtime-openai" || settings.engine === "staged-openai") used.add("openai");
  if (settings.engine === "realtime-gemini") used.add("gemini");
  if (settings.engine === "staged-doubao") {
    used.add("doubaoSpeech");
    used.add("doubaoArk");
  }
  if (settings.captionEngine === "soniox") used.add("soniox");
  return used;
}

function SecretField({ id, label, value, placeholder, onChange, uiLocale }: {
  id: string;
  label: string;
  value: string;
  placeholder: string;
  onChange: (v: string) => void;
  uiLocale: string;
}) {
  const d = dictionaryFor(uiLocale).settings;
  const [shown, setShown] = useState(false);
  return (
    <div className="field">
      <label htmlFor={id}>{label}</label>
      <div className="inline">
        <input
          id={id}
          type={shown ? "text" : "password"}
          value={value}
          placeholder={placeholder}
          autoComplete="off"
          spellCheck={false}
          onChange={(e) => onChange(e.target.value)}
        />
        <button
          type="button"
          className="btn quiet small"
          aria-label={shown ? d.hideValue : d.showValue}
          onClick={() => setShown((s) => !s)}
        >
          {shown ? d.hide : d.show}
        </button>
      </div>
    </div>
  );
}

export function KeysCard({ settings, onChange }: CardProps) {
  const d = dictionaryFor(settings.uiLocale).settings;
  const used = keyGroupsInUse(settings);
  const set = (key: keyof Settings) => (v: string) => onChange({ ...settings, [key]: v });
  const secret = (key: keyof Settings, label: string, placeholder = d.pasteFromConsole) => (
    <SecretField
      id={`key-${key}`}
      label={label}
      value={settings[key] as string}
      placeholder={placeholder}
      onChange={set(key)}
      uiLocale={settings.uiLocale}
    />
  );
  const group = (id: KeyGroup, title: string, hint: string, fields: ReactNode) => (
    <div className="key-group" data-group={id} key={id}>
      <h4>
        {title} {used.has(id) && <span className="badge">{d.requiredBadge}</span>}
      </h4>
      <p className="dim">{hint}</p>
      {fields}
    </div>
  );
  return (
    <Card title={d.keysTitle} hint={d.keysHint}>
      {group("openai", d.openAiCredentials, d.openAiHint, secret("openaiApiKey", d.apiKey))}
      {group("gemini", d.geminiCredentials, d.geminiHint, secret("geminiApiKey", d.apiKey))}
      {group(
        "doubaoSpeech",
        d.doubaoSpeechCredentials,
        d.doubaoSpeechHint,
        <>
          <TextField id="key-openspeechAppId" label={d.openspeechAppId} value={settings.openspeechAppId} onChange={set("openspeechAppId")} />
          {secret("openspeechAccessToken", d.openspeechAccessToken)}
          <TextField id="key-asr" label={d.asrResourceId} hint={d.asrResourceHint} value={settings.doubaoAsrResourceId} onChange={set("doubaoAsrResourceId")} />
          <TextField id="key-tts" label={d.ttsResourceId} hint={d.ttsResourceHint} value={settings.doubaoTtsResourceId} onChange={set("doubaoTtsResourceId")} />
        </>,
      )}
      {group(
        "doubaoArk",
        d.doubaoLlmCredentials,
        d.doubaoLlmHint,
        <>
          {secret("arkApiKey", d.arkApiKey, d.pasteFromArk)}
          <TextField id="key-model" label={d.modelId} hint={d.doubaoModelHint} value={settings.doubaoLlmModel} onChange={set("doubaoLlmModel")} />
        </>,
      )}
      {group("soniox", d.sonioxCredentials, d.sonioxHint, secret("sonioxApiKey", d.apiKey))}
    </Card>
  );
}

// ---------------------------------------------------------------------------------------------
// Captions

export function CaptionServiceCard({ settings, onChange }: CardProps) {
  const d = dictionaryFor(settings.uiLocale).settings;
  const names = d.captionEngines as Record<string, { name: string; desc: string }>;
  return (
    <Card title={d.captionEngineTitle}>
      {CAPTION_ENGINES.map((engine) => (
        <label className="check" key={engine}>
          <input
            type="radio"
            name="caption-engine"
            value={engine}
            checked={settings.captionEngine === engine}
            onChange={() => onChange({ ...settings, captionEngine: engine })}
          />
          <span>
            {names[engine].name}
            <small className="dim block">{names[engine].desc}</small>
          </span>
        </label>
      ))}
    </Card>
  );
}

// ---------------------------------------------------------------------------------------------
// About

const ABOUT_LINKS: readonly [ProductPage, "privacy" | "terms" | "guide" | "audio" | "contact"][] = [
  ["privacy", "privacy"],
  ["terms", "terms"],
  ["guide", "guide"],
  ["audioTroubleshooting", "audio"],
  ["contact", "contact"],
];

export function AboutCard({ uiLocale }: { uiLocale: string }) {
  const d = dictionaryFor(uiLocale).about;
  const open = (url: string) => void openExternalLink(url).catch(() => undefined);
  return (
    <Card title={d.title}>
      <p className="dim">{d.privacyNote}</p>
      <div className="actions wrap">
        {ABOUT_LINKS.map(([page, key]) => (
          <button key={page} type="button" className="btn quiet" onClick={() => open(productLink(page, uiLocale))}>
            {d[key]}
          </button>
        ))}
        <button type="button" className="btn quiet" onClick={() => open(supportMailLink(d.supportSubject))}>
          {`${d.support} · ${d.supportEmail}`}
        </button>
      </div>
    </Card>
  );
}

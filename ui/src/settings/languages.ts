// Language names for pickers and labels.
import { PAIR_LANGUAGES } from "./record";

export interface Language {
  code: string;
  label: string;
  nativeLabel: string;
}

const table =
  "en English English|zh Chinese 中文|es Spanish Español|fr French Français|de German Deutsch|ja Japanese 日本語|" +
  "ko Korean 한국어|pt Portuguese Português|ru Russian Русский|ar Arabic العربية|it Italian Italiano|hi Hindi हिन्दी|" +
  "id Indonesian Bahasa_Indonesia|vi Vietnamese Tiếng_Việt|th Thai ไทย|tr Turkish Türkçe|nl Dutch Nederlands|" +
  "pl Polish Polski|fa Persian فارسی|he Hebrew עברית|uk Ukrainian Українська|ms Malay Bahasa_Melayu|sv Swedish Svenska|" +
  "da Danish Dansk|no Norwegian Norsk|fi Finnish Suomi|el Greek Ελληνικά|cs Czech Čeština|ro Romanian Română|" +
  "hu Hungarian Magyar|ca Catalan Català|sk Slovak Slovenčina|bg Bulgarian Български|hr Croatian Hrvatski|" +
  "sr Serbian Српски|sl Slovenian Slovenščina|lt Lithuanian Lietuvių|lv Latvian Latviešu|et Estonian Eesti|" +
  "is Icelandic Íslenska|tl Tagalog Tagalog|ta Tamil தமிழ்|ur Urdu اردو|bs Bosnian Bosanski|mk Macedonian Македонски|" +
  "mr Marathi मराठी|kn Kannada ಕನ್ನಡ|ne Nepali नेपाली|sw Swahili Kiswahili|cy Welsh Cymraeg|gl Galician Galego|" +
  "af Afrikaans Afrikaans|az Azerbaijani Azərbaycan|be Belarusian Беларуская|hy Armenian Հայերեն|kk Kazakh Қазақ|" +
  "mi Maori Māori";

export const LANGUAGES: readonly Language[] = table.split("|").map((entry) => {
  const [code, label, nativeLabel] = entry.split(" ");
  return { code, label, nativeLabel: nativeLabel.replace(/_/g, " ") };
});

const byCode = new Map(LANGUAGES.map((l) => [l.code, l]));

const CHINESE_NAMES: Record<string, string> = {
  zh: "中文",
  en: "英语",
  ja: "日语",
  es: "西班牙语",
  pt: "葡萄牙语",
  de: "德语",
  fr: "法语",
  id: "印尼语",
};

export const isKnownLanguage = (code: string): boolean => byCode.has(code);

export const languageLabel = (code: string): string => byCode.get(code)?.label ?? code;

export function languageDisplayName(code: string, uiLocale: string): string | null {
  const language = byCode.get(code);
  if (!language) return null;
  if (uiLocale === "zh-CN" && (PAIR_LANGUAGES as readonly string[]).includes(code)) return CHINESE_NAMES[code];
  return language.label;
}

export function languageOptionLabel(code: string, uiLocale: string): string {
  const language = byCode.get(code);
  if (!language) return code;
  const name = languageDisplayName(code, uiLocale) ?? language.label;
  return name === language.nativeLabel ? name : `${name} · ${language.nativeLabel}`;
}

import { en, type Dictionary } from "./en";
import { zhCN } from "./zhCN";

export type { Dictionary } from "./en";

/** The table of an interface language: "zh-CN" is Chinese, anything else English. */
export const dictionaryFor = (uiLocale: string): Dictionary => (uiLocale === "zh-CN" ? zhCN : en);

/** Fills a text's named placeholders; each occurs at most once. */
export function t(text: string, values: Readonly<Record<string, string | number>> = {}): string {
  return text.replace(/\{(device|language|ms|items|count|s|engine|file)\}/g, (whole, name: string) =>
    name in values ? String(values[name]) : whole,
  );
}

/** The product's name in the interface language. */
export const productName = (uiLocale: string): string => dictionaryFor(uiLocale).overlay.windowTitle;

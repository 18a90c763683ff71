// The meeting summary arrives as two markdown versions split by a line of em dashes; screens show
// and copy plain text.
import type { Dictionary } from "../i18n/en";
import { serviceSummarizeMeeting as summarizeMeetingText } from "../app/commands";

export interface BilingualSummary {
  primary: string;
  secondary: string;
}

const SEPARATOR = /^[ \t]*———[ \t]*$/m;

export function parseBilingualSummary(text: string): BilingualSummary {
  const parts = text.trim().split(SEPARATOR);
  if (parts.length !== 2 || parts.some((p) => p.trim() === ""))
    throw new Error("summary_invalid: The bilingual summary is incomplete or ambiguous.");
  const [primary, secondary] = parts.map(markdownToPlainText);
  if (!primary || !secondary) throw new Error("summary_invalid: Empty summary version.");
  return { primary, secondary };
}

export function markdownToPlainText(text: string): string {
  return text
    .replace(/\r\n?/g, "\n")
    .replace(/^[ \t]*```.*$/gm, "")
    .replace(/^ {0,3}#{1,6}[ \t]+(.*?)(?:[ \t]+#+)?[ \t]*$/gm, "$1")
    .replace(/\*\*([^\n]+?)\*\*/g, "$1")
    .replace(/__([^\n]+?)__/g, "$1")
    .replace(/(?<!\w)\*([^\s*](?:[^\n*]*[^\s*])?)\*(?!\w)/g, "$1")
    .replace(/(?<!\w)_([^\s_](?:[^\n_]*[^\s_])?)_(?!\w)/g, "$1")
    .replace(/`([^`\n]+)`/g, "$1")
    .replace(/\[([^\]\n]*)\]\(([^)\n]*)\)/g, "$1 ($2)")
    .replace(/^[ \t]*[-*+][ \t]+/gm, "• ")
    .replace(/^>[ ]?/gm, "")
    .replace(/^(?:\*\*|__|#+)$/gm, "")
    .replace(/\n{3,}/g, "\n\n")
    .trim();
}

export type SummaryPart = "all" | "primary" | "secondary";

export function summaryCopyText(summary: BilingualSummary, which: SummaryPart): string {
  if (which === "all") return `${summary.primary}\n\n———\n\n${summary.secondary}`;
  return summary[which];
}

export function summaryCopyLabel(languageCode: string, uiLocale: string, d: Dictionary): string {
  let name: string | undefined;
  if (uiLocale === "zh-CN" && (languageCode === "zh" || languageCode === "en"))
    name = languageCode === "zh" ? "中文" : "英文";
  else {
    try {
      name = new Intl.DisplayNames([uiLocale], { type: "language" }).of(languageCode);
    } catch {
      name = undefined;
    }
  }
  return d.live.summaryCopyLanguage.replace("{language}", name || languageCode);
}

export const summarizeMeeting = async (
  transcript: string,
  primaryLanguage: string,
  secondaryLanguage: string,
): Promise<BilingualSummary> =>
  parseBilingualSummary(await summarizeMeetingText(transcript, primaryLanguage, secondaryLanguage));

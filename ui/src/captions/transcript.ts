// The transcript the card exports: plain text or SRT subtitles, and the file names it proposes.
import { clockTime, type CaptionRow } from "./rows";

export type TranscriptContent = "original" | "bilingual";

export const TRANSCRIPT_CONTENT_KEY = "bridge.transcript-content";

export function readTranscriptContent(storage: Pick<Storage, "getItem"> | undefined): TranscriptContent {
  try {
    return storage?.getItem(TRANSCRIPT_CONTENT_KEY) === "bilingual" ? "bilingual" : "original";
  } catch {
    return "original";
  }
}

export interface SpeakerNames {
  you: string;
  them: string;
  translation: string;
}

interface Texts {
  source: string;
  translated: string;
}

function texts(row: CaptionRow, content: TranscriptContent): Texts | null {
  const source = row.sourceText.trim();
  const translated = content === "bilingual" ? row.translatedText.trim() : "";
  return source || translated ? { source, translated } : null;
}

const speaker = (row: CaptionRow, names: SpeakerNames): string => (row.direction === "outgoing" ? names.you : names.them);

/** "[HH:MM:SS] Speaker", the source, then the translation, rows apart by a blank line. */
export function transcriptText(rows: readonly CaptionRow[], content: TranscriptContent, names: SpeakerNames): string {
  const blocks: string[] = [];
  for (const row of rows) {
    const t = texts(row, content);
    if (!t) continue;
    const lines = [`[${clockTime(row.at)}] ${speaker(row, names)}`];
    if (t.source) lines.push(t.source);
    if (t.translated) lines.push(`${names.translation}：${t.translated}`);
    blocks.push(lines.join("\n"));
  }
  return blocks.join("\n\n");
}

const SRT_DEFAULT_MS = 5000;
const SRT_MIN_MS = 1000;

function srtTime(ms: number): string {
  const hours = Math.floor(ms / 3_600_000);
  const minutes = Math.floor(ms / 60_000) % 60;
  const seconds = Math.floor(ms / 1000) % 60;
  const pad = (n: number, w = 2) => String(n).padStart(w, "0");
  return `${pad(hours)}:${pad(minutes)}:${pad(seconds)},${pad(ms % 1000, 3)}`;
}

/**
 * Subtitles timed from when each sentence was spoken (or arrived, for rows never spoken). A cue
 * without a known end runs until the next later cue, five seconds at most, and any cue lasts at
 * least one second so a player shows it.
 */
export function transcriptSrt(rows: readonly CaptionRow[], content: TranscriptContent, names: SpeakerNames): string {
  const entries: { start: number; end: number | null; text: string }[] = [];
  for (const row of rows) {
    const t = texts(row, content);
    if (!t) continue;
    const spoken = typeof row.spokenStartAt === "number";
    const body = [t.source, t.translated].filter(Boolean).join("\n").replace(/\n{2,}/g, "\n");
    entries.push({
      start: spoken ? (row.spokenStartAt as number) : row.at,
      end: spoken && typeof row.spokenEndAt === "number" ? row.spokenEndAt : null,
      text: `${speaker(row, names)}：${body}`,
    });
  }
  if (entries.length === 0) return "";
  entries.sort((a, b) => a.start - b.start); // stable
  const base = entries[0].start;
  const cues = entries.map((entry, k) => {
    let end = entry.end;
    if (end === null) {
      const later = entries.slice(k + 1).find((e) => e.start > entry.start);
      end = Math.min(later ? later.start : Infinity, entry.start + SRT_DEFAULT_MS);
    }
    const shownStart = entry.start - base;
    const shownEnd = Math.max(end - base, shownStart + SRT_MIN_MS);
    return `${k + 1}\n${srtTime(shownStart)} --> ${srtTime(shownEnd)}\n${entry.text}`;
  });
  return `${cues.join("\n\n")}\n`;
}

const two = (n: number): string => String(n).padStart(2, "0");

/** "orvenna-transcript-YYYY-MM-DD-HHMMSS.ext" in local time of `at`. */
export function transcriptFileName(at: number, ext: "srt" | "txt"): string {
  const d = new Date(at);
  const date = `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}`;
  return `orvenna-transcript-${date}-${clockTime(at).replaceAll(":", "")}.${ext}`;
}

/** "orvenna-{you|them}-{HHMMSS}-{source|translated}.wav" for one line's recording. */
export const recordingFileName = (row: CaptionRow, kind: "source" | "translated"): string =>
  `orvenna-${row.direction === "outgoing" ? "you" : "them"}-${clockTime(row.at).replaceAll(":", "")}-${kind}.wav`;

/** The summary service's input: English speaker names whatever the interface language. */
export const summaryTranscript = (rows: readonly CaptionRow[]): string =>
  rows
    .filter((r) => r.sourceText.trim())
    .map((r) => `${r.direction === "outgoing" ? "You" : "Them"}: ${r.sourceText.trim()}`)
    .join("\n");

/** The file name of a saved path, for the "Saved to Downloads" line. */
export const baseName = (path: string): string => path.split(/[\\/]/).pop() ?? path;

// The caption list both windows keep: rows as the core sends them, merged by identity.

export type Direction = "outgoing" | "incoming";
export type CaptionPhase = "transcript" | "partial" | "asr" | "llm" | "tts";

export interface CaptionTimings {
  lagMs?: number | null;
  asrMs?: number | null;
  llmMs?: number | null;
  ttsFirstByteMs?: number | null;
  ttsMs?: number | null;
  totalMs?: number | null;
}

/** One "caption" payload, kept whole: the core sends every key, absent values as null. */
export interface CaptionRow {
  id: string;
  segmentId?: string;
  direction: Direction;
  phase: CaptionPhase;
  sourceText: string;
  translatedText: string;
  sourceLanguage?: string | null;
  at: number;
  timings?: CaptionTimings | null;
  sourceAudioPath?: string | null;
  translatedAudioPath?: string | null;
  sourceAudioStartMs?: number | null;
  sourceAudioEndMs?: number | null;
  spokenStartAt?: number | null;
  spokenEndAt?: number | null;
  error?: string | null;
  roomGeneration?: number | null;
}

export const isCaptionRow = (value: unknown): value is CaptionRow => {
  if (typeof value !== "object" || value === null) return false;
  const r = value as Record<string, unknown>;
  return (
    typeof r.id === "string" &&
    (r.direction === "outgoing" || r.direction === "incoming") &&
    typeof r.sourceText === "string" &&
    typeof r.translatedText === "string" &&
    typeof r.at === "number"
  );
};

/**
 * Adds or updates one row. Every update carries the whole row, so it replaces the earlier copy
 * where it stands; a row the user cleared never comes back. Returns the same list when nothing
 * changed.
 */
export function mergeCaption(
  list: readonly CaptionRow[],
  cleared: ReadonlySet<string>,
  row: CaptionRow,
): readonly CaptionRow[] {
  if (cleared.has(row.id)) return list;
  const index = list.findIndex((r) => r.id === row.id);
  if (index < 0) return [...list, row];
  const next = list.slice();
  next[index] = row;
  return next;
}

/** A row still being worked on: neither spoken nor a plain transcript. */
export const inFlight = (row: Pick<CaptionRow, "phase">): boolean => row.phase !== "tts" && row.phase !== "transcript";

const two = (n: number): string => String(n).padStart(2, "0");

/** Local wall-clock time of an epoch instant, "HH:MM:SS" (24-hour). */
export function clockTime(at: number): string {
  const d = new Date(at);
  return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
}

/** A duration as a chip reads it: whole milliseconds below a second, else seconds with one decimal. */
export const formatDuration = (ms: number): string => (ms < 1000 ? `${Math.round(ms)}ms` : `${(ms / 1000).toFixed(1)}s`);

export type TimingChip = { label: string; value: string; title?: "lag" | "total" };

/** The chips a row's head shows for its timings. */
export function timingChips(row: Pick<CaptionRow, "phase" | "timings">): TimingChip[] {
  const t = row.timings ?? {};
  const has = (v: number | null | undefined): v is number => typeof v === "number";
  if (has(t.lagMs)) return [{ label: "lag", value: formatDuration(t.lagMs), title: "lag" }];
  if (!has(t.asrMs) && has(t.totalMs)) return [{ label: "Σ", value: formatDuration(t.totalMs), title: "total" }];
  const steps: [string, number | null | undefined][] = [
    ["ASR", t.asrMs],
    ["LLM", t.llmMs],
    ["TTFB", t.ttsFirstByteMs],
    ["TTS", t.ttsMs],
  ];
  if (!steps.some(([, v]) => has(v))) return [];
  const pending = inFlight(row) ? "…" : "—";
  const chips: TimingChip[] = steps.map(([label, v]) => ({ label, value: has(v) ? formatDuration(v) : pending }));
  if (has(t.totalMs)) chips.push({ label: "Σ", value: formatDuration(t.totalMs), title: "total" });
  return chips;
}

/** How many rows the card renders at once, unless the user asks for earlier ones. */
export const SHOWN_ROWS = 40;

/** The index of the first shown row: the frozen start, or the last `SHOWN_ROWS` while following. */
export const windowStart = (length: number, start: number | null): number =>
  start === null ? Math.max(0, length - SHOWN_ROWS) : Math.min(start, length);

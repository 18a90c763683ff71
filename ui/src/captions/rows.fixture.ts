// A caption row for tests, finished and outgoing unless told otherwise.
import type { CaptionRow } from "./rows";

export const row = (id: string, extra: Partial<CaptionRow> = {}): CaptionRow => ({
  id,
  segmentId: `seg-${id}`,
  direction: "outgoing",
  phase: "tts",
  sourceText: `source ${id}`,
  translatedText: `translation ${id}`,
  at: 1_000,
  ...extra,
});

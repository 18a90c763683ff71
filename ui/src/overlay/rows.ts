// Which caption rows the overlay shows, and how each one is shown.
import type { ConnectionStatus } from "../app/commands";
import type { CaptionRow } from "../captions/rows";
import type { CaptionStrip, StripDisplay } from "../captions/strip";

/** At most this many rows are rendered; earlier ones come back on request. */
export const OVERLAY_WINDOW_ROWS = 200;

const blank = (text: string | null | undefined) => !text || text.trim() === "";

/** The display the rows follow: the room microphone always shows the audience view. */
export const rowsDisplay = (strip: CaptionStrip, status: ConnectionStatus): StripDisplay =>
  status.roomMicrophone ? "presentation" : strip.display;

export function selectOverlayRows(rows: readonly CaptionRow[], strip: CaptionStrip, status: ConnectionStatus): CaptionRow[] {
  let shown = rows;
  if (status.roomMicrophone) shown = shown.filter((r) => r.roomGeneration === status.generation);
  const display = rowsDisplay(strip, status);
  if (display === "presentation")
    return shown.filter((r) => r.phase === "tts" && !blank(r.sourceText) && !blank(r.translatedText));
  if (display === "live") return shown.filter((r) => r.phase === "transcript");
  return shown.slice();
}

export type RowDisplay = "both" | "translation" | "source";

/** In the audience view the user's own rows show only their translation, the other side's both. */
export function rowDisplayOf(row: Pick<CaptionRow, "direction">, display: StripDisplay): RowDisplay {
  if (display === "presentation") return row.direction === "outgoing" ? "translation" : "both";
  if (display === "live") return "source";
  return display;
}

export interface RowTexts {
  source: string | null;
  translated: string | null;
  /** An empty line held for a translation still on its way. */
  placeholder: boolean;
  translationFirst: boolean;
}

/** What a row shows; null when it shows nothing. */
export function rowTexts(row: CaptionRow, rowDisplay: RowDisplay, display: StripDisplay, strip: CaptionStrip): RowTexts | null {
  const source = row.sourceText !== "" && (row.phase === "transcript" || rowDisplay !== "translation") ? row.sourceText : null;
  const translated = row.translatedText !== "" && rowDisplay !== "source" ? row.translatedText : null;
  if (source === null && translated === null) return null;
  return {
    source,
    translated,
    placeholder: rowDisplay === "both" && row.phase !== "transcript" && translated === null,
    translationFirst: display === "presentation" || strip.order === "translation-first",
  };
}

/** The first rendered row of `length` shown rows, `back` windows before the latest. */
export function overlayWindowStart(length: number, back: number): number {
  return Math.max(0, length - OVERLAY_WINDOW_ROWS * (back + 1));
}

// One caption row of the overlay. While a sentence is being recognised and translated its text
// grows, shrinks and is rewritten; the row keeps the tallest height it had so the rows above it
// do not jump while the user reads them.
import { useLayoutEffect, useRef } from "react";
import { clockTime, type CaptionRow } from "../captions/rows";
import type { CaptionStrip, StripDisplay } from "../captions/strip";
import { t, type Dictionary } from "../i18n";
import { rowTexts, type RowDisplay } from "./rows";

export interface OverlayRowProps {
  row: CaptionRow;
  dict: Dictionary;
  display: StripDisplay;
  rowDisplay: RowDisplay;
  strip: CaptionStrip;
}

function speaker(row: CaptionRow, dict: Dictionary): string {
  if (row.roomGeneration !== undefined && row.roomGeneration !== null)
    return t(dict.overlay.roomSpeechLabel, { language: row.sourceLanguage ?? "" });
  return row.direction === "outgoing" ? dict.overlay.youLabel : dict.overlay.themLabel;
}

export function OverlayRow({ row, dict, display, rowDisplay, strip }: OverlayRowProps) {
  const ref = useRef<HTMLDivElement>(null);
  const kept = useRef<{ height: number; width: number; layout: string } | null>(null);
  const texts = rowTexts(row, rowDisplay, display, strip);
  const layout = `${rowDisplay}|${strip.size}|${strip.order}|${display}`;

  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    const hold = () => {
      const width = el.clientWidth;
      const previous = kept.current;
      if (previous && (Math.abs(previous.width - width) > 1 || previous.layout !== layout)) kept.current = null;
      if (!kept.current && row.phase === "tts" && !previous) {
        // A row that arrives finished has nothing to hold still.
        el.style.minHeight = "";
        kept.current = { height: 0, width, layout };
        return;
      }
      el.style.minHeight = "";
      const natural = el.scrollHeight;
      const height = Math.max(kept.current?.height ?? 0, natural);
      kept.current = { height, width, layout };
      el.style.minHeight = `${height}px`;
    };
    hold();
    if (typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(() => {
      if (kept.current && Math.abs(kept.current.width - el.clientWidth) > 1) hold();
    });
    observer.observe(el);
    return () => observer.disconnect();
  }, [row.sourceText, row.translatedText, row.phase, layout]);

  if (!texts) return null;
  const source = texts.source !== null && (
    <div className={`overlay-source${row.phase === "partial" ? " partial" : ""}`} key="s">
      {texts.source}
    </div>
  );
  const translated =
    texts.translated !== null ? (
      <div className="overlay-translated" key="t">
        {texts.translated}
      </div>
    ) : texts.placeholder ? (
      <div className="overlay-translated placeholder" key="t" aria-hidden />
    ) : null;
  return (
    <div
      ref={ref}
      className={`overlay-row ${row.direction}`}
      data-row-id={row.id}
      aria-label={speaker(row, dict)}
      title={clockTime(row.at)}
    >
      {texts.translationFirst ? [translated, source] : [source, translated]}
    </div>
  );
}

// The meeting summary in both languages, generated when the dialog opens. Its texts come from a
// network service and are shown as plain text only.
import { useCallback, useEffect, useRef, useState } from "react";
import { reportUiError } from "../client/errors";
import { mapErrorText } from "../client/mapping";
import { summarizeMeeting, summaryCopyLabel, summaryCopyText, type BilingualSummary, type SummaryPart } from "../client/summary";
import type { Dictionary } from "../i18n";
import { languageLabel } from "../settings/languages";
import type { Settings } from "../settings/record";
import type { CaptionRow } from "./rows";
import { summaryTranscript } from "./transcript";

const COPIED_MS = 2000;

export function MeetingSummaryDialog({
  rows,
  settings,
  dict,
  onClose,
}: {
  rows: readonly CaptionRow[];
  settings: Settings;
  dict: Dictionary;
  onClose(): void;
}) {
  const live = dict.live;
  const [running, setRunning] = useState(false);
  const [summary, setSummary] = useState<BilingualSummary | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [copyStatus, setCopyStatus] = useState<string | null>(null);
  // Closing, or a newer run, leaves older answers with nowhere to land.
  const generation = useRef(0);
  const copySeq = useRef(0);
  const rowsRef = useRef(rows);
  useEffect(() => {
    rowsRef.current = rows;
  });

  const generate = useCallback(async () => {
    const seq = ++generation.current;
    setRunning(true);
    setError(null);
    setSummary(null);
    copySeq.current += 1;
    setCopyStatus(null);
    try {
      const result = await summarizeMeeting(
        summaryTranscript(rowsRef.current),
        languageLabel(settings.myLanguage),
        languageLabel(settings.theirLanguage),
      );
      if (seq === generation.current) setSummary(result);
    } catch (e) {
      if (seq !== generation.current) return;
      reportUiError("meeting.summary", e);
      setError(mapErrorText(e instanceof Error ? e.message : String(e), dict));
    } finally {
      if (seq === generation.current) setRunning(false);
    }
  }, [settings.myLanguage, settings.theirLanguage, dict]);

  useEffect(() => {
    // The dialog exists to show a summary: it asks for one as it opens.
    // eslint-disable-next-line react-hooks/set-state-in-effect
    void generate();
    return () => {
      generation.current += 1;
      copySeq.current += 1;
    };
    // One generation when the dialog opens; "Regenerate" asks for more.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  useEffect(() => {
    const escape = (e: KeyboardEvent) => e.key === "Escape" && onClose();
    document.addEventListener("keydown", escape);
    return () => document.removeEventListener("keydown", escape);
  }, [onClose]);

  const copy = async (which: SummaryPart, label: string) => {
    if (!summary) return;
    const seq = ++copySeq.current;
    try {
      await navigator.clipboard.writeText(summaryCopyText(summary, which));
      if (seq !== copySeq.current) return;
      setCopyStatus(`${label} · ${live.summaryCopied}`);
      setTimeout(() => {
        if (seq === copySeq.current) setCopyStatus(null);
      }, COPIED_MS);
    } catch (e) {
      if (seq !== copySeq.current) return;
      reportUiError("summary.clipboard", e);
      setCopyStatus(live.summaryCopyFailed);
    }
  };

  const primaryLabel = summaryCopyLabel(settings.myLanguage, settings.uiLocale, dict);
  const secondaryLabel = summaryCopyLabel(settings.theirLanguage, settings.uiLocale, dict);

  return (
    <div className="modal-backdrop" onClick={(e) => e.target === e.currentTarget && onClose()}>
      <div className="modal summary-dialog" role="dialog" aria-modal="true" aria-label={live.summaryTitle}>
        <header>
          <h2>{live.summaryTitle}</h2>
          <button type="button" onClick={onClose}>
            {live.dialogClose}
          </button>
        </header>
        <div className="summary-body">
          {running && (
            <p className="summary-loading" role="status">
              <span className="summary-spinner" aria-hidden="true" /> {live.summaryLoading}
            </p>
          )}
          {error && (
            <p className="alert" role="alert">
              {error}
            </p>
          )}
          {summary && <pre className="summary-text">{summaryCopyText(summary, "all")}</pre>}
        </div>
        {summary && !running && (
          <footer className="actions">
            <button type="button" onClick={() => void copy("primary", primaryLabel)}>
              {primaryLabel}
            </button>
            {settings.myLanguage !== settings.theirLanguage && (
              <button type="button" onClick={() => void copy("secondary", secondaryLabel)}>
                {secondaryLabel}
              </button>
            )}
            <button type="button" onClick={() => void copy("all", live.summaryCopy)}>
              {live.summaryCopy}
            </button>
            <button type="button" disabled={running} onClick={() => void generate()}>
              {live.summaryRegenerate}
            </button>
            <span className="status" role="status">
              {copyStatus}
            </span>
          </footer>
        )}
      </div>
    </div>
  );
}

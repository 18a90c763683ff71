// "Export": the whole transcript copied, or saved to Downloads as text or subtitles.
import { useEffect, useRef, useState } from "react";
import { exportText } from "../app/commands";
import { reportUiError } from "../client/errors";
import { mapErrorText } from "../client/mapping";
import { t, type Dictionary } from "../i18n";
import type { CaptionRow } from "./rows";
import {
  readTranscriptContent,
  TRANSCRIPT_CONTENT_KEY,
  transcriptFileName,
  transcriptSrt,
  transcriptText,
  baseName,
  type TranscriptContent,
} from "./transcript";

const storage = (): Storage | undefined => {
  try {
    return globalThis.localStorage;
  } catch {
    return undefined;
  }
};

export function TranscriptExport({ rows, dict }: { rows: readonly CaptionRow[]; dict: Dictionary }) {
  const live = dict.live;
  const [open, setOpen] = useState(false);
  const [content, setContent] = useState<TranscriptContent>(() => readTranscriptContent(storage()));
  const [busy, setBusy] = useState(false);
  const [status, setStatus] = useState<string | null>(null);
  const [alert, setAlert] = useState<string | null>(null);
  const panel = useRef<HTMLDivElement | null>(null);
  const toggle = useRef<HTMLButtonElement | null>(null);

  const names = { you: live.you, them: live.them, translation: live.exportTranslation };
  const text = transcriptText(rows, content, names);
  const any = rows.some((r) => r.sourceText.trim() || r.translatedText.trim());

  useEffect(() => {
    if (!open) return;
    const outside = (e: PointerEvent) => {
      const target = e.target as Node;
      if (!panel.current?.contains(target) && !toggle.current?.contains(target)) setOpen(false);
    };
    const escape = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        setOpen(false);
        toggle.current?.focus();
      }
    };
    document.addEventListener("pointerdown", outside);
    document.addEventListener("keydown", escape);
    return () => {
      document.removeEventListener("pointerdown", outside);
      document.removeEventListener("keydown", escape);
    };
  }, [open]);

  const choose = (next: TranscriptContent) => {
    setContent(next);
    setStatus(null);
    setAlert(null);
    try {
      storage()?.setItem(TRANSCRIPT_CONTENT_KEY, next);
    } catch {
      // The choice still holds for this session.
    }
  };

  const run = async (source: string, action: () => Promise<string>) => {
    if (busy) return;
    setBusy(true);
    setStatus(null);
    setAlert(null);
    try {
      setStatus(await action());
    } catch (e) {
      reportUiError(source, e);
      setAlert(mapErrorText(e instanceof Error ? e.message : String(e), dict));
    } finally {
      setBusy(false);
    }
  };

  const copy = () =>
    run("transcript.copy", async () => {
      await navigator.clipboard.writeText(text);
      return live.copied;
    });
  const download = (ext: "srt" | "txt") =>
    run("transcript.export", async () => {
      const body = ext === "srt" ? transcriptSrt(rows, content, names) : text;
      const saved = await exportText(body, transcriptFileName(rows[rows.length - 1].at, ext));
      return t(live.downloadSaved, { file: baseName(saved) });
    });

  return (
    <span className="popover-anchor">
      <button
        ref={toggle}
        type="button"
        title={live.exportTranscriptTitle}
        aria-expanded={open}
        disabled={!any}
        onClick={() => setOpen((o) => !o)}
      >
        {live.exportTranscript}
      </button>
      {open && (
        <div ref={panel} className="panel-pop export-panel" role="dialog" aria-label={live.exportHeading}>
          <fieldset>
            <legend>{live.exportContent}</legend>
            <label>
              <input type="radio" name="transcript-content" checked={content === "original"} onChange={() => choose("original")} />
              {live.exportOriginal}
            </label>
            <label>
              <input type="radio" name="transcript-content" checked={content === "bilingual"} onChange={() => choose("bilingual")} />
              {live.exportBilingual}
            </label>
          </fieldset>
          <p className="note">{live.exportTimeHint}</p>
          <div className="actions">
            <button type="button" disabled={busy || !text} onClick={() => void copy()}>
              {live.exportCopy}
            </button>
            <button type="button" disabled={busy || !text} onClick={() => void download("srt")}>
              {live.exportDownloadSrt}
            </button>
            <button type="button" disabled={busy || !text} onClick={() => void download("txt")}>
              {live.exportDownload}
            </button>
          </div>
          <p className="status" role="status">
            {status}
          </p>
          <p className="alert" role="alert">
            {alert}
          </p>
        </div>
      )}
    </span>
  );
}

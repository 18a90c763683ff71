// The lower half of the Meeting page: the caption rows of both directions, their recordings, and
// the card's actions. The list lives as long as the page and is emptied only by "Clear".
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { exportAudio } from "../app/commands";
import { createSerialQueue, createSubscriptionSet, resizeWindowWithRollback } from "../client/async";
import { reportUiError } from "../client/errors";
import { t, type Dictionary } from "../i18n";
import { currentWindow, emit, emitTo, fileUrl, windowByLabel } from "../platform";
import { languageDisplayName } from "../settings/languages";
import type { Settings } from "../settings/record";
import { collapsedFit, collapsedHeight, EXPANDED_MIN_HEIGHT, expandedHeight, MIN_WIDTH } from "./collapse";
import { createFollowScroll, type FollowScroll } from "./followScroll";
import { MeetingSummaryDialog } from "./MeetingSummaryDialog";
import { createLinePlayer, type AudioLike, type LinePlayer, type NowPlaying } from "./player";
import { clockTime, isCaptionRow, mergeCaption, SHOWN_ROWS, timingChips, windowStart, type CaptionRow } from "./rows";
import { baseName, recordingFileName } from "./transcript";
import { TranscriptExport } from "./TranscriptExport";

export interface CaptionsCardProps {
  active: boolean;
  settings: Settings;
  dict: Dictionary;
  onWarning(text: string): void;
  onCaptionError(id: string, error: string, direction: CaptionRow["direction"]): void;
  /** The page above the card and the window's header, for fitting a collapsed window. */
  fitTargets?: () => { page: HTMLElement | null; header: HTMLElement | null; main: HTMLElement | null };
}

const errorText = (e: unknown): string => (e instanceof Error ? e.message : String(e));
const TOAST_MS = 4000;

export function CaptionsCard({ active, settings, dict, onWarning, onCaptionError, fitTargets }: CaptionsCardProps) {
  const live = dict.live;
  const [rows, setRows] = useState<readonly CaptionRow[]>([]);
  const cleared = useRef(new Set<string>());
  const [ready, setReady] = useState<ReadonlySet<string>>(new Set());
  const [start, setStart] = useState<number | null>(null);
  const [following, setFollowing] = useState(true);
  const [playing, setPlaying] = useState<NowPlaying>(null);
  const [collapsed, setCollapsed] = useState(false);
  const [resizing, setResizing] = useState(false);
  const [toast, setToast] = useState<string | null>(null);
  const [summaryOpen, setSummaryOpen] = useState(false);
  const scroller = useRef<HTMLDivElement | null>(null);
  const keepOffset = useRef<number | null>(null);
  const onWarningRef = useRef(onWarning);
  useEffect(() => {
    onWarningRef.current = onWarning;
  });

  const rowCount = useRef(0);
  useEffect(() => {
    rowCount.current = rows.length;
  });
  // Following resumes: back to the last rows. Following stops: the current window freezes.
  const followRef = useRef<FollowScroll | null>(null);
  const follow = (): FollowScroll =>
    (followRef.current ??= createFollowScroll(() => scroller.current, {
      onChange: (next) => {
        setFollowing(next);
        setStart((s) => (next ? null : (s ?? Math.max(0, rowCount.current - SHOWN_ROWS))));
      },
    }));
  const player = useRef<LinePlayer | null>(null);
  const linePlayer = () =>
    (player.current ??= createLinePlayer(
      () => new Audio() as unknown as AudioLike,
      setPlaying,
      (e) => reportUiError("caption-audio.play", e),
    ));

  // Rows and recordings as the core announces them.
  useEffect(() => {
    const set = createSubscriptionSet();
    Promise.all([
      set.on<unknown>("caption", (e) => {
        if (isCaptionRow(e.payload)) {
          const row = e.payload;
          setRows((list) => mergeCaption(list, cleared.current, row));
        }
      }),
      set.on<{ segmentId?: unknown }>("source-audio-ready", (e) => {
        const id = e.payload?.segmentId;
        if (typeof id === "string") setReady((s) => (s.has(id) ? s : new Set(s).add(id)));
      }),
    ]).catch((e: unknown) => reportUiError("meeting.events", e));
    return () => set.dispose();
  }, []);

  useEffect(() => {
    for (const row of rows) if (row.error) onCaptionError(row.id, row.error, row.direction);
  }, [rows, onCaptionError]);

  const first = windowStart(rows.length, following ? null : start);

  useLayoutEffect(() => {
    const el = scroller.current;
    if (el && keepOffset.current !== null) {
      el.scrollTop += el.scrollHeight - keepOffset.current;
      keepOffset.current = null;
    }
    follow().update();
  }, [rows, first, collapsed, active]);

  useEffect(() => {
    const el = scroller.current;
    if (!el || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(() => follow().update());
    observer.observe(el);
    if (el.firstElementChild) observer.observe(el.firstElementChild);
    return () => observer.disconnect();
  }, []);

  useEffect(() => {
    const up = () => follow().pointerUp();
    window.addEventListener("pointerup", up);
    window.addEventListener("pointercancel", up);
    window.addEventListener("blur", up);
    return () => {
      window.removeEventListener("pointerup", up);
      window.removeEventListener("pointercancel", up);
      window.removeEventListener("blur", up);
    };
  }, []);

  useEffect(() => {
    if (!toast) return;
    const timer = setTimeout(() => setToast(null), TOAST_MS);
    return () => clearTimeout(timer);
  }, [toast]);

  const showEarlier = () => {
    keepOffset.current = scroller.current?.scrollHeight ?? null;
    follow().pause();
    setStart(Math.max(0, first - SHOWN_ROWS));
  };

  const backToLatest = () => {
    follow().open();
    setStart(null);
    follow().update();
  };

  const clear = () => {
    const ids = rows.map((r) => r.id);
    for (const id of ids) cleared.current.add(id);
    emitTo("overlay", "captions-cleared", ids).catch((e: unknown) => reportUiError("captions.clear-overlay", e));
    follow().open();
    setStart(null);
    player.current?.reset();
    setPlaying(null);
    setReady(new Set());
    setRows([]);
  };

  const toggleOverlay = async () => {
    try {
      const overlay = await windowByLabel("overlay");
      if (!overlay) throw new Error("Caption window not found");
      if (await overlay.isVisible()) {
        await overlay.hide();
        return;
      }
      await overlay.show();
      await emit("caption-overlay-opened");
      await overlay.setFocus();
    } catch (e) {
      onWarning(errorText(e));
    }
  };

  const copyLine = async (text: string) => {
    const trimmed = text.trim();
    if (!trimmed) return;
    try {
      await navigator.clipboard.writeText(trimmed);
      setToast(live.copied);
    } catch (e) {
      onWarning(errorText(e));
    }
  };

  const downloadLine = async (row: CaptionRow, kind: "source" | "translated") => {
    const path = kind === "source" ? row.sourceAudioPath : row.translatedAudioPath;
    if (!path) return;
    try {
      const saved = await exportAudio(path, recordingFileName(row, kind));
      setToast(t(live.downloadSaved, { file: baseName(saved) }));
    } catch (e) {
      onWarning(errorText(e));
    }
  };

  const playLine = (row: CaptionRow, kind: "source" | "translated") => {
    const path = kind === "source" ? row.sourceAudioPath : row.translatedAudioPath;
    if (!path) return;
    linePlayer().play(
      { id: row.id, kind, path, startMs: row.sourceAudioStartMs, endMs: row.sourceAudioEndMs },
      fileUrl(path),
    );
  };

  // Collapse and expand: every resize of the main window runs in one queue.
  const queue = useMemo(() => createSerialQueue(), []);
  const remembered = useRef<number | null>(null);
  const lastSet = useRef<number | null>(null);
  const minHeight = useRef(EXPANDED_MIN_HEIGHT);
  const resize = useCallback(
    (height: (current: { width: number; height: number }) => { minimum: number; height: number } | null) =>
      queue.run(async () => {
        const win = currentWindow();
        const size = await win.innerSize();
        const next = height(size);
        if (!next) return;
        await resizeWindowWithRollback(
          win,
          { minimum: { width: MIN_WIDTH, height: minHeight.current }, size },
          { minimum: { width: MIN_WIDTH, height: next.minimum }, size: { width: size.width, height: next.height } },
        );
        minHeight.current = next.minimum;
      }),
    [queue],
  );

  const setCollapsedTo = useCallback(
    async (next: boolean) => {
      setResizing(true);
      try {
        if (next) {
          const scrollerHeight = scroller.current?.getBoundingClientRect().height ?? 0;
          await resize((size) => {
            remembered.current = size.height;
            const h = collapsedHeight(size.height, scrollerHeight);
            lastSet.current = h;
            return { minimum: h, height: h };
          });
        } else {
          await resize(() => ({ minimum: EXPANDED_MIN_HEIGHT, height: expandedHeight(remembered.current) }));
          lastSet.current = null;
        }
        setCollapsed(next);
      } catch (e) {
        onWarningRef.current(errorText(e));
      } finally {
        setResizing(false);
      }
    },
    [resize],
  );

  // While collapsed and shown, the window follows the page's height, once per frame at most.
  useEffect(() => {
    if (!collapsed || !active || !fitTargets || typeof ResizeObserver === "undefined") return;
    let frame: number | null = null;
    let running = false;
    let again = false;
    const fit = async () => {
      if (running) {
        again = true;
        return;
      }
      running = true;
      try {
        const { page, header, main } = fitTargets();
        if (!page) return;
        const style = main ? getComputedStyle(main) : null;
        const content = {
          page: page.getBoundingClientRect().height,
          header: header?.getBoundingClientRect().height ?? 0,
          paddingTop: style ? parseFloat(style.paddingTop) || 0 : 0,
          paddingBottom: style ? parseFloat(style.paddingBottom) || 0 : 0,
        };
        await resize((size) => {
          const next = collapsedFit(content, size.height, lastSet.current);
          lastSet.current = next.height;
          return next;
        });
      } catch (e) {
        onWarningRef.current(errorText(e));
      } finally {
        running = false;
        if (again) {
          again = false;
          schedule();
        }
      }
    };
    const schedule = () => {
      if (frame !== null) return;
      frame = requestAnimationFrame(() => {
        frame = null;
        void fit();
      });
    };
    const observer = new ResizeObserver(schedule);
    const { page, header } = fitTargets();
    if (page) observer.observe(page);
    if (header) observer.observe(header);
    schedule();
    return () => {
      observer.disconnect();
      if (frame !== null) cancelAnimationFrame(frame);
    };
  }, [collapsed, active, fitTargets, resize]);

  // Leaving the Meeting tab while collapsed gives the window back its full height.
  useEffect(() => {
    if (active || !collapsed) return;
    const frame = requestAnimationFrame(() => void setCollapsedTo(false));
    return () => cancelAnimationFrame(frame);
  }, [active, collapsed, setCollapsedTo]);

  const shown = rows.slice(first);
  const hasSource = rows.some((r) => r.sourceText.trim());
  const uiLocale = settings.uiLocale;

  return (
    <section className="card captions-card" aria-label={live.captionsTitle}>
      <header className="captions-head">
        <button
          type="button"
          className="captions-title"
          aria-expanded={!collapsed}
          title={collapsed ? live.expandCaptions : live.collapseCaptions}
          aria-label={collapsed ? live.expandCaptions : live.collapseCaptions}
          disabled={resizing}
          onClick={() => void setCollapsedTo(!collapsed)}
        >
          <span aria-hidden="true">{collapsed ? "▸" : "▾"}</span> {live.captionsTitle}
        </button>
        <div className="captions-actions">
          {!following && !collapsed && rows.length > 0 && (
            <button type="button" onClick={backToLatest}>
              {live.latestCaptions}
            </button>
          )}
          <button type="button" title={live.overlayToggleTitle} onClick={() => void toggleOverlay()}>
            {live.overlayToggle}
          </button>
          <button type="button" disabled={!hasSource} onClick={() => setSummaryOpen(true)}>
            {live.summaryButton}
          </button>
          <TranscriptExport rows={rows} dict={dict} />
          <button type="button" title={live.clearCaptionsTitle} disabled={rows.length === 0} onClick={clear}>
            {live.clearCaptions}
          </button>
        </div>
      </header>
      {toast && (
        <div className="toast" role="status">
          {toast}
        </div>
      )}
      <div
        ref={scroller}
        className="captions-scroller"
        hidden={collapsed}
        tabIndex={0}
        aria-label={live.captionsTitle}
        onWheel={(e) => follow().wheel(e)}
        onKeyDown={(e) => follow().key(e)}
        onPointerDown={() => follow().pointerDown()}
        onScroll={() => follow().scroll()}
      >
        <div className="captions-list">
          {first > 0 && (
            <button type="button" className="earlier" onClick={showEarlier}>
              {t(live.earlierCaptions, { count: first })}
            </button>
          )}
          {rows.length === 0 && <p className="captions-empty">{live.captionsEmpty}</p>}
          {shown.map((row) => (
            <CaptionRowView
              key={row.id}
              row={row}
              dict={dict}
              uiLocale={uiLocale}
              sourceReady={!!row.segmentId && ready.has(row.segmentId)}
              playing={playing?.id === row.id ? playing.kind : null}
              onPlay={playLine}
              onCopy={(text) => void copyLine(text)}
              onDownload={(r, kind) => void downloadLine(r, kind)}
            />
          ))}
        </div>
      </div>
      {summaryOpen && <MeetingSummaryDialog rows={rows} settings={settings} dict={dict} onClose={() => setSummaryOpen(false)} />}
    </section>
  );
}

function speakerLabel(row: CaptionRow, dict: Dictionary, uiLocale: string): string {
  if (typeof row.roomGeneration === "number") {
    const name = row.sourceLanguage ? languageDisplayName(row.sourceLanguage, uiLocale) : null;
    return name ? t(dict.overlay.roomSpeechLabel, { language: name }) : dict.live.them;
  }
  return row.direction === "outgoing" ? dict.live.you : dict.live.them;
}

interface RowProps {
  row: CaptionRow;
  dict: Dictionary;
  uiLocale: string;
  sourceReady: boolean;
  playing: "source" | "translated" | null;
  onPlay(row: CaptionRow, kind: "source" | "translated"): void;
  onCopy(text: string): void;
  onDownload(row: CaptionRow, kind: "source" | "translated"): void;
}

function CaptionRowView({ row, dict, uiLocale, sourceReady, playing, onPlay, onCopy, onDownload }: RowProps) {
  const live = dict.live;
  const hasTranslation = row.translatedText !== "";
  const line = (kind: "source" | "translated") => {
    const text = kind === "source" ? row.sourceText : row.translatedText;
    const playable = kind === "source" ? !!row.sourceAudioPath && sourceReady : !!row.translatedAudioPath;
    const isPlaying = playing === kind;
    const title = isPlaying ? live.tapToStop : kind === "source" ? live.playSource : live.playTranslated;
    return (
      <div className={`caption-line ${kind}${kind === "source" && !hasTranslation ? " primary" : ""}`} data-kind={kind}>
        {playable ? (
          <button
            type="button"
            className={`caption-text playable${isPlaying ? " playing" : ""}`}
            title={title}
            onClick={() => onPlay(row, kind)}
          >
            {text}
          </button>
        ) : (
          <span className="caption-text">{text}</span>
        )}
        <span className="line-actions">
          <button
            type="button"
            className="icon"
            title={kind === "source" ? live.copySource : live.copyTranslated}
            aria-label={kind === "source" ? live.copySource : live.copyTranslated}
            onClick={() => onCopy(text)}
          >
            <CopyIcon />
          </button>
          <button
            type="button"
            className="icon"
            title={kind === "source" ? live.downloadSource : live.downloadTranslated}
            aria-label={kind === "source" ? live.downloadSource : live.downloadTranslated}
            disabled={!playable}
            aria-hidden={!playable}
            onClick={() => onDownload(row, kind)}
          >
            <DownloadIcon />
          </button>
        </span>
      </div>
    );
  };
  return (
    <article
      className={`caption-row ${row.direction}${row.phase === "partial" ? " provisional" : ""}`}
      data-caption-id={row.id}
    >
      <div className="caption-head">
        <span className="speaker">{speakerLabel(row, dict, uiLocale)}</span>
        {row.phase !== "partial" && (
          <time title={new Date(row.at).toLocaleString()}>{clockTime(row.at)}</time>
        )}
        {timingChips(row).map((chip) => (
          <span
            key={chip.label}
            className="chip"
            title={chip.title === "lag" ? live.lagChipTitle : chip.title === "total" ? live.totalChipTitle : undefined}
          >
            {chip.label === "lag" ? live.lagChip : chip.label} {chip.value}
          </span>
        ))}
      </div>
      {line("source")}
      {hasTranslation && line("translated")}
    </article>
  );
}

const CopyIcon = () => (
  <svg viewBox="0 0 16 16" width="14" height="14" aria-hidden="true" fill="none" stroke="currentColor" strokeWidth="1.4">
    <rect x="5.5" y="5.5" width="8" height="8" rx="1.5" />
    <path d="M10.5 3.5v-0.5a1.5 1.5 0 0 0-1.5-1.5h-5a1.5 1.5 0 0 0-1.5 1.5v5a1.5 1.5 0 0 0 1.5 1.5h0.5" />
  </svg>
);

const DownloadIcon = () => (
  <svg viewBox="0 0 16 16" width="14" height="14" aria-hidden="true" fill="none" stroke="currentColor" strokeWidth="1.4">
    <path d="M8 2v8M4.5 6.5 8 10l3.5-3.5M3 13.5h10" />
  </svg>
);

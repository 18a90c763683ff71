// The caption overlay: a small strip above the meeting application with both sides' captions and
// the words being recognised. Its buttons act through the main window's Meeting page, so a start
// from here goes through the same checks as a start from there.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import type { KeyboardEvent as ReactKeyboardEvent } from "react";
import { setOverlayShareable, startOverlayDrag, type MicMode } from "../app/commands";
import { isCaptionRow, mergeCaption, type CaptionRow } from "../captions/rows";
import { createFollowScroll } from "../captions/followScroll";
import { CAPTION_LINE_HEIGHT, STRIP_DISPLAYS, STRIP_FONT_PX, STRIP_SIZES, useCaptionStrip, type StripDisplay } from "../captions/strip";
import { createSubscriptionSet } from "../client/async";
import { reportUiError } from "../client/errors";
import { mapErrorText } from "../client/mapping";
import { isRunningGeneration } from "../client/notices";
import { useConnectionStatus } from "../client/status";
import { dictionaryFor, t, type Dictionary } from "../i18n";
import { MicSwitch } from "../meeting/controls";
import { interruption } from "../meeting/conditions";
import { currentWindow } from "../platform";
import { getSettingsStore } from "../settings/store";
import { createChromeTimer } from "./chrome";
import { createDragGesture } from "./drag";
import { INITIAL_LIVE_SEQUENCE, layoutLiveLines, takeLiveText, type LiveLayout, type LivePayload } from "./liveLines";
import { OverlayRow } from "./OverlayRow";
import { useMeetingActionRelay } from "./relay";
import { overlayWindowStart, rowDisplayOf, rowsDisplay, selectOverlayRows } from "./rows";
import { chipSize, foldWindow, resizeKeepingRightEdge, unfoldWindow } from "./windowing";
import type { Size } from "../platform";
import "./overlay.css";

type Direction = "outgoing" | "incoming";
interface Backlog {
  generation: number;
  seconds: number;
  at: number;
}

const SNAP_DELAY_MS = 400;
const BACKLOG_SHOWN_S = 2;

let measureContext: CanvasRenderingContext2D | null | undefined;
function textWidth(text: string, font: string): number | null {
  if (measureContext === undefined) {
    try {
      measureContext = document.createElement("canvas").getContext("2d");
    } catch {
      measureContext = null;
    }
  }
  if (!measureContext) return null;
  measureContext.font = font;
  return measureContext.measureText(text).width;
}

/** A value the page's callbacks read and write without rendering. */
function createBox<T>(initial: T): { get(): T; set(value: T): T } {
  let value = initial;
  return {
    get: () => value,
    set: (next) => (value = next),
  };
}

const nextFrame = () => new Promise<void>((resolve) => requestAnimationFrame(() => resolve()));

export function CaptionOverlay() {
  const connection = useConnectionStatus();
  const { status } = connection;
  const strip = useCaptionStrip();
  const relay = useMeetingActionRelay(status);
  const [locale, setLocale] = useState("zh-CN");
  const dict = dictionaryFor(locale);
  const text = dict.overlay;

  const [rows, setRows] = useState<readonly CaptionRow[]>([]);
  const cleared = useRef(new Set<string>());
  const [livePayload, setLivePayload] = useState<LivePayload | null>(null);
  const liveSequence = useRef(INITIAL_LIVE_SEQUENCE);
  // The previous layout: the next one continues from it. It follows every render's result rather
  // than causing renders, so it lives beside React's state.
  const [liveMemo] = useState(() => createBox<LiveLayout | null>(null));
  const [backlog, setBacklog] = useState<Partial<Record<Direction, Backlog>>>({});
  const [now, setNow] = useState(() => Date.now());
  const [back, setBack] = useState(0);
  const [following, setFollowing] = useState(true);
  const [folded, setFolded] = useState(false);
  const [shareable, setShareable] = useState(false);
  const [switching, setSwitching] = useState(false);
  const [toolbarShown, setToolbarShown] = useState(false);
  const [body, setBody] = useState<Size & { font: string }>({ width: 0, height: 0, font: "" });
  const beforeFold = useRef<Size | null>(null);

  const rootRef = useRef<HTMLDivElement>(null);
  const headRef = useRef<HTMLDivElement>(null);
  const groupRef = useRef<HTMLDivElement>(null);
  const bodyRef = useRef<HTMLDivElement>(null);
  const liveRef = useRef<HTMLDivElement>(null);
  const [latestStatus] = useState(() => createBox(status));
  const [shareableNow] = useState(() => createBox(false));
  const [bodyElement] = useState(() => createBox<HTMLDivElement | null>(null));
  useLayoutEffect(() => void latestStatus.set(status));
  const keyboardInput = useRef(false);

  const [chrome] = useState(() => createChromeTimer(setToolbarShown));
  useEffect(() => () => chrome.dispose(), [chrome]);
  const [follow] = useState(() => createFollowScroll(() => bodyElement.get(), { onChange: setFollowing }));

  const effective = strip.effective;
  const display: StripDisplay = rowsDisplay(effective, status);
  const liveOnly = effective.display === "live" && !status.roomMicrophone;
  const running = status.phase === "running";
  const liveText =
    livePayload && running && isRunningGeneration(status, livePayload.generation) ? livePayload.text : "";
  const liveShown =
    liveText.trim() !== "" && (liveOnly || (effective.liveLine && (effective.display === "both" || effective.display === "source")));

  const shownRows = useMemo(() => (liveOnly ? [] : selectOverlayRows(rows, effective, status)), [rows, effective, status, liveOnly]);
  const start = overlayWindowStart(shownRows.length, back);
  const rendered = shownRows.slice(start, start + 200);

  // The live lines follow the text; they are dropped whenever the line is not shown.
  const px = STRIP_FONT_PX[effective.size];
  const liveFontPx = liveOnly ? px.primary : px.original;
  const lineHeight = liveFontPx * CAPTION_LINE_HEIGHT;
  const liveWidth = body.width;
  let liveLayout: LiveLayout | null = null;
  if (liveShown && livePayload) {
    const lines = liveOnly ? Math.max(1, Math.floor(body.height / lineHeight)) : 2;
    const font = `${liveFontPx}px ${body.font || "sans-serif"}`;
    const fits = (s: string) => {
      if (!(liveWidth > 0)) return true;
      const w = textWidth(s, font);
      return w === null || w <= liveWidth;
    };
    const key = [effective.size, liveOnly, body.width, liveOnly ? body.height : ""].join("|");
    liveLayout = liveMemo.set(layoutLiveLines(livePayload, liveMemo.get(), { key, lines, fits }));
  }

  const resetLive = useCallback(() => {
    setLivePayload(null);
    liveMemo.set(null);
  }, [liveMemo]);

  // Events from the core and the main window.
  useEffect(() => {
    const set = createSubscriptionSet();
    let localeHeard = false;
    (async () => {
      await Promise.all([
        set.on("caption", (e) => {
          if (isCaptionRow(e.payload)) {
            const row = e.payload;
            setRows((list) => mergeCaption(list, cleared.current, row));
          }
        }),
        set.on<{ generation: number; text: string }>("caption-live", (e) => {
          const p = e.payload;
          if (!p || typeof p.text !== "string" || typeof p.generation !== "number") return;
          if (!isRunningGeneration(latestStatus.get(), p.generation)) return;
          const taken = takeLiveText(liveSequence.current, p.generation, p.text);
          liveSequence.current = taken.state;
          if (taken.payload) setLivePayload(taken.payload);
        }),
        set.on<{ direction: Direction; generation: number; seconds: number }>("playback-backlog", (e) => {
          const p = e.payload;
          if (!p || (p.direction !== "outgoing" && p.direction !== "incoming")) return;
          setBacklog((b) => ({ ...b, [p.direction]: { generation: p.generation, seconds: p.seconds, at: Date.now() } }));
        }),
        set.on<{ inside: boolean; x: number; y: number }>("overlay-pointer", (e) => {
          const p = e.payload;
          if (!p) return;
          if (!p.inside) return chrome.pointer(false);
          const head = headRef.current?.getBoundingClientRect();
          const x = p.x * window.innerWidth;
          const y = p.y * window.innerHeight;
          const over = !!head && x >= head.left && x <= head.right && y >= head.top && y <= head.bottom;
          chrome.pointer(true, over);
        }),
        set.on("overlay-menu-closed", () => chrome.menu(false)),
        set.on<{ uiLocale?: string }>("bridge-preferences-changed", (e) => {
          if (typeof e.payload?.uiLocale === "string") {
            localeHeard = true;
            setLocale(e.payload.uiLocale);
          }
        }),
        set.on<string[]>("captions-cleared", (e) => {
          if (Array.isArray(e.payload)) for (const id of e.payload) cleared.current.add(String(id));
          setRows([]);
          setBack(0);
          resetLive();
          follow.open();
        }),
        set.on("caption-overlay-opened", () => {
          follow.open();
          follow.update();
        }),
      ]);
      // Only the language: the main window alone loads, migrates and writes the settings.
      const stored = await (await getSettingsStore()).get<{ uiLocale?: unknown }>("settings");
      if (!localeHeard && typeof stored?.uiLocale === "string") setLocale(stored.uiLocale);
    })().catch((e: unknown) => reportUiError("overlay.events", e));
    return () => set.dispose();
  }, [chrome, follow, latestStatus, resetLive]);

  useEffect(() => {
    currentWindow()
      .setTitle(text.windowTitle)
      .catch(() => undefined);
    document.documentElement.setAttribute("lang", locale);
  }, [locale, text.windowTitle]);

  // A stretch ends with the bridge: nothing of an old bridge's live text is kept.
  useEffect(() => {
    if (!liveShown) liveMemo.set(null);
  }, [liveMemo, liveShown]);

  // The backlog counts down on its own.
  const behindSeconds = Math.max(
    ...(["outgoing", "incoming"] as const).map((d) => {
      const b = backlog[d];
      if (!b || !isRunningGeneration(status, b.generation)) return 0;
      return Math.max(0, b.seconds - (now - b.at) / 1000);
    }),
  );
  useEffect(() => {
    if (!running || behindSeconds <= 0) return;
    const timer = setInterval(() => setNow(Date.now()), 100);
    return () => clearInterval(timer);
  }, [running, behindSeconds > 0]); // eslint-disable-line react-hooks/exhaustive-deps

  // The caption body's size drives the live layout and the line snapping.
  useLayoutEffect(() => {
    const el = bodyRef.current;
    if (!el) return;
    const read = () => {
      const style = getComputedStyle(el);
      const pad = (parseFloat(style.paddingLeft) || 0) + (parseFloat(style.paddingRight) || 0);
      setBody({ width: el.clientWidth - pad, height: el.clientHeight, font: style.fontFamily });
    };
    read();
    if (typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(read);
    observer.observe(el);
    return () => observer.disconnect();
  }, [folded]);

  useLayoutEffect(() => {
    follow.update();
  });

  // Live words only: the window snaps to whole lines once the user stopped resizing.
  useEffect(() => {
    if (!liveOnly || folded || !(body.height > 0)) return;
    const timer = setTimeout(() => {
      const lines = Math.max(1, Math.round(body.height / lineHeight));
      const diff = lines * lineHeight - body.height;
      if (Math.abs(diff) < 1) return;
      const win = currentWindow();
      win
        .innerSize()
        .then((size) => win.setSize(size.width, Math.round(size.height + diff)))
        .catch((e: unknown) => reportUiError("overlay.snap-lines", e));
    }, SNAP_DELAY_MS);
    return () => clearTimeout(timer);
  }, [liveOnly, folded, body.height, lineHeight]);

  // The toolbar's height, for the styles that keep captions clear of it.
  useLayoutEffect(() => {
    const head = headRef.current;
    if (!head) return;
    rootRef.current?.style.setProperty("--overlay-toolbar-height", `${head.offsetHeight}px`);
  });

  // Size shortcuts: Ctrl with "+", "=" or "-".
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.defaultPrevented || !strip.ready || !e.ctrlKey || e.altKey || e.metaKey) return;
      const step = e.key === "+" || e.key === "=" ? 1 : e.key === "-" ? -1 : 0;
      if (!step) return;
      const at = STRIP_SIZES.indexOf(strip.strip.size) + step;
      e.preventDefault();
      if (at >= 0 && at < STRIP_SIZES.length) strip.update({ size: STRIP_SIZES[at] });
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [strip]);

  // Keyboard and pointer state for the toolbar.
  useEffect(() => {
    const key = () => (keyboardInput.current = true);
    const press = () => {
      keyboardInput.current = false;
      chrome.keyboard(false);
    };
    const blur = () => {
      chrome.keyboard(false);
      chrome.menu(false);
    };
    window.addEventListener("keydown", key, true);
    window.addEventListener("pointerdown", press, true);
    window.addEventListener("blur", blur);
    return () => {
      window.removeEventListener("keydown", key, true);
      window.removeEventListener("pointerdown", press, true);
      window.removeEventListener("blur", blur);
    };
  }, [chrome]);

  const pointerAt = (e: { clientX: number; clientY: number }) => {
    const head = headRef.current?.getBoundingClientRect();
    const over = !!head && e.clientX >= head.left && e.clientX <= head.right && e.clientY >= head.top && e.clientY <= head.bottom;
    chrome.pointer(true, over);
  };

  useEffect(() => void shareableNow.set(shareable), [shareableNow, shareable]);
  const [drag] = useState(() =>
    createDragGesture({
      disabled: () => shareableNow.get(),
      start: () => void startOverlayDrag().catch((e: unknown) => reportUiError("overlay.drag", e)),
    }),
  );
  useEffect(() => {
    const end = () => drag.end();
    window.addEventListener("pointerup", end);
    window.addEventListener("pointercancel", end);
    window.addEventListener("blur", end);
    return () => {
      window.removeEventListener("pointerup", end);
      window.removeEventListener("pointercancel", end);
      window.removeEventListener("blur", end);
    };
  }, [drag]);

  // Folding.
  const chipLabel = foldChip(dict, status, relay.micMode);
  const fitChip = useCallback(async () => {
    await nextFrame();
    await nextFrame();
    const group = groupRef.current?.getBoundingClientRect();
    const head = headRef.current;
    if (!group || !head) return;
    const style = getComputedStyle(head);
    const pad = (name: string) => parseFloat(style.getPropertyValue(name)) || 0;
    const size = chipSize(
      { width: group.width, height: group.height },
      { left: pad("padding-left"), right: pad("padding-right"), top: pad("padding-top"), bottom: pad("padding-bottom") },
    );
    await resizeKeepingRightEdge(currentWindow(), size);
  }, []);
  useEffect(() => {
    if (!folded) return;
    fitChip().catch((e: unknown) => reportUiError("overlay.fold-fit", e));
  }, [folded, chipLabel.label, fitChip]);

  const fold = async () => {
    if (shareable || folded) return;
    try {
      beforeFold.current = await foldWindow(currentWindow());
      setFolded(true);
    } catch (e) {
      reportUiError("overlay.fold", e);
    }
  };
  const unfold = async () => {
    try {
      await unfoldWindow(currentWindow(), beforeFold.current);
      setFolded(false);
    } catch (e) {
      reportUiError("overlay.fold", e);
      throw e;
    }
  };

  const toggleShareable = async () => {
    if (switching) return;
    const next = !shareable;
    setSwitching(true);
    try {
      if (next && folded) await unfold();
      await setOverlayShareable(next);
      setShareable(next);
    } catch (e) {
      reportUiError("overlay.shareable", e);
    } finally {
      setSwitching(false);
    }
  };

  const clearWindow = () => {
    for (const r of shownRows) cleared.current.add(r.id);
    const gone = new Set(shownRows.map((r) => r.id));
    setRows((list) => list.filter((r) => !gone.has(r.id)));
    setBack(0);
    resetLive();
    follow.open();
  };

  // Status lines.
  const lines: { text: string; tone: "error" | "warn" }[] = [];
  if (status.phase === "stopping" || status.phase === "error") {
    const kind = interruption(status);
    lines.push({
      text: kind === "permission" ? dict.settings.audioCaptureDenied : mapErrorText(status.message, dict),
      tone: kind ? "warn" : "error",
    });
  }
  if (relay.state.relayError) lines.push({ text: text.statusUnreadable, tone: "error" });
  if (relay.actionError) lines.push({ text: mapErrorText(relay.actionError, dict), tone: "error" });
  const hasError = status.phase === "stopping" || status.phase === "error" || relay.state.relayError || relay.actionError !== null;
  const headVisible = toolbarShown || strip.error !== null || folded || hasError;

  const empty = rendered.length === 0 && !liveShown;
  const emptyText =
    status.revision < 0 && connection.error
      ? text.statusUnreadable
      : status.phase === "waiting"
        ? text.waitingForAudio
        : running
          ? text.waitingForSpeech
          : text.waiting;

  const connectionLabel = relay.state.relayError ? text.retry : (relay.state.snapshot?.label ?? text.startTranslation);
  const displays = STRIP_DISPLAYS.filter((d) => d !== "live" || strip.liveAvailable);

  const onToolbarKey = (e: ReactKeyboardEvent) => {
    if (e.key === "Escape") {
      chrome.keyboard(false);
      chrome.menu(false);
    } else chrome.keyboard(true);
  };

  return (
    <div
      ref={rootRef}
      className={`overlay size-${effective.size}${folded ? " folded" : ""}${shareable ? " shareable" : ""}${liveOnly ? " live-only" : ""}`}
      data-testid="caption-overlay"
      data-phase={status.revision >= 0 ? status.phase : undefined}
      data-relay={relay.state.relayError ? "error" : relay.state.snapshot ? "ready" : "pending"}
      onMouseEnter={pointerAt}
      onMouseMove={pointerAt}
      onMouseLeave={() => chrome.pointer(false)}
      onPointerDown={(e) => drag.down(e)}
      onPointerMove={(e) => drag.move(e)}
    >
      <div
        ref={headRef}
        className={`overlay-head${headVisible ? " shown" : ""}`}
        data-testid="overlay-toolbar"
        aria-hidden={!headVisible}
        onKeyDown={onToolbarKey}
        onFocus={(e) => {
          if (keyboardInput.current && (e.target as Element).matches?.(":focus-visible")) chrome.keyboard(true);
        }}
        onBlur={(e) => {
          if (!e.currentTarget.contains(e.relatedTarget as Node | null)) {
            chrome.keyboard(false);
            chrome.menu(false);
          }
        }}
      >
        {!folded && (
          <div className="overlay-tools">
            {strip.error ? (
              <span className="overlay-pref-error" role="alert" data-no-drag>
                {strip.error === "load" ? dict.settings.captionStrip.loadFailed : dict.settings.captionStrip.saveFailed}{" "}
                <button type="button" onClick={strip.retry}>
                  {strip.error === "load" ? dict.settings.captionStrip.retry : dict.settings.captionStrip.saveAgain}
                </button>
              </span>
            ) : (
              running &&
              behindSeconds >= BACKLOG_SHOWN_S && (
                <span className="overlay-behind">{t(text.behind, { s: behindSeconds.toFixed(1) })}</span>
              )
            )}
            <select
              aria-label={text.displayLabel}
              name="overlay-display"
              value={effective.display}
              disabled={!strip.ready || !!status.roomMicrophone}
              onPointerDown={() => chrome.menu(true)}
              onChange={(e) => {
                chrome.menu(false);
                strip.update({ display: e.target.value as StripDisplay });
              }}
            >
              {displays.map((d) => (
                <option key={d} value={d}>
                  {text.display[d]}
                </option>
              ))}
            </select>
            <button
              type="button"
              className="overlay-connection"
              data-testid="overlay-connection"
              disabled={relay.connectionDisabled}
              aria-busy={relay.connectionBusy}
              onClick={() => relay.invoke("connection")}
            >
              {connectionLabel}
            </button>
            {!status.roomMicrophone && !strip.error && (
              <div className="overlay-mic">
                <MicSwitch
                  dict={dict}
                  mode={relay.micMode}
                  disabled={relay.micDisabled}
                  pending={relay.micPending}
                  onChoose={(mode: MicMode) => relay.invoke("mic", mode)}
                />
              </div>
            )}
            <button type="button" title={text.clear} aria-label={text.clear} disabled={empty} onClick={clearWindow}>
              <Icon name="clear" />
            </button>
            {shareable ? (
              <button type="button" className="soft" title={text.shareableTitle} disabled={switching} onClick={toggleShareable}>
                {text.shareable}
              </button>
            ) : (
              <button type="button" title={text.makeShareable} aria-label={text.makeShareable} disabled={switching} onClick={toggleShareable}>
                <Icon name="share" />
              </button>
            )}
          </div>
        )}
        {!shareable && (
          <div ref={groupRef} className="overlay-window-buttons">
            {folded && (
              <span className={`overlay-chip tone-${chipLabel.tone}`} data-testid="overlay-chip">
                {chipLabel.label}
              </span>
            )}
            {folded ? (
              <button type="button" title={text.unfold} aria-label={text.unfold} onClick={() => void unfold().catch(() => undefined)}>
                <Icon name="unfold" />
              </button>
            ) : (
              <button type="button" title={text.fold} aria-label={text.fold} onClick={() => void fold()}>
                <Icon name="fold" />
              </button>
            )}
            {!folded && (
              <button
                type="button"
                title={text.hide}
                aria-label={text.hide}
                onClick={() => void currentWindow().hide().catch((e: unknown) => reportUiError("overlay.hide", e))}
              >
                <Icon name="hide" />
              </button>
            )}
          </div>
        )}
      </div>
      {!folded && lines.length > 0 && (
        <div className="overlay-status" data-no-drag>
          {lines.map((l, i) => (
            <p key={i} className={`overlay-status-line tone-${l.tone}`} role="status">
              {l.text}
            </p>
          ))}
        </div>
      )}
      {!folded && (
        <div
          ref={(el) => {
            bodyRef.current = el;
            bodyElement.set(el);
          }}
          className={`overlay-body${following && !liveOnly ? " fade" : ""}`}
          data-testid="overlay-body"
          data-no-drag
          tabIndex={0}
          onScroll={() => follow.scroll()}
          onWheel={(e) => follow.wheel(e)}
          onKeyDown={(e) => follow.key(e)}
          onPointerDown={() => follow.pointerDown()}
          onPointerUp={() => follow.pointerUp()}
        >
          {start > 0 && (
            <button
              type="button"
              className="overlay-earlier"
              onClick={() => {
                follow.pause();
                setBack((b) => b + 1);
              }}
            >
              {t(text.earlierCaptions, { count: start })}
            </button>
          )}
          {rendered.map((row) => (
            <OverlayRow
              key={row.id}
              row={row}
              dict={dict}
              display={display}
              rowDisplay={rowDisplayOf(row, display)}
              strip={effective}
            />
          ))}
          {liveShown && liveLayout && (
            <div ref={liveRef} className="overlay-live" data-testid="overlay-live">
              {[...liveLayout.lines.closed, liveLayout.lines.current].map((line, i) => (
                <div key={i} className="overlay-live-line">
                  {line}
                </div>
              ))}
            </div>
          )}
          {empty && <p className="overlay-empty">{emptyText}</p>}
        </div>
      )}
      {!folded && !following && !liveOnly && (
        <button
          type="button"
          className="overlay-latest"
          onClick={() => {
            setBack(0);
            follow.open();
            follow.update();
          }}
        >
          {text.latestCaptions}
        </button>
      )}
    </div>
  );
}

export function foldChip(
  dict: Dictionary,
  status: { phase: string; roomMicrophone?: boolean },
  micMode: MicMode,
): { label: string; tone: string } {
  const chip = dict.overlay.chip;
  switch (status.phase) {
    case "running":
      return status.roomMicrophone ? { label: chip.listening, tone: "ok" } : { label: chip[micMode], tone: micMode };
    case "idle":
      return { label: chip.idle, tone: "idle" };
    case "waiting":
      return { label: chip.waiting, tone: "waiting" };
    case "starting":
      return { label: chip.starting, tone: "busy" };
    case "stopping":
      return { label: chip.stopping, tone: "busy" };
    default:
      return { label: chip.error, tone: "error" };
  }
}

const ICONS: Record<string, string> = {
  fold: "M4 10l4-4 4 4",
  unfold: "M4 6l4 4 4-4",
  hide: "M4 4l8 8M12 4l-8 8",
  clear: "M3 4h10M6 4V3h4v1M5 4l1 9h4l1-9",
  share: "M6 4H3v9h9v-3M9 3h4v4M13 3L7 9",
};

function Icon({ name }: { name: keyof typeof ICONS }) {
  return (
    <svg width="14" height="14" viewBox="0 0 16 16" fill="none" stroke="currentColor" strokeWidth="1.6" strokeLinecap="round" strokeLinejoin="round" aria-hidden="true">
      <path d={ICONS[name]} />
    </svg>
  );
}

// How the caption overlay lays out its captions. Both windows edit the same record: the overlay
// from its toolbar, the main window from the Settings page. Each applies its own change at once
// and tells the other through "caption-strip-changed"; the store is written by one queue per page
// so a burst of changes lands in the order it was made.
import { useCallback, useEffect, useRef, useState } from "react";
import { liveCaptionsAvailable } from "../app/commands";
import { createSerialQueue, createSubscriptionSet, withTimeout } from "../client/async";
import { reportUiError } from "../client/errors";
import { getSettingsStore } from "../settings/store";
import { emit, windowLabel } from "../platform";

export const STRIP_DISPLAYS = ["both", "translation", "source", "presentation", "live"] as const;
export const STRIP_ORDERS = ["source-first", "translation-first"] as const;
export const STRIP_SIZES = ["small", "medium", "large", "xl", "xxl", "xxxl"] as const;

export type StripDisplay = (typeof STRIP_DISPLAYS)[number];
export type StripOrder = (typeof STRIP_ORDERS)[number];
export type StripSize = (typeof STRIP_SIZES)[number];

export interface CaptionStrip {
  display: StripDisplay;
  liveLine: boolean;
  order: StripOrder;
  size: StripSize;
}

export const DEFAULT_CAPTION_STRIP: CaptionStrip = {
  display: "both",
  liveLine: true,
  order: "source-first",
  size: "medium",
};

/** Caption font sizes in px: the original text, and the primary (translated) text. */
export const STRIP_FONT_PX: Record<StripSize, { original: number; primary: number }> = {
  small: { original: 12, primary: 13 },
  medium: { original: 13, primary: 16 },
  large: { original: 16, primary: 22 },
  xl: { original: 17, primary: 30 },
  xxl: { original: 24, primary: 38 },
  xxxl: { original: 30, primary: 48 },
};
export const CAPTION_LINE_HEIGHT = 1.5;

export const STRIP_KEY = "caption-strip";
export const LEGACY_DISPLAY_KEY = "orvenna.overlay.display";
export const STRIP_LOAD_TIMEOUT_MS = 5000;
export const STRIP_LOAD_TIMEOUT = "caption preferences load timed out";

const oneOf = <T extends string>(allowed: readonly T[], value: unknown, fallback: T): T =>
  allowed.includes(value as T) ? (value as T) : fallback;

/** Keeps every valid value of a stored or received record and defaults the rest. */
export function normalizeCaptionStrip(value: unknown): CaptionStrip {
  const r = typeof value === "object" && value !== null ? (value as Record<string, unknown>) : {};
  const d = DEFAULT_CAPTION_STRIP;
  return {
    display: oneOf(STRIP_DISPLAYS, r.display, d.display),
    liveLine: typeof r.liveLine === "boolean" ? r.liveLine : d.liveLine,
    order: oneOf(STRIP_ORDERS, r.order, d.order),
    size: oneOf(STRIP_SIZES, r.size, d.size),
  };
}

/** What the windows use: without live captions the live display reads as "source" and no live line. */
export function effectiveCaptionStrip(strip: CaptionStrip, liveAvailable: boolean): CaptionStrip {
  if (liveAvailable) return strip;
  return { ...strip, display: strip.display === "live" ? "source" : strip.display, liveLine: false };
}

let legacyRead = false;

/** Tests start each case as a fresh page. */
export function resetCaptionStripPage(): void {
  legacyRead = false;
  instances = 0;
}

function readLegacyDisplay(): Partial<CaptionStrip> {
  if (legacyRead) return {};
  legacyRead = true;
  try {
    const value = globalThis.localStorage?.getItem(LEGACY_DISPLAY_KEY);
    return value === "source" || value === "translation" ? { display: value } : {};
  } catch {
    return {};
  }
}

/** The stored record; an older page's display choice stands in once when nothing is stored yet. */
export async function loadCaptionStrip(): Promise<CaptionStrip> {
  const stored = await (await getSettingsStore()).get<unknown>(STRIP_KEY);
  if (stored === undefined || stored === null) return normalizeCaptionStrip(readLegacyDisplay());
  return normalizeCaptionStrip(stored);
}

export interface CaptionStripChange {
  strip: CaptionStrip;
  source: string;
}

export type StripError = "load" | "save" | null;

export interface CaptionStripHook {
  /** The record as stored and edited. */
  strip: CaptionStrip;
  /** The record as the windows show it. */
  effective: CaptionStrip;
  liveAvailable: boolean;
  ready: boolean;
  error: StripError;
  /** This user's identifier in "caption-strip-changed". */
  instance: string;
  update(fields: Partial<CaptionStrip>): void;
  /** Save again after a save error, load again after a load error. */
  retry(): void;
}

let instances = 0;

export function useCaptionStrip(): CaptionStripHook {
  const [instance] = useState(() => `${windowLabel()}:${++instances}`);
  const [strip, setStrip] = useState(DEFAULT_CAPTION_STRIP);
  const [liveAvailable, setLiveAvailable] = useState(false);
  const [ready, setReady] = useState(false);
  const [error, setError] = useState<StripError>(null);
  const [loadAttempt, setLoadAttempt] = useState(0);
  const current = useRef(DEFAULT_CAPTION_STRIP);
  const changes = useRef(0);
  const saves = useRef(0);
  const mounted = useRef(true);
  const [queue] = useState(createSerialQueue);

  const apply = useCallback((next: CaptionStrip) => {
    current.current = next;
    changes.current += 1;
    setStrip(next);
  }, []);

  useEffect(() => {
    mounted.current = true;
    const set = createSubscriptionSet();
    let live = true;
    (async () => {
      await set.on<CaptionStripChange>("caption-strip-changed", (e) => {
        if (!e.payload || e.payload.source === instance) return;
        apply(normalizeCaptionStrip(e.payload.strip));
      });
      const began = changes.current;
      const [loaded, available] = await withTimeout(
        Promise.all([loadCaptionStrip(), liveCaptionsAvailable()]),
        STRIP_LOAD_TIMEOUT_MS,
        STRIP_LOAD_TIMEOUT,
      );
      if (!live) return;
      if (changes.current === began) apply(loaded);
      setLiveAvailable(available === true);
      setReady(true);
      setError((e) => (e === "load" ? null : e));
    })().catch((e: unknown) => {
      if (!live) return;
      setError("load");
      reportUiError("caption-strip.load", e);
    });
    return () => {
      live = false;
      mounted.current = false;
      set.dispose();
    };
  }, [apply, instance, loadAttempt]);

  const save = useCallback(
    (record: CaptionStrip) => {
      const mine = ++saves.current;
      queue
        .run(async () => {
          const store = await getSettingsStore();
          await store.set(STRIP_KEY, record);
          await store.save();
          await emit("caption-strip-changed", { strip: record, source: instance } satisfies CaptionStripChange);
        })
        .then(
          () => {
            if (mine === saves.current && mounted.current) setError((e) => (e === "save" ? null : e));
          },
          (e: unknown) => {
            reportUiError("caption-strip.save", e);
            if (mine === saves.current && mounted.current) setError("save");
          },
        );
    },
    [instance, queue],
  );

  const update = useCallback(
    (fields: Partial<CaptionStrip>) => {
      const next = normalizeCaptionStrip({ ...current.current, ...fields });
      apply(next);
      save(next);
    },
    [apply, save],
  );

  const retry = useCallback(() => {
    if (error === "save") save(current.current);
    else if (error === "load") {
      setError(null);
      setLoadAttempt((n) => n + 1);
    }
  }, [error, save]);

  return {
    strip,
    effective: effectiveCaptionStrip(strip, liveAvailable),
    liveAvailable,
    ready,
    error,
    instance,
    update,
    retry,
  };
}

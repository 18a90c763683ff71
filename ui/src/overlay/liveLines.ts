// The live line: the words being recognised, broken into lines that hold still. The recogniser
// resends the whole text with every partial and may rewrite its tail, so a line once closed is
// kept as it was and only the text after it is broken again; otherwise the words would jump
// between lines while the user reads them.

/** Whether a text fits on one line of the live element. */
export type Fits = (text: string) => boolean;

export interface LiveLines {
  closed: string[];
  current: string;
  /** The prefix of the text the closed lines were taken from. */
  consumed: string;
}

export const EMPTY_LIVE_LINES: LiveLines = { closed: [], current: "", consumed: "" };

const CJK = "\u3040-\u30FF\u3400-\u9FFF\uAC00-\uD7AF\uF900-\uFAFF";
// One CJK character with the spaces after it, a word with the whitespace after it, or whitespace.
const TOKEN = new RegExp(`[${CJK}][^\\S\\r\\n]*|[^\\s${CJK}]+\\s*|\\s+`, "gu");

export const tokenize = (text: string): string[] => text.match(TOKEN) ?? [];

/** Where the earlier consumed text ends in a new text, which may have rewritten it. */
export function consumedEnd(consumed: string, text: string): number {
  if (text.startsWith(consumed)) return consumed.length;
  const trimmed = consumed.trimEnd();
  const words = trimmed.split(/\s+/).filter(Boolean);
  const anchor = words.length >= 3 ? words.slice(-3).join(" ") : trimmed.slice(-6);
  let best = -1;
  if (anchor) {
    for (let at = text.indexOf(anchor); at >= 0; at = text.indexOf(anchor, at + 1)) {
      const end = at + anchor.length;
      if (best < 0 || Math.abs(end - consumed.length) < Math.abs(best - consumed.length)) best = end;
    }
  }
  return best >= 0 ? best : Math.min(consumed.length, text.length);
}

const keepLast = <T>(items: T[], count: number): T[] => (count <= 0 ? [] : items.slice(-count));

/** Breaks `text` after the state `previous` left, keeping at most `limit` closed lines. */
export function breakLiveText(text: string, previous: LiveLines, limit: number, fits: Fits): LiveLines {
  let cut = consumedEnd(previous.consumed, text);
  const rest = text.slice(cut);
  cut += rest.length - rest.trimStart().length;
  let closed = keepLast(previous.closed, limit);
  let tokens = tokenize(text.slice(cut));
  while (tokens.length > 1 && !fits(tokens.join("").trimEnd())) {
    let take = 1;
    while (take + 1 < tokens.length && fits(tokens.slice(0, take + 1).join("").trimEnd())) take += 1;
    const line = tokens.slice(0, take).join("");
    closed = keepLast([...closed, line.trimEnd()], limit);
    cut += line.length;
    tokens = tokens.slice(take);
  }
  return { closed, current: tokens.join("").trimEnd(), consumed: text.slice(0, cut) };
}

export interface LivePayload {
  generation: number;
  text: string;
  /** Which unbroken run of speech the text belongs to. */
  stretch: number;
}

export interface LiveLayout {
  key: string;
  generation: number;
  stretch: number;
  history: string[];
  lines: LiveLines;
}

/**
 * Lays out a live payload in `lines` lines. A new stretch of the same bridge keeps what was shown
 * before as history above it; a new layout key (size or width) breaks everything again.
 */
export function layoutLiveLines(
  payload: LivePayload,
  memo: LiveLayout | null,
  options: { key: string; lines: number; fits: Fits },
): LiveLayout {
  const limit = Math.max(0, options.lines - 1);
  const sameBridge = memo !== null && memo.generation === payload.generation;
  const newStretch = sameBridge && memo.stretch !== payload.stretch;
  const history = newStretch
    ? [...memo.lines.closed, memo.lines.current].filter((line) => line.trim() !== "")
    : sameBridge
      ? memo.history
      : [];
  let lines: LiveLines;
  if (!sameBridge || newStretch || memo.key !== options.key) {
    const broken = history.flatMap((line) => {
      const b = breakLiveText(line, EMPTY_LIVE_LINES, Number.MAX_SAFE_INTEGER, options.fits);
      return [...b.closed, b.current].filter((l) => l !== "");
    });
    lines = breakLiveText(payload.text, { ...EMPTY_LIVE_LINES, closed: keepLast(broken, limit) }, limit, options.fits);
  } else {
    lines = breakLiveText(payload.text, memo.lines, limit, options.fits);
  }
  return { key: options.key, generation: payload.generation, stretch: payload.stretch, history, lines };
}

export interface LiveSequence {
  generation: number;
  sequence: number;
  paused: boolean;
}

export const INITIAL_LIVE_SEQUENCE: LiveSequence = { generation: -1, sequence: 0, paused: false };

/**
 * Takes one "caption-live" text. A blank text only pauses; the next text after a pause or from
 * another bridge opens a new stretch. Returns the payload to store, or null to keep the old one.
 */
export function takeLiveText(
  state: LiveSequence,
  generation: number,
  text: string,
): { state: LiveSequence; payload: LivePayload | null } {
  if (text.trim() === "") return { state: { ...state, paused: true }, payload: null };
  const next =
    state.paused || state.generation !== generation
      ? { generation, sequence: state.sequence + 1, paused: false }
      : state;
  return { state: next, payload: { generation, text, stretch: next.sequence } };
}

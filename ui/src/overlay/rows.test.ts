import type { ConnectionStatus } from "../app/commands";
import type { CaptionRow } from "../captions/rows";
import { DEFAULT_CAPTION_STRIP, type StripDisplay } from "../captions/strip";
import { OVERLAY_WINDOW_ROWS, overlayWindowStart, rowDisplayOf, rowTexts, selectOverlayRows } from "./rows";

const row = (id: string, extra: Partial<CaptionRow> = {}): CaptionRow => ({
  id,
  direction: "incoming",
  phase: "tts",
  sourceText: `src ${id}`,
  translatedText: `tr ${id}`,
  at: 0,
  ...extra,
});
const status = (extra: Partial<ConnectionStatus> = {}): ConnectionStatus => ({
  phase: "running",
  message: "",
  lastError: null,
  revision: 1,
  generation: 3,
  ...extra,
});
const ids = (rows: CaptionRow[]) => rows.map((r) => r.id);
const strip = (display: StripDisplay) => ({ ...DEFAULT_CAPTION_STRIP, display });

const rows = [
  row("done-mine", { direction: "outgoing" }),
  row("llm-mine", { direction: "outgoing", phase: "llm" }),
  row("no-translation", { translatedText: " " }),
  row("transcript", { phase: "transcript", translatedText: "" }),
  row("room-old", { roomGeneration: 2 }),
  row("room-now", { roomGeneration: 3 }),
];

it.each([
  ["both", {}, ["done-mine", "llm-mine", "no-translation", "transcript", "room-old", "room-now"]],
  ["presentation", {}, ["done-mine", "room-old", "room-now"]],
  ["live", {}, ["transcript"]],
  // The room microphone keeps its own bridge's rows and forces the audience view.
  ["source", { roomMicrophone: true }, ["room-now"]],
] as const)("rows shown in %s %j", (display, extra, expected) => {
  expect(ids(selectOverlayRows(rows, strip(display), status(extra)))).toEqual(expected);
});

it("in the audience view a user's row shows only its translation, the other side's both, translation first", () => {
  const mine = row("m", { direction: "outgoing" });
  expect(rowDisplayOf(mine, "presentation")).toBe("translation");
  expect(rowTexts(mine, "translation", "presentation", DEFAULT_CAPTION_STRIP)).toEqual({
    source: null,
    translated: "tr m",
    placeholder: false,
    translationFirst: true,
  });
  const theirs = row("t");
  expect(rowTexts(theirs, rowDisplayOf(theirs, "presentation"), "presentation", DEFAULT_CAPTION_STRIP)).toMatchObject({
    source: "src t",
    translated: "tr t",
  });
});

it.each([
  ["a finished row in translation shows no source", row("a"), "translation", { source: null, translated: "tr a" }],
  ["a transcript row in translation shows its source", row("b", { phase: "transcript", translatedText: "" }), "translation",
    { source: "src b", translated: null, placeholder: false }],
  ["a row in flight under both holds a line for its translation", row("c", { phase: "asr", translatedText: "" }), "both",
    { source: "src c", translated: null, placeholder: true }],
  ["nothing to show", row("d", { sourceText: "", translatedText: "" }), "both", null],
] as const)("%s", (_name, r, display, expected) => {
  const texts = rowTexts(r, display, display, DEFAULT_CAPTION_STRIP);
  if (expected === null) expect(texts).toBeNull();
  else expect(texts).toMatchObject(expected);
});

it("renders the last 200 rows, and 200 earlier on request", () => {
  expect(overlayWindowStart(450, 0)).toBe(450 - OVERLAY_WINDOW_ROWS);
  expect(overlayWindowStart(450, 1)).toBe(50);
  expect(overlayWindowStart(450, 2)).toBe(0);
});

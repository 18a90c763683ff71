import { mergeCaption, timingChips, windowStart } from "./rows";
import { row } from "./rows.fixture";


describe("mergeCaption", () => {
  it("appends new rows and replaces an update where the row stands", () => {
    let list = mergeCaption([], new Set(), row("a"));
    list = mergeCaption(list, new Set(), row("b"));
    list = mergeCaption(list, new Set(), row("a", { sourceText: "final a" }));
    expect(list.map((r) => [r.id, r.sourceText])).toEqual([
      ["a", "final a"],
      ["b", "source b"],
    ]);
  });

  it("never brings back a cleared row", () => {
    const list = [row("b")];
    expect(mergeCaption(list, new Set(["a"]), row("a", { phase: "tts" }))).toBe(list);
  });
});

describe("timingChips", () => {
  it.each([
    ["lag wins", { lagMs: 850, totalMs: 3000 }, "tts", [["lag", "850ms"]]],
    ["total alone without recognition", { totalMs: 1234 }, "tts", [["Σ", "1.2s"]]],
    ["nothing measured", {}, "tts", []],
    [
      "steps, the unmeasured pending while in flight",
      { asrMs: 400, llmMs: 1000 },
      "llm",
      [["ASR", "400ms"], ["LLM", "1.0s"], ["TTFB", "…"], ["TTS", "…"]],
    ],
    [
      "steps of a finished row, total last",
      { asrMs: 999, ttsMs: 2500, totalMs: 4000 },
      "tts",
      [["ASR", "999ms"], ["LLM", "—"], ["TTFB", "—"], ["TTS", "2.5s"], ["Σ", "4.0s"]],
    ],
  ] as const)("%s", (_, timings, phase, expected) => {
    const chips = timingChips({ phase, timings });
    expect(chips.map((c) => [c.label, c.value])).toEqual(expected);
  });
});

it("shows the last 40 rows unless a start is frozen", () => {
  expect(windowStart(25, null)).toBe(0);
  expect(windowStart(100, null)).toBe(60);
  expect(windowStart(100, 20)).toBe(20);
});

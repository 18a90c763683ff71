import { row } from "./rows.fixture";
import { recordingFileName, summaryTranscript, transcriptFileName, transcriptSrt, transcriptText } from "./transcript";

const names = { you: "You", them: "Them", translation: "Translation" };
const at = (h: number, m: number, s: number) => new Date(2026, 2, 4, h, m, s).getTime();

describe("transcript text", () => {
  it("lists speaker, source and translation; original mode skips translation-only rows", () => {
    const rows = [
      row("1", { at: at(9, 5, 7), sourceText: " Hello ", translatedText: "你好" }),
      row("2", { at: at(9, 5, 9), direction: "incoming", sourceText: "  ", translatedText: "only translated" }),
      row("3", { at: at(9, 6, 0), direction: "incoming", sourceText: "Bye", translatedText: "" }),
    ];
    expect(transcriptText(rows, "original", names)).toBe("[09:05:07] You\nHello\n\n[09:06:00] Them\nBye");
    expect(transcriptText(rows, "bilingual", names)).toBe(
      "[09:05:07] You\nHello\nTranslation：你好\n\n[09:05:09] Them\nTranslation：only translated\n\n[09:06:00] Them\nBye",
    );
  });
});

describe("transcript SRT", () => {
  const base = at(10, 0, 0);
  it.each([
    [
      "same start: the first ends at the next later start, capped at five seconds",
      [
        row("a", { spokenStartAt: base, sourceText: "one", translatedText: "" }),
        row("b", { spokenStartAt: base, sourceText: "two", translatedText: "" }),
        row("c", { spokenStartAt: base + 3000, sourceText: "three", translatedText: "" }),
      ],
      [
        "1\n00:00:00,000 --> 00:00:03,000\nYou：one",
        "2\n00:00:00,000 --> 00:00:03,000\nYou：two",
        "3\n00:00:03,000 --> 00:00:08,000\nYou：three",
      ],
    ],
    [
      "no spokenStartAt: the arrival time and no known end, even with spokenEndAt",
      [
        row("a", { at: base, spokenEndAt: base + 100, sourceText: "one", translatedText: "" }),
        row("b", { at: base + 9000, sourceText: "two", translatedText: "" }),
      ],
      ["1\n00:00:00,000 --> 00:00:05,000\nYou：one", "2\n00:00:09,000 --> 00:00:14,000\nYou：two"],
    ],
    [
      "a cue lasts at least one second",
      [row("a", { spokenStartAt: base, spokenEndAt: base + 200, sourceText: "hi", translatedText: "" })],
      ["1\n00:00:00,000 --> 00:00:01,000\nYou：hi"],
    ],
    [
      "hours go past 24 and rows sort by start",
      [
        row("late", { spokenStartAt: base + 90_061_001, spokenEndAt: base + 90_062_500, sourceText: "late", translatedText: "" }),
        row("first", { spokenStartAt: base, spokenEndAt: base + 1500, sourceText: "first", translatedText: "" }),
      ],
      ["1\n00:00:00,000 --> 00:00:01,500\nYou：first", "2\n25:01:01,001 --> 25:01:02,500\nYou：late"],
    ],
  ])("%s", (_, rows, cues) => {
    expect(transcriptSrt(rows, "original", names)).toBe(`${cues.join("\n\n")}\n`);
  });

  it("joins both texts in bilingual mode and is empty without rows", () => {
    const rows = [row("a", { spokenStartAt: base, spokenEndAt: base + 2000, direction: "incoming", sourceText: "Hi", translatedText: "嗨" })];
    expect(transcriptSrt(rows, "bilingual", names)).toBe("1\n00:00:00,000 --> 00:00:02,000\nThem：Hi\n嗨\n");
    expect(transcriptSrt([], "bilingual", names)).toBe("");
  });
});

it("names files by local time and speaker", () => {
  const r = row("a", { at: at(7, 8, 9), direction: "incoming" });
  expect(transcriptFileName(at(23, 59, 1), "srt")).toBe("orvenna-transcript-2026-03-04-235901.srt");
  expect(recordingFileName(r, "translated")).toBe("orvenna-them-070809-translated.wav");
  expect(recordingFileName({ ...r, direction: "outgoing" }, "source")).toBe("orvenna-you-070809-source.wav");
});

it("summarises only spoken text, in English speaker names", () => {
  const rows = [row("a", { sourceText: " hi " }), row("b", { sourceText: " ", direction: "incoming" }), row("c", { direction: "incoming", sourceText: "yo" })];
  expect(summaryTranscript(rows)).toBe("You: hi\nThem: yo");
});

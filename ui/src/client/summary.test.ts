import { en } from "../i18n/en";
import { mapErrorText } from "./mapping";
import { markdownToPlainText, parseBilingualSummary, summaryCopyLabel, summaryCopyText } from "./summary";

describe("parseBilingualSummary", () => {
  it("splits at the dash line and turns each version into plain text", () => {
    const summary = parseBilingualSummary("# 会议纪要\n- 决定 **上线**\n  ———  \n## Notes\n* ship it");
    expect(summary).toEqual({ primary: "会议纪要\n• 决定 上线", secondary: "Notes\n• ship it" });
    expect(summaryCopyText(summary, "all")).toBe("会议纪要\n• 决定 上线\n\n———\n\nNotes\n• ship it");
    expect(summaryCopyText(summary, "secondary")).toBe("Notes\n• ship it");
  });

  it.each([
    ["a\n———\nb\n———\nc", "incomplete or ambiguous"],
    ["one sentence ——— with dashes inside", "incomplete or ambiguous"],
    ["a\n———\n   ", "incomplete or ambiguous"],
    ["```\n```\n———\nb", "Empty summary version."],
  ])("refuses %j", (text, why) => {
    let error: unknown;
    try {
      parseBilingualSummary(text);
    } catch (e) {
      error = e;
    }
    expect((error as Error).message).toContain(why);
    expect(mapErrorText((error as Error).message, en)).toBe(en.feedback.summaryInvalid);
  });
});

describe("markdownToPlainText", () => {
  it.each([
    ["\r\n### Title ##\r\n", "Title"],
    ["**bold** and __also__", "bold and also"],
    ["*it* _x_ snake_case_name 2*3*4", "it x snake_case_name 2*3*4"],
    ["use `npm ci`", "use npm ci"],
    ["see [docs](https://x.test/a)", "see docs (https://x.test/a)"],
    ["> quoted\n+ item", "quoted\n• item"],
    ["a\n\n\n\n**\nb", "a\n\nb"],
  ])("%j", (input, output) => {
    expect(markdownToPlainText(input)).toBe(output);
  });
});

it("summaryCopyLabel names the language for the interface locale", () => {
  expect(summaryCopyLabel("zh", "zh-CN", en)).toBe("Copy 中文");
  expect(summaryCopyLabel("en", "en", en)).toBe("Copy English");
  expect(summaryCopyLabel("not a code!", "en", en)).toBe("Copy not a code!");
});

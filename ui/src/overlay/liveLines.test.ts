import {
  EMPTY_LIVE_LINES,
  INITIAL_LIVE_SEQUENCE,
  breakLiveText,
  consumedEnd,
  layoutLiveLines,
  takeLiveText,
  tokenize,
  type LiveLayout,
} from "./liveLines";

// A line holds 10 characters: a measure of characters × 8 px in an 80 px element.
const fits = (text: string) => text.length * 8 <= 80;
const two = { key: "medium|80", lines: 2, fits };

function feed(texts: string[], generation = 1, stretch = 1, memo: LiveLayout | null = null) {
  return texts.map((text) => (memo = layoutLiveLines({ generation, stretch, text }, memo, two)));
}

describe("layoutLiveLines", () => {
  it("rolling forward keeps the closed line and extends the current one until it no longer fits", () => {
    const [a, b, c, d] = feed(["one two three", "one two three fo", "one two three four", "one two three four five six"]);
    expect(a.lines).toMatchObject({ closed: ["one two"], current: "three" });
    expect(b.lines).toMatchObject({ closed: ["one two"], current: "three fo" });
    expect(c.lines).toMatchObject({ closed: ["one two"], current: "three four" });
    // With one closed line allowed, the oldest rolls off.
    expect(d.lines).toMatchObject({ closed: ["three four"], current: "five six", consumed: "one two three four " });
  });

  it("a rewritten start is found again by its anchor, and the closed line stays", () => {
    const [a, b] = feed(["alpha beta gamma delta epsilon", "Alpha beta gamma delta epsilon z"]);
    expect(a.lines).toMatchObject({ closed: ["delta"], current: "epsilon", consumed: "alpha beta gamma delta " });
    // The three-word anchor "beta gamma delta" ends where the old consumed text ended.
    expect(b.lines).toMatchObject({ closed: ["delta"], current: "epsilon z" });
  });

  it.each([
    ["starts with it", "one two ", "one two three", 8],
    ["three-word anchor, nearest end wins", "a b c d ", "x c d a b c d e", 13],
    ["six-character anchor for fewer words", "abcdefgh ", "ZZcdefgh more", 8],
    ["no match: the shorter of the two lengths", "hello world ", "bye", 3],
    ["no match: the consumed length", "hello world ", "something else entirely", 12],
  ])("consumed end: %s", (_name, consumed, text, end) => {
    expect(consumedEnd(consumed, text)).toBe(end);
  });

  it("a text that no longer contains the consumed text continues at its length, keeping the closed line", () => {
    const [first, next] = feed(["aaaa bbbb cccc", "zzzzzzzzzzzz yy"]);
    expect(first.lines).toMatchObject({ closed: ["aaaa bbbb"], consumed: "aaaa bbbb " });
    // Continues at index 10 of the new text: "zz yy".
    expect(next.lines).toMatchObject({ closed: ["aaaa bbbb"], current: "zz yy" });
  });

  it("breaks CJK text per character and keeps a word too long for a line whole", () => {
    expect(tokenize("你好 世界 ok")).toEqual(["你", "好 ", "世", "界 ", "ok"]);
    const cjk = breakLiveText("一二三四五六七八九十甲乙", EMPTY_LIVE_LINES, 1, fits);
    expect(cjk).toMatchObject({ closed: ["一二三四五六七八九十"], current: "甲乙" });
    expect(breakLiveText("abcdefghijklmnop", EMPTY_LIVE_LINES, 1, fits)).toMatchObject({ closed: [], current: "abcdefghijklmnop" });
  });

  it("a blank payload then text opens a new stretch with the earlier lines above as history", () => {
    let seq = INITIAL_LIVE_SEQUENCE;
    const take = (text: string) => {
      const r = takeLiveText(seq, 4, text);
      seq = r.state;
      return r.payload;
    };
    const first = take("good morning")!;
    expect(take("  ")).toBeNull();
    const second = take("hi")!;
    expect([first.stretch, second.stretch]).toEqual([1, 2]);

    const m1 = layoutLiveLines(first, null, two);
    const m2 = layoutLiveLines(second, m1, two);
    expect(m2.history).toEqual(["good", "morning"]);
    expect(m2.lines).toMatchObject({ closed: ["morning"], current: "hi" });
    // The same stretch keeps its history; another bridge drops it.
    expect(layoutLiveLines({ ...second, text: "hi there" }, m2, two).lines.closed).toEqual(["morning"]);
    expect(layoutLiveLines({ ...second, generation: 5 }, m2, two)).toMatchObject({ history: [], lines: { closed: [], current: "hi" } });
  });
});

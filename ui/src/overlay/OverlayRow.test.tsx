import { render } from "@testing-library/react";
import type { CaptionRow } from "../captions/rows";
import { DEFAULT_CAPTION_STRIP } from "../captions/strip";
import { en } from "../i18n/en";
import { OverlayRow } from "./OverlayRow";

// jsdom lays nothing out: a row's natural height here is one line of 20 px per 10 characters.
let width = 400;
beforeEach(() => {
  vi.spyOn(HTMLElement.prototype, "scrollHeight", "get").mockImplementation(function (this: HTMLElement) {
    return Math.ceil((this.textContent ?? "").length / 10) * 20;
  });
  vi.spyOn(HTMLElement.prototype, "clientWidth", "get").mockImplementation(() => width);
});

const row = (extra: Partial<CaptionRow>): CaptionRow => ({
  id: "r",
  direction: "incoming",
  phase: "asr",
  sourceText: "",
  translatedText: "",
  at: 0,
  ...extra,
});

function mount(initial: CaptionRow) {
  const props = { dict: en, display: "both" as const, rowDisplay: "both" as const, strip: DEFAULT_CAPTION_STRIP };
  const view = render(<OverlayRow row={initial} {...props} />);
  const el = () => view.container.querySelector<HTMLElement>(".overlay-row")!;
  return { el, update: (next: CaptionRow, extra: Partial<typeof props> = {}) => view.rerender(<OverlayRow row={next} {...props} {...extra} />) };
}

it("keeps its tallest height while the text is rewritten, until the width or the layout changes", () => {
  const { el, update } = mount(row({ sourceText: "a sentence that is quite long for now" }));
  expect(el().style.minHeight).toBe("80px");
  update(row({ sourceText: "shorter", translatedText: "" }));
  expect(el().style.minHeight).toBe("80px");
  update(row({ sourceText: "shorter", phase: "tts", translatedText: "ok" }));
  expect(el().style.minHeight).toBe("80px");
  width = 300;
  update(row({ sourceText: "shorter", phase: "tts", translatedText: "ok!" }));
  expect(el().style.minHeight).toBe("20px");
  update(row({ sourceText: "shorter", phase: "tts", translatedText: "ok!" }), { strip: { ...DEFAULT_CAPTION_STRIP, size: "large" } });
  expect(el().style.minHeight).toBe("20px");
});

it("a row that arrives finished gets no minimum", () => {
  const { el } = mount(row({ phase: "tts", sourceText: "done", translatedText: "fini" }));
  expect(el().style.minHeight).toBe("");
});

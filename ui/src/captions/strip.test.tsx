import { act, fireEvent, render, renderHook, screen } from "@testing-library/react";
import { en } from "../i18n/en";
import { installPlatform } from "../platform";
import { createMockHost, type MockHost } from "../platform/mock";
import { resetSettingsStore } from "../settings/store";
import { CaptionStripForm } from "./CaptionStripForm";
import {
  DEFAULT_CAPTION_STRIP,
  LEGACY_DISPLAY_KEY,
  STRIP_LOAD_TIMEOUT,
  normalizeCaptionStrip,
  resetCaptionStripPage,
  useCaptionStrip,
} from "./strip";

let host: MockHost;
let live: boolean;
function start(label: string) {
  host = createMockHost();
  live = true;
  host.handle("report_ui_error", () => null);
  host.handle("live_captions_available", () => live);
  installPlatform(host.platform(label));
}
beforeEach(() => {
  resetSettingsStore();
  resetCaptionStripPage();
  localStorage.clear();
  start("overlay");
});
afterEach(() => installPlatform(null));

const settle = () => act(() => host.flush());
const stored = () => host.stores.get("settings.json")?.get("caption-strip");
const reports = (source: string) => host.calls.filter((c) => c.cmd === "report_ui_error" && c.args.source === source);

describe("normalizeCaptionStrip", () => {
  it.each([
    [undefined, DEFAULT_CAPTION_STRIP],
    ["both", DEFAULT_CAPTION_STRIP],
    [{ display: "live", liveLine: false, order: "translation-first", size: "xxxl" },
      { display: "live", liveLine: false, order: "translation-first", size: "xxxl" }],
    [{ display: "huge", liveLine: "yes", order: null, size: "xl" }, { ...DEFAULT_CAPTION_STRIP, size: "xl" }],
    [{ display: "presentation", extra: 1 }, { ...DEFAULT_CAPTION_STRIP, display: "presentation" }],
  ])("%j", (input, expected) => {
    expect(normalizeCaptionStrip(input)).toEqual(expected);
  });
});

describe("useCaptionStrip", () => {
  it("reads a stored live display as source while live captions are unavailable, and leaves the store alone", async () => {
    live = false;
    host.stores.set("settings.json", new Map([["caption-strip", { display: "live", liveLine: true, order: "source-first", size: "large" }]]));
    const { result } = renderHook(() => useCaptionStrip());
    await settle();
    expect(result.current.ready).toBe(true);
    expect(result.current.strip.display).toBe("live");
    expect(result.current.effective).toMatchObject({ display: "source", liveLine: false, size: "large" });
    expect(host.calls.some((c) => c.cmd === "plugin:store.set" || c.cmd === "plugin:store.save")).toBe(false);
  });

  it("takes the older display choice once when nothing is stored, and ignores anything else there", async () => {
    localStorage.setItem(LEGACY_DISPLAY_KEY, "translation");
    const first = renderHook(() => useCaptionStrip());
    await settle();
    expect(first.result.current.strip).toEqual({ ...DEFAULT_CAPTION_STRIP, display: "translation" });

    resetCaptionStripPage();
    localStorage.setItem(LEGACY_DISPLAY_KEY, "presentation");
    const second = renderHook(() => useCaptionStrip());
    await settle();
    expect(second.result.current.strip).toEqual(DEFAULT_CAPTION_STRIP);
  });

  it("ignores its own change when it comes back, applies another window's at once", async () => {
    const { result } = renderHook(() => useCaptionStrip());
    await settle();
    expect(result.current.instance).toBe("overlay:1");
    // Two quick edits: the first one's echo arrives after the second and must not undo it.
    act(() => result.current.update({ display: "translation" }));
    act(() => result.current.update({ display: "source" }));
    await settle();
    expect(result.current.strip.display).toBe("source");
    expect(stored()).toEqual({ ...DEFAULT_CAPTION_STRIP, display: "source" });

    await act(() => host.platform("main").emit("caption-strip-changed", { strip: { size: "xl", display: 7 }, source: "main:1" }));
    await settle();
    expect(result.current.strip).toEqual({ ...DEFAULT_CAPTION_STRIP, size: "xl" });
  });

  it("a load that does not answer in 5 s fails with a report; Retry loads again", async () => {
    vi.useFakeTimers();
    try {
      let answer: (v: boolean) => void = () => {};
      host.handle("live_captions_available", () => new Promise<boolean>((r) => (answer = r)));
      const { result } = renderHook(() => useCaptionStrip());
      await settle();
      await act(async () => void vi.advanceTimersByTime(5000));
      await settle();
      expect(result.current).toMatchObject({ ready: false, error: "load" });
      expect(reports("caption-strip.load")[0].args.message).toContain(STRIP_LOAD_TIMEOUT);
      answer(true);

      host.handle("live_captions_available", () => true);
      act(() => result.current.retry());
      await settle();
      expect(result.current).toMatchObject({ ready: true, error: null, liveAvailable: true });
    } finally {
      vi.useRealTimers();
    }
  });

  it("a failed save keeps the edit, reports, and Save again stores it and tells the other window", async () => {
    const { result } = renderHook(() => useCaptionStrip());
    await settle();
    const heard: unknown[] = [];
    await host.platform("main").listen("caption-strip-changed", (e) => void heard.push(e.payload));
    host.failSaves = "disk full";
    act(() => result.current.update({ size: "large" }));
    await settle();
    expect(result.current).toMatchObject({ error: "save", strip: { size: "large" } });
    expect(reports("caption-strip.save")).toHaveLength(1);
    expect(heard).toEqual([]);

    host.failSaves = null;
    act(() => result.current.retry());
    await settle();
    expect(result.current.error).toBeNull();
    expect(host.saved.get("settings.json")?.["caption-strip"]).toMatchObject({ size: "large" });
    expect(heard).toEqual([{ strip: { ...DEFAULT_CAPTION_STRIP, size: "large" }, source: "overlay:1" }]);
  });
});

describe("CaptionStripForm", () => {
  beforeEach(() => start("main"));

  it("is disabled until loaded, then applies the overlay's change and sends its own", async () => {
    render(<CaptionStripForm dict={en} />);
    const show = screen.getByRole("combobox", { name: en.settings.captionStrip.display }) as HTMLSelectElement;
    expect(show.disabled).toBe(true);
    await settle();
    expect(show.disabled).toBe(false);
    expect((screen.getByRole("checkbox", { name: en.settings.captionStrip.liveLine }) as HTMLInputElement).checked).toBe(true);

    await act(() => host.platform("overlay").emit("caption-strip-changed", { strip: { display: "translation" }, source: "overlay:1" }));
    await settle();
    expect(show.value).toBe("translation");
    // Order only matters with both languages; the live line only under both or source.
    expect((screen.getByRole("combobox", { name: en.settings.captionStrip.order }) as HTMLSelectElement).disabled).toBe(true);
    expect(screen.queryByRole("checkbox")).toBeNull();

    const heard: unknown[] = [];
    await host.platform("overlay").listen("caption-strip-changed", (e) => void heard.push(e.payload));
    fireEvent.change(screen.getByRole("combobox", { name: en.settings.captionStrip.size }), { target: { value: "xxl" } });
    await settle();
    expect(heard).toEqual([{ strip: { ...DEFAULT_CAPTION_STRIP, display: "translation", size: "xxl" }, source: "main:1" }]);
    expect(screen.getByText(en.settings.captionStrip.displayHints.translation)).toBeTruthy();
  });

  it("offers live words only when live captions are available", async () => {
    live = false;
    render(<CaptionStripForm dict={en} />);
    await settle();
    const values = screen.getAllByRole("option").map((o) => (o as HTMLOptionElement).value);
    expect(values).not.toContain("live");
    expect(screen.queryByRole("checkbox")).toBeNull();
  });
});

import { act, fireEvent, render, screen } from "@testing-library/react";
import { en } from "../i18n/en";
import { installPlatform } from "../platform";
import { createMockHost, type MockHost } from "../platform/mock";
import { defaultSettings } from "../settings/record";
import { CaptionsCard } from "./CaptionsCard";
import { row } from "./rows.fixture";

let host: MockHost;
const warnings: string[] = [];
const settle = () => act(() => host.flush());

beforeEach(() => {
  host = createMockHost();
  host.handle("report_ui_error", () => null);
  installPlatform(host.platform("main"));
  warnings.length = 0;
});
afterEach(() => installPlatform(null));

async function mount() {
  const view = render(
    <CaptionsCard
      active
      settings={{ ...defaultSettings(), uiLocale: "en", myLanguage: "en", theirLanguage: "zh" }}
      dict={en}
      onWarning={(t) => warnings.push(t)}
      onCaptionError={() => {}}
    />,
  );
  await settle();
  return view;
}
const shownIds = (c: HTMLElement) => [...c.querySelectorAll("[data-caption-id]")].map((e) => e.getAttribute("data-caption-id"));

describe("CaptionsCard", () => {
  it("keeps an updated row in place, clears for both windows, and never shows a cleared row again", async () => {
    const heard: unknown[] = [];
    await host.platform("overlay").listen("captions-cleared", (e) => void heard.push(e.payload));
    const { container } = await mount();
    host.emit("caption", row("a"));
    host.emit("caption", row("b"));
    host.emit("caption", row("a", { sourceText: "a, final" }));
    await settle();
    expect(shownIds(container)).toEqual(["a", "b"]);
    expect(screen.getByText("a, final")).toBeTruthy();

    fireEvent.click(screen.getByRole("button", { name: "Clear" }));
    await settle();
    expect(heard).toEqual([["a", "b"]]);
    host.emit("caption", row("b", { sourceText: "late update" }));
    host.emit("caption", row("c"));
    await settle();
    expect(shownIds(container)).toEqual(["c"]);
  });

  it("shows the last 40 rows and moves 40 earlier on request", async () => {
    const { container } = await mount();
    for (let i = 0; i < 100; i++) host.emit("caption", row(`r${i}`));
    await settle();
    expect(shownIds(container)).toHaveLength(40);
    fireEvent.click(screen.getByRole("button", { name: "Show earlier captions (60 more)" }));
    await settle();
    expect(shownIds(container)[0]).toBe("r20");
    expect(screen.getByRole("button", { name: "Back to latest" })).toBeTruthy();
  });

  it("downloads a recording under its name and turns a failure into a warning", async () => {
    const at = new Date(2026, 0, 2, 13, 4, 5).getTime();
    host.handle("export_audio", (args) => {
      if (String(args.src).includes("bad")) throw "audio file no longer exists (it may have been cleared)";
      return `/home/u/Downloads/${String(args.suggestedName)}`;
    });
    await mount();
    host.emit("caption", row("a", { at, direction: "incoming", translatedAudioPath: "/run/orvenna/audio/a.wav" }));
    host.emit("caption", row("b", { at, translatedAudioPath: "/run/orvenna/audio/bad.wav" }));
    await settle();
    const downloads = screen.getAllByRole("button", { name: "Download translated audio" });
    fireEvent.click(downloads[0]);
    await settle();
    expect(host.calls.find((c) => c.cmd === "export_audio")?.args).toEqual({
      src: "/run/orvenna/audio/a.wav",
      suggestedName: "orvenna-them-130405-translated.wav",
    });
    expect(screen.getByRole("status").textContent).toBe("Saved to Downloads: orvenna-them-130405-translated.wav");
    fireEvent.click(downloads[1]);
    await settle();
    expect(warnings).toEqual(["audio file no longer exists (it may have been cleared)"]);
  });

  it("collapses and expands the main window through the resize queue", async () => {
    await mount();
    const win = host.windows.get("main")!;
    Object.assign(win, { width: 1080, height: 800 });
    fireEvent.click(screen.getByRole("button", { name: "Collapse captions" }));
    await settle();
    // jsdom lays nothing out: the list has no height, so the window loses only the 10 px gap.
    expect([win.minWidth, win.minHeight, win.height]).toEqual([720, 790, 790]);
    fireEvent.click(screen.getByRole("button", { name: "Expand captions" }));
    await settle();
    expect([win.minWidth, win.minHeight, win.height]).toEqual([720, 520, 800]);
  });

  it("shows the caption window, announcing it, and hides it when shown", async () => {
    const opened: unknown[] = [];
    await host.platform("overlay").listen("caption-overlay-opened", () => void opened.push(1));
    await mount();
    const overlay = host.windows.get("overlay")!;
    fireEvent.click(screen.getByRole("button", { name: "Caption window" }));
    await settle();
    expect([overlay.visible, overlay.focused, opened.length]).toEqual([true, true, 1]);
    fireEvent.click(screen.getByRole("button", { name: "Caption window" }));
    await settle();
    expect(overlay.visible).toBe(false);
  });
});

import { act, fireEvent, render, screen } from "@testing-library/react";
import { resetCaptionStripPage } from "../captions/strip";
import { en } from "../i18n/en";
import { installPlatform } from "../platform";
import { createMockHost, type MockHost } from "../platform/mock";
import { resetSettingsStore } from "../settings/store";
import { CaptionOverlay } from "./CaptionOverlay";

let host: MockHost;
let status: Record<string, unknown>;
beforeEach(() => {
  host = createMockHost();
  status = { phase: "running", message: "Running.", lastError: null, revision: 1, generation: 7 };
  host.handle("report_ui_error", () => null);
  host.handle("bridge_status", () => status);
  host.handle("live_captions_available", () => true);
  host.handle("set_overlay_shareable", () => null);
  host.handle("start_overlay_drag", () => null);
  host.stores.set("settings.json", new Map<string, unknown>([["settings", { uiLocale: "en" }]]));
  resetSettingsStore();
  resetCaptionStripPage();
  installPlatform(host.platform("overlay"));
});
afterEach(() => installPlatform(null));

const settle = () => act(() => host.flush());
const caption = (id: string, extra: Record<string, unknown> = {}) => ({
  id,
  direction: "incoming",
  phase: "tts",
  sourceText: `hello ${id}`,
  translatedText: `bonjour ${id}`,
  at: 0,
  ...extra,
});
const overlayWindow = () => host.windows.get("overlay")!;

async function mount() {
  const view = render(<CaptionOverlay />);
  await settle();
  return view;
}

it("shows captions and the live line in English from the stored language, writing nothing", async () => {
  await mount();
  expect(screen.getByText(en.overlay.waitingForSpeech)).toBeTruthy();
  act(() => {
    host.emit("caption", caption("a"));
    host.emit("caption-live", { generation: 7, text: "words in progress" });
    host.emit("caption-live", { generation: 6, text: "an old bridge" });
  });
  await settle();
  expect(screen.getByText("bonjour a")).toBeTruthy();
  expect(screen.getByTestId("overlay-live").textContent).toBe("words in progress");
  expect(overlayWindow().title).toBe("Orvenna");
  expect(host.calls.some((c) => c.cmd === "plugin:store.set" || c.cmd === "plugin:store.save")).toBe(false);
});

it("Clear this window empties the overlay only; the main window's clear names its rows", async () => {
  await mount();
  act(() => host.emit("caption", caption("a")));
  await settle();
  fireEvent.click(screen.getByRole("button", { name: en.overlay.clear, hidden: true }));
  await settle();
  expect(screen.queryByText("bonjour a")).toBeNull();
  // A cleared row that is updated later does not come back.
  act(() => host.emit("caption", caption("a", { translatedText: "again" })));
  act(() => host.emit("caption", caption("b")));
  await settle();
  expect(screen.queryByText("again")).toBeNull();
  act(() => host.emitTo("overlay", "captions-cleared", ["b"]));
  await settle();
  expect(screen.queryByText("bonjour b")).toBeNull();
});

it("folds to a chip keeping the right edge and unfolds to the size it had", async () => {
  Object.assign(overlayWindow(), { x: 900, y: 30, visible: true });
  await mount();
  fireEvent.click(screen.getByRole("button", { name: en.overlay.fold, hidden: true }));
  await settle();
  await act(() => new Promise((r) => setTimeout(r, 60)));
  await settle();
  expect(screen.getByTestId("overlay-chip").textContent).toBe(en.overlay.chip.mute);
  const w = overlayWindow();
  expect(w.height).toBeGreaterThanOrEqual(52);
  expect(w.x + w.width).toBe(1500);
  expect(w).toMatchObject({ minWidth: 52, minHeight: 52, resizable: false });
  fireEvent.click(screen.getByRole("button", { name: en.overlay.unfold, hidden: true }));
  await settle();
  expect(overlayWindow()).toMatchObject({ width: 600, height: 190, x: 900, minWidth: 360, resizable: true });
});

it("the shareable flag changes only when the switch succeeds", async () => {
  await mount();
  host.handle("set_overlay_shareable", () => {
    throw "no window";
  });
  fireEvent.click(screen.getByRole("button", { name: en.overlay.makeShareable, hidden: true }));
  await settle();
  expect(screen.queryByText(en.overlay.shareable)).toBeNull();
  expect(host.calls.filter((c) => c.cmd === "report_ui_error").map((c) => c.args.source)).toContain("overlay.shareable");

  host.handle("set_overlay_shareable", () => null);
  fireEvent.click(screen.getByRole("button", { name: en.overlay.makeShareable, hidden: true }));
  await settle();
  expect(screen.getByText(en.overlay.shareable)).toBeTruthy();
  expect(screen.queryByRole("button", { name: en.overlay.fold, hidden: true })).toBeNull();
});

it("Ctrl with = or - steps the size; not with Alt or Super", async () => {
  const view = await mount();
  const root = () => view.container.querySelector(".overlay")!;
  fireEvent.keyDown(window, { key: "=", ctrlKey: true });
  await settle();
  expect(root().className).toContain("size-large");
  fireEvent.keyDown(window, { key: "-", ctrlKey: true, altKey: true });
  fireEvent.keyDown(window, { key: "-", ctrlKey: true, metaKey: true });
  fireEvent.keyDown(window, { key: "-" });
  await settle();
  expect(root().className).toContain("size-large");
  fireEvent.keyDown(window, { key: "-", ctrlKey: true });
  await settle();
  expect(root().className).toContain("size-medium");
});

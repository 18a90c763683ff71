import { act, fireEvent, render, screen } from "@testing-library/react";
import { installPlatform } from "../platform";
import { resetSettingsStore } from "../settings/store";
import { createFrameHost, type FrameHost } from "./frameHost";
import { MainApp } from "./MainApp";

let host: FrameHost;
beforeEach(() => {
  host = createFrameHost();
  installPlatform(host.platform("main"));
  resetSettingsStore();
});
afterEach(() => installPlatform(null));

const storedRecord = () => host.saved.get("settings.json")?.settings as Record<string, unknown> | undefined;
const selectedTab = () => screen.getByRole("tab", { selected: true }).textContent;
const banner = () => screen.queryByText(/could not be saved|尚未保存/);

async function start() {
  const view = render(<MainApp />);
  await act(() => host.flush());
  return view;
}

// The language select sits in Settings → General; a first start opens the guide instead.
function languageSelect(): HTMLElement {
  if (!document.getElementById("ui-language")) fireEvent.click(screen.getByRole("button", { name: /^(General|通用)$/ }));
  return document.getElementById("ui-language")!;
}

async function chooseLanguage(value: "en" | "zh-CN") {
  fireEvent.change(languageSelect(), { target: { value } });
  await act(() => host.flush());
}

describe("MainApp", () => {
  it.each([
    ["absent: the guide opens in Settings", undefined, "设置", "setup#1"],
    ["deferred: the Meeting tab", "deferred", "会议", undefined],
    ["completed: the Meeting tab", "completed", "会议", undefined],
  ])("guide flag %s", async (_case, flag, tab, request) => {
    if (flag) host.stores.set("settings.json", new Map([["setup-guide-v1", flag]]));
    const { container } = await start();
    expect(selectedTab()).toBe(tab);
    expect((container.querySelector('[data-page="settings"]') as HTMLElement).dataset.section).toBe(request);
    expect(document.getElementById("tab-page-settings")?.hidden).toBe(tab !== "设置");
    expect(document.getElementById("tab-page-live")?.hidden).toBe(tab === "设置");
  });

  it("shows the load card on a failed load, saves nothing, and loads again on Retry", async () => {
    host.failSaves = "No space left on device";
    const { container } = await start();
    expect(screen.getByRole("alert").textContent).toContain("未能读取已保存的设置");
    expect(host.saved.size).toBe(0);
    expect(host.logs).toEqual([]);

    host.failSaves = null;
    fireEvent.click(screen.getByRole("button", { name: "重试" }));
    await act(() => host.flush());
    expect(container.querySelector('[data-root="main"]')?.getAttribute("data-state")).toBe("loaded");
    expect(host.logs).toEqual([{ label: "main", level: "info", message: "main UI ready" }]);
  });

  it("titles the window by the interface language once loaded", async () => {
    host.stores.set("settings.json", new Map([["setup-guide-v1", "completed"]]));
    await start();
    expect(host.windows.get("main")?.title).toBe("欧维纳同传");
    fireEvent.click(screen.getByRole("tab", { name: "设置" }));
    await chooseLanguage("en");
    expect(host.windows.get("main")?.title).toBe("Orvenna");
    expect(screen.getByRole("tab", { selected: true }).textContent).toBe("Settings");
    expect(storedRecord()?.uiLocale).toBe("en");
  });

  it("shows the outcome of the newest save only, and Save again clears a failure", async () => {
    await start();
    let refusals = 5; // the five keyring writes of one save
    host.handle("secret_set", () => {
      if (refusals-- > 0) throw "Secret Service is not available";
      return null;
    });
    fireEvent.change(languageSelect(), { target: { value: "en" } });
    fireEvent.change(languageSelect(), { target: { value: "zh-CN" } });
    await act(() => host.flush());
    expect(banner()).toBeNull();
    expect(storedRecord()?.uiLocale).toBe("zh-CN");

    refusals = 5;
    await chooseLanguage("en");
    expect(banner()?.textContent).toBe("Your changes could not be saved. Keep Orvenna open and try saving again.");
    fireEvent.click(screen.getByRole("button", { name: "Save again" }));
    await act(() => host.flush());
    expect(banner()).toBeNull();
  });

  it("with the keyring down, loads with empty keys and saves the record behind the banner", async () => {
    host.keyringDown = true;
    host.secrets.set("openaiApiKey", "sk-kept");
    await start();
    expect(screen.queryByRole("tablist")).not.toBeNull();
    await chooseLanguage("en");
    expect(banner()).not.toBeNull();
    expect(storedRecord()).toMatchObject({ uiLocale: "en", openaiApiKey: "" });
    expect(host.secrets.get("openaiApiKey")).toBe("sk-kept");
  });
});

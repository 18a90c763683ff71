import { act, fireEvent, render, screen } from "@testing-library/react";
import { en } from "../i18n/en";
import { installPlatform } from "../platform";
import { createMockHost, type MockHost } from "../platform/mock";
import { defaultSettings } from "../settings/record";
import { MeetingSummaryDialog } from "./MeetingSummaryDialog";
import { row } from "./rows.fixture";
import { TranscriptExport } from "./TranscriptExport";

let host: MockHost;
const settle = () => act(() => host.flush());
const settings = { ...defaultSettings(), uiLocale: "en" as const, myLanguage: "en", theirLanguage: "zh" };

beforeEach(() => {
  host = createMockHost();
  host.handle("report_ui_error", () => null);
  installPlatform(host.platform("main"));
  localStorage.clear();
});
afterEach(() => installPlatform(null));

describe("MeetingSummaryDialog", () => {
  it("summarises the spoken text in English names and shows both versions as text", async () => {
    host.handle("service_summarize_meeting", () => "## Summary\n- **<b>decided</b>**\n———\n## 总结\n- 已决定");
    render(<MeetingSummaryDialog rows={[row("a", { sourceText: "Ship it" }), row("b", { direction: "incoming", sourceText: " " })]} settings={settings} dict={en} onClose={() => {}} />);
    expect(screen.getByText("Summarising the meeting…")).toBeTruthy();
    await settle();
    expect(host.calls.find((c) => c.cmd === "service_summarize_meeting")?.args).toEqual({
      transcript: "You: Ship it",
      primaryLanguage: "English",
      secondaryLanguage: "Chinese",
    });
    const text = document.querySelector(".summary-text")!;
    expect(text.textContent).toBe("Summary\n• <b>decided</b>\n\n———\n\n总结\n• 已决定");
    expect(text.querySelector("b")).toBeNull(); // markup from the service stays text
    expect(screen.getByRole("button", { name: "Copy English" })).toBeTruthy();
    expect(screen.getByRole("button", { name: "Copy Chinese" })).toBeTruthy();
  });

  it("shows a failure through the error texts", async () => {
    host.handle("service_summarize_meeting", () => Promise.reject("summary_invalid: no separator"));
    render(<MeetingSummaryDialog rows={[row("a")]} settings={settings} dict={en} onClose={() => {}} />);
    await settle();
    expect(screen.getByRole("alert").textContent).not.toBe("");
  });
});

describe("TranscriptExport", () => {
  it("saves the text under the last row's time and remembers the content choice", async () => {
    const at = new Date(2026, 4, 6, 7, 8, 9).getTime();
    host.handle("export_text", (args) => `/home/u/Downloads/${String(args.suggestedName)}`);
    const rows = [row("a", { at: at - 1000, sourceText: "", translatedText: "only translated" }), row("b", { at, sourceText: "Hi", translatedText: "嗨" })];
    render(<TranscriptExport rows={rows} dict={en} />);
    fireEvent.click(screen.getByRole("button", { name: "Export" }));
    fireEvent.click(screen.getByRole("button", { name: "Download TXT" }));
    await settle();
    const at2 = new Date(at);
    expect(host.calls.find((c) => c.cmd === "export_text")?.args).toEqual({
      content: `[07:08:09] You\nHi`,
      suggestedName: `orvenna-transcript-${at2.getFullYear()}-05-06-070809.txt`,
    });
    expect(screen.getByRole("status").textContent).toBe("Saved to Downloads: orvenna-transcript-2026-05-06-070809.txt");
    fireEvent.click(screen.getByRole("radio", { name: "Original + translation" }));
    expect(localStorage.getItem("bridge.transcript-content")).toBe("bilingual");
    expect(screen.getByRole("status").textContent).toBe("");
  });
});

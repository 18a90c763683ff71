import { installPlatform } from "../platform";
import { createMockHost } from "../platform/mock";
import { installGlobalErrorReports, reportUiError, uiErrorText } from "./errors";

afterEach(() => installPlatform(null));

describe("UI error reports", () => {
  it("words errors, strings and anything else", () => {
    const error = new TypeError("bad");
    error.stack = "at x";
    expect(uiErrorText(error)).toBe("TypeError: bad\nat x");
    const bare = new Error("no stack");
    bare.stack = undefined;
    expect(uiErrorText(bare)).toBe("Error: no stack\n");
    expect(uiErrorText("plain")).toBe("plain");
    expect(uiErrorText({ code: 1 })).toBe("Non-string error");
  });

  it("sends the report, and swallows a failed delivery after a console line", async () => {
    const host = createMockHost();
    const reports: unknown[] = [];
    host.handle("report_ui_error", (args) => void reports.push(args));
    installPlatform(host.platform("overlay"));
    reportUiError("overlay.fold", "it broke");
    await host.flush();
    expect(reports).toEqual([{ source: "overlay.fold", message: "it broke" }]);

    const console = vi.spyOn(globalThis.console, "error").mockImplementation(() => {});
    host.disconnect("overlay");
    expect(() => reportUiError("overlay.fold", "again")).not.toThrow();
    await host.flush();
    expect(console).toHaveBeenCalledWith("Orvenna diagnostic delivery failed (overlay.fold)");
  });

  it("reports the window's uncaught errors and unhandled rejections", async () => {
    const host = createMockHost();
    const reports: { source: string; message: string }[] = [];
    host.handle("report_ui_error", (args) => void reports.push(args as never));
    installPlatform(host.platform("main"));
    const target = new EventTarget() as unknown as Window;
    installGlobalErrorReports(target);
    target.dispatchEvent(Object.assign(new Event("error"), { error: undefined, message: "Script error." }));
    target.dispatchEvent(Object.assign(new Event("unhandledrejection"), { reason: "nope" }));
    await host.flush();
    expect(reports).toEqual([
      { source: "window.error", message: "Script error." },
      { source: "window.unhandledrejection", message: "nope" },
    ]);
  });
});

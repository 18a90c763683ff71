import { act, render } from "@testing-library/react";
import { useState } from "react";
import { installPlatform } from "../platform";
import { defaultSettings, type Settings } from "../settings/record";
import { useMeetingApplications, type MeetingApplications } from "./applications";
import { createFrameHost, type FrameHost } from "./frameHost";

let host: FrameHost;
beforeEach(() => {
  vi.useFakeTimers();
  host = createFrameHost();
  installPlatform(host.platform("main"));
});
afterEach(() => {
  installPlatform(null);
  vi.useRealTimers();
});

const running = (...ids: string[]) => ids.map((bundleId) => ({ bundleId, name: bundleId, icon: null }));

function mount(initial: Partial<Settings> = {}) {
  const saved: Settings[] = [];
  const view: { hook?: MeetingApplications; set?: (s: Settings) => void } = {};
  function Probe() {
    const [settings, setSettings] = useState<Settings>({ ...defaultSettings(), ...initial });
    view.set = setSettings;
    view.hook = useMeetingApplications(
      settings,
      (record) => {
        saved.push(record);
        setSettings(record);
      },
      true,
    );
    return null;
  }
  render(<Probe />);
  return { saved, view };
}

describe("useMeetingApplications", () => {
  it("picks the running meeting application on a refresh while idle", async () => {
    host.handle("list_audio_applications", () => running("org.mozilla.firefox", "us.zoom.xos"));
    const { saved, view } = mount();
    await act(() => host.flush());
    expect(saved.map((s) => s.incomingApp)).toEqual(["us.zoom.xos"]);
    expect(view.hook).toMatchObject({ loaded: true, error: null, applications: running("org.mozilla.firefox", "us.zoom.xos") });
  });

  it("leaves the choice alone while a selection lock is held, and makes it once released", async () => {
    let list = running();
    host.handle("list_audio_applications", () => list);
    const { saved, view } = mount();
    await act(() => host.flush());
    const release = view.hook!.lockSelection();
    list = running("com.tencent.meeting");
    await act(() => vi.advanceTimersByTimeAsync(5000));
    await act(() => host.flush());
    expect(view.hook!.applications).toEqual(list);
    expect(saved).toEqual([]);
    release();
    release(); // a second release must not free someone else's lock
    const again = view.hook!.lockSelection();
    await act(() => vi.advanceTimersByTimeAsync(5000));
    expect(saved).toEqual([]);
    again();
    await act(() => vi.advanceTimersByTimeAsync(5000));
    expect(saved.map((s) => s.incomingApp)).toEqual(["com.tencent.meeting"]);
  });

  it("makes no choice when the settings changed during the refresh", async () => {
    let answer: (list: unknown) => void = () => undefined;
    host.handle("list_audio_applications", () => new Promise((resolve) => (answer = resolve)));
    const { saved, view } = mount();
    await act(() => host.flush());
    act(() => view.set!({ ...defaultSettings(), uiLocale: "en" }));
    answer(running("com.tencent.meeting"));
    await act(() => host.flush());
    expect(view.hook!.loaded).toBe(true);
    expect(saved).toEqual([]);
  });

  it("keeps the last list and shows the error when a read times out", async () => {
    let hang = false;
    host.handle("list_audio_applications", () => (hang ? new Promise(() => undefined) : running("us.zoom.xos")));
    const { view } = mount({ incomingApp: "us.zoom.xos" });
    await act(() => host.flush());
    hang = true;
    await act(() => vi.advanceTimersByTimeAsync(5000)); // the next poll starts
    await act(() => vi.advanceTimersByTimeAsync(5000)); // and runs out of time
    expect(view.hook).toMatchObject({ error: "audio application refresh timed out", applications: running("us.zoom.xos") });
    const reports = host.calls.filter((c) => c.cmd === "report_ui_error").map((c) => c.args.source);
    expect(reports).toEqual(["meeting-applications.refresh"]);
  });
});

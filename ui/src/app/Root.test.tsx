import { act, render, screen } from "@testing-library/react";
import { installPlatform } from "../platform";
import { resetSettingsStore } from "../settings/store";
import { createFrameHost } from "./frameHost";
import { Root } from "./Root";

beforeEach(() => resetSettingsStore());
afterEach(() => installPlatform(null));

describe("app frame", () => {
  it.each([
    ["main", "main"],
    ["overlay", "overlay"],
    ["anything-else", "main"],
  ])("window %s boots into the %s root", async (label, root) => {
    const host = createFrameHost(["main", "overlay", "anything-else"]);
    installPlatform(host.platform(label));
    const { container } = render(<Root label={label} />);
    await act(() => host.flush());
    expect(container.querySelector(`[data-root="${root}"]`)).not.toBeNull();
  });

  it("the overlay window shows the caption overlay with the core's status, and says when it cannot read it", async () => {
    const host = createFrameHost();
    let fail = false;
    host.handle("bridge_status", () => {
      if (fail) throw "Connection status read timed out.";
      return { phase: "idle", message: "Idle.", lastError: null, revision: 0, generation: 0 };
    });
    host.handle("live_captions_available", () => true);
    installPlatform(host.platform("overlay"));
    const first = render(<Root label="overlay" />);
    await act(() => host.flush());
    const overlay = () => screen.getByTestId("caption-overlay");
    expect(overlay().dataset.phase).toBe("idle");
    await act(async () => {
      host.emit("bridge-status-changed", { phase: "waiting", message: "", lastError: null, revision: 1, generation: 1 });
      await host.flush();
    });
    expect(overlay().dataset.phase).toBe("waiting");
    first.unmount();

    fail = true;
    render(<Root label="overlay" />);
    await act(() => host.flush());
    expect(overlay().dataset.phase).toBeUndefined();
    expect(overlay().textContent).toContain("无法读取连接状态");
  });
});

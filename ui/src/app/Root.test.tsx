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

  it("the overlay's probe shows the core's status, its error text, and the last status event", async () => {
    const host = createFrameHost();
    let fail = false;
    host.handle("bridge_status", () => {
      if (fail) throw "Connection status read timed out.";
      return { phase: "idle", revision: 0 };
    });
    installPlatform(host.platform("overlay"));
    render(<Root label="overlay" />);
    await act(() => host.flush());
    expect(screen.getByTestId("core-status").textContent).toBe('{"phase":"idle","revision":0}');
    await act(async () => {
      host.emit("bridge-status-changed", { phase: "waiting", revision: 1 });
      await host.flush();
    });
    expect(screen.getByTestId("core-event").textContent).toBe('{"phase":"waiting","revision":1}');

    fail = true;
    render(<Root label="overlay" />);
    await act(() => host.flush());
    expect(screen.getAllByTestId("core-status")[1].textContent).toBe("Connection status read timed out.");
  });
});

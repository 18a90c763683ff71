import { act, renderHook } from "@testing-library/react";
import type { ConnectionStatus } from "../app/commands";
import { installPlatform } from "../platform";
import { createMockHost, type MockHost } from "../platform/mock";
import { useConnectionStatus } from "./status";

const snap = (revision: number, extra: Partial<ConnectionStatus> = {}): ConnectionStatus => ({
  phase: "running",
  message: "Orvenna running.",
  lastError: null,
  revision,
  generation: 1,
  ...extra,
});

let host: MockHost;
beforeEach(() => {
  vi.useFakeTimers();
  host = createMockHost();
  host.handle("report_ui_error", () => null);
});
afterEach(() => {
  installPlatform(null);
  vi.useRealTimers();
});

const reports = () => host.calls.filter((c) => c.cmd === "report_ui_error").map((c) => c.args.source);

describe("useConnectionStatus", () => {
  it("starts unconfirmed, then keeps snapshots in revision order", async () => {
    host.handle("bridge_status", () => snap(8));
    installPlatform(host.platform("main"));
    const changes: number[] = [];
    const { result } = renderHook(() => useConnectionStatus((next) => changes.push(next.revision)));
    expect(result.current.status).toMatchObject({ phase: "idle", message: "Idle.", revision: -1 });
    await act(() => host.flush());
    expect(result.current.status.revision).toBe(8);

    // The event of revision 7 was overtaken by the read: dropped, and onChange not called.
    await act(async () => {
      host.emit("bridge-status-changed", snap(7, { phase: "stopping" }));
      await host.flush();
    });
    expect(result.current.status).toMatchObject({ revision: 8, phase: "running" });
    expect(changes).toEqual([8]);
  });

  it("drops invalid snapshots with an error that a valid repeat clears", async () => {
    host.handle("bridge_status", () => snap(2));
    installPlatform(host.platform("main"));
    const { result } = renderHook(() => useConnectionStatus());
    await act(() => host.flush());
    for (const bad of [
      { ...snap(3), phase: "paused" },
      snap(-1),
      { ...snap(3), generation: 1.5 },
      { ...snap(3), lastError: 4 },
      null,
    ]) {
      act(() => result.current.observe(bad));
      expect(result.current.error).toBe("Error: Invalid connection status snapshot");
      expect(result.current.status.revision).toBe(2);
    }
    act(() => result.current.observe(snap(2)));
    expect(result.current.error).toBeNull();
    await act(() => host.flush());
    expect(reports()).toContain("connection.snapshot");
  });

  it("does not read when subscribing times out, and retry starts over", async () => {
    let reads = 0;
    host.handle("bridge_status", () => (reads++, snap(1)));
    const page = host.platform("main");
    let hang = true;
    installPlatform({
      ...page,
      listen: (event, handler) => (hang ? new Promise(() => {}) : page.listen(event, handler)),
    });
    const { result } = renderHook(() => useConnectionStatus());
    await act(() => vi.advanceTimersByTimeAsync(5000));
    expect(result.current.error).toBe("Error: Connection status subscription timed out.");
    expect(reads).toBe(0);

    hang = false;
    act(() => result.current.retry());
    await act(() => host.flush());
    expect(reads).toBe(1);
    expect(result.current.status.revision).toBe(1);
    expect(result.current.error).toBeNull();
  });

  it("shows a read that times out, and never retries by itself", async () => {
    let reads = 0;
    host.handle("bridge_status", () => (reads++, new Promise(() => {})));
    installPlatform(host.platform("main"));
    const { result } = renderHook(() => useConnectionStatus());
    await act(() => vi.advanceTimersByTimeAsync(5000));
    expect(result.current.error).toBe("Error: Connection status read timed out.");
    await act(() => vi.advanceTimersByTimeAsync(60_000));
    expect(reads).toBe(1);
    expect(reports()).toContain("connection.observe");
  });
});

import { act, renderHook } from "@testing-library/react";
import { installPlatform } from "../platform";
import { createMockHost, type MockHost } from "../platform/mock";
import { randomId, useMeetingActionPublisher, type ActionFields, type ActionSnapshot } from "./actionRelay";

const fields = (extra: Partial<ActionFields> = {}): ActionFields => ({
  label: "Start translation",
  disabled: false,
  busy: false,
  stop: false,
  statusRevision: 3,
  phase: "idle",
  generation: 2,
  mic: { mode: "mute", disabled: false, pending: false },
  ...extra,
});

interface Answer {
  snapshot: ActionSnapshot;
  requestId?: string;
  error?: string;
}

let host: MockHost;
let heard: Answer[];
beforeEach(async () => {
  host = createMockHost();
  installPlatform(host.platform("main"));
  heard = [];
  await host.platform("overlay").listen<Answer>("meeting-action-state", (e) => void heard.push(e.payload));
});
afterEach(() => installPlatform(null));

function mount(initial = fields()) {
  const actions = { connection: vi.fn(async () => {}), mic: vi.fn(async () => {}) };
  const view = renderHook((f: ActionFields) => useMeetingActionPublisher(f, actions), { initialProps: initial });
  return { ...view, actions };
}
const request = (snap: ActionSnapshot, extra: Record<string, unknown>) =>
  host.platform("overlay").emitTo("main", "meeting-action-request", {
    id: randomId(),
    owner: snap.owner,
    revision: snap.revision,
    phase: snap.phase,
    generation: snap.generation,
    stop: snap.stop,
    kind: "connection",
    ...extra,
  });
const settle = () => act(() => host.flush());

describe("useMeetingActionPublisher", () => {
  it("publishes each change with a growing revision and answers a read", async () => {
    const { rerender } = mount();
    await settle();
    expect(heard.map((a) => a.snapshot.revision)).toEqual([0, 0]); // the change, then the ready answer
    expect(heard[0].snapshot.owner).toMatch(/^[0-9a-f]{1,8}(-[0-9a-f]{1,8}){3}$/);
    rerender(fields({ label: "Stop", stop: true }));
    rerender(fields({ label: "Stop", stop: true }));
    await settle();
    expect(heard.map((a) => a.snapshot.revision)).toEqual([0, 0, 1]);
    await host.platform("overlay").emitTo("main", "meeting-action-read");
    await settle();
    expect(heard.at(-1)).toEqual({ snapshot: heard[2].snapshot });
  });

  it("answers stale requests with their id and does nothing", async () => {
    const { actions } = mount();
    await settle();
    const snap = heard[0].snapshot;
    const stale = [
      { owner: "other" },
      { generation: 1 },
      { phase: "running" },
      { stop: true },
      { kind: "mic", mode: "translate", revision: 5 },
      { kind: "mic", mode: "loud" },
    ];
    for (const extra of stale) await request(snap, extra);
    await settle();
    const answers = heard.filter((a) => a.requestId);
    expect(answers).toHaveLength(stale.length);
    expect(answers.every((a) => a.error === undefined)).toBe(true);
    expect(actions.connection).not.toHaveBeenCalled();
    expect(actions.mic).not.toHaveBeenCalled();
  });

  it("carries out a current request once; the second against the same revision is only answered", async () => {
    const { actions, rerender } = mount();
    actions.mic.mockImplementation(async () => {
      rerender(fields({ mic: { mode: "translate", disabled: false, pending: false } }));
    });
    await settle();
    const snap = heard[0].snapshot;
    await request(snap, { kind: "mic", mode: "translate", id: "r1" });
    await settle();
    await request(snap, { kind: "mic", mode: "original", id: "r2" });
    await settle();
    expect(actions.mic.mock.calls).toEqual([["translate"]]);
    expect(heard.filter((a) => a.requestId).map((a) => a.requestId)).toEqual(["r1", "r2"]);

    actions.connection.mockRejectedValueOnce("Orvenna is busy");
    await request(heard.at(-1)!.snapshot, { id: "r3" });
    await settle();
    expect(actions.connection).toHaveBeenCalledWith(3);
    expect(heard.at(-1)).toMatchObject({ requestId: "r3", error: "Orvenna is busy" });
  });

  it("sends nothing once the page is gone", async () => {
    const { unmount } = mount();
    await settle();
    const count = heard.length;
    unmount();
    await request(heard[0].snapshot, {});
    await settle();
    expect(heard).toHaveLength(count);
  });
});

import { act, renderHook } from "@testing-library/react";
import { installPlatform } from "../platform";
import { createMockHost, type MockHost } from "../platform/mock";
import { useMeetingActionPublisher, type ActionFields, type ActionSnapshot, type RelayRequest } from "../meeting/actionRelay";
import { createRelayClient, relayView, type RelayState } from "./relay";

let host: MockHost;
beforeEach(() => {
  host = createMockHost();
  host.handle("report_ui_error", () => null);
  installPlatform(host.platform("overlay"));
});
afterEach(() => {
  installPlatform(null);
  vi.useRealTimers();
});

const snapshot = (extra: Partial<ActionSnapshot> = {}): ActionSnapshot => ({
  label: "Start translation",
  disabled: false,
  busy: false,
  stop: false,
  statusRevision: 1,
  phase: "idle",
  generation: 2,
  mic: { mode: "mute", disabled: false, pending: false },
  owner: "main-1",
  revision: 4,
  ...extra,
});
const idle = { phase: "idle", generation: 2 } as const;

function client() {
  const states: RelayState[] = [];
  const c = createRelayClient(host.platform("overlay"), (s) => states.push(s));
  return { c, states };
}
const fromMain = (payload: unknown) => host.platform("main").emitTo("overlay", "meeting-action-state", payload);
function requests() {
  const seen: RelayRequest[] = [];
  void host.platform("main").listen<RelayRequest>("meeting-action-request", (e) => void seen.push(e.payload));
  return seen;
}

it("the main publisher and this client on one bus: a click in the overlay acts in main and is answered", async () => {
  installPlatform(host.platform("main"));
  const fields: ActionFields = { ...snapshot(), label: "Start translation" };
  const actions = { connection: vi.fn(async () => {}), mic: vi.fn(async () => Promise.reject(new Error("Stop translation first."))) };
  renderHook(() => useMeetingActionPublisher(fields, actions));
  const { c } = client();
  await act(() => host.flush());
  expect(c.state.snapshot).toMatchObject({ label: "Start translation", revision: 0 });
  expect(relayView(c.state, idle)).toMatchObject({ matches: true, connectionDisabled: false });

  c.invoke(idle);
  expect(relayView(c.state, idle).connectionDisabled).toBe(true); // one connection request at a time
  await act(() => host.flush());
  expect(actions.connection).toHaveBeenCalledWith(1);
  expect(c.state.pending).toBeNull();

  c.invoke(idle, "mic", "translate");
  await act(() => host.flush());
  expect(actions.mic).toHaveBeenCalledWith("translate");
  expect(relayView(c.state, idle).actionError).toBe("Stop translation first.");
  // The error belongs to the idle bridge it happened on.
  expect(relayView(c.state, { phase: "running", generation: 3 }).actionError).toBeNull();
  c.dispose();
});

it("no state within 5 s sets the relay error; the button then only subscribes and reads again", async () => {
  vi.useFakeTimers();
  const reads: unknown[] = [];
  await host.platform("main").listen("meeting-action-read", (e) => void reads.push(e.payload));
  const { c } = client();
  await host.flush();
  expect(reads).toHaveLength(1);
  vi.advanceTimersByTime(5000);
  expect(c.state.relayError).toBe(true);
  expect(relayView(c.state, idle).connectionDisabled).toBe(false);

  const sent = requests();
  c.invoke(idle);
  await host.flush();
  expect(sent).toEqual([]);
  expect(reads).toHaveLength(2);
  expect(c.state.retries).toBe(1);
  await fromMain({ snapshot: snapshot() });
  await host.flush();
  expect(c.state.relayError).toBe(false);
  c.dispose();
});

it("a request unanswered for 5 s is dropped and sets the relay error", async () => {
  vi.useFakeTimers();
  const { c } = client();
  await host.flush();
  await fromMain({ snapshot: snapshot() });
  await host.flush();
  const sent = requests();
  c.invoke(idle, "mic", "original");
  c.invoke(idle); // refused while the microphone request is pending
  await host.flush();
  expect(sent.map((r) => [r.kind, r.mode, r.revision])).toEqual([["mic", "original", 4]]);
  vi.advanceTimersByTime(5000);
  expect(c.state).toMatchObject({ pending: null, relayError: true });
  c.dispose();
});

it("a pending request ends with a snapshot of a higher revision; an older snapshot of the same owner is not taken", async () => {
  const { c } = client();
  await host.flush();
  await fromMain({ snapshot: snapshot() });
  await fromMain({ snapshot: { ...snapshot(), mic: undefined, revision: 9 } }); // no mic: ignored
  await host.flush();
  c.invoke(idle);
  expect(c.state.pending?.revision).toBe(4);
  await fromMain({ snapshot: snapshot({ revision: 3, label: "old" }) });
  await host.flush();
  expect(c.state.pending).not.toBeNull();
  expect(c.state.snapshot?.label).toBe("Start translation");
  await fromMain({ snapshot: snapshot({ revision: 5, label: "Stop", phase: "starting" }) });
  await host.flush();
  expect(c.state.pending).toBeNull();
  expect(relayView(c.state, idle).matches).toBe(false);
  c.dispose();
});

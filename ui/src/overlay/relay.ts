// The overlay side of the meeting-action relay. The overlay never starts or stops anything itself:
// it shows the main window's button and microphone snapshots and asks the main window to click
// for it. One request at a time, and a silent main window turns into a visible error rather than
// a button that seems to do nothing.
import { useEffect, useMemo, useRef, useState } from "react";
import type { ConnectionStatus, MicMode } from "../app/commands";
import { createSubscriptionSet, type SubscriptionSet } from "../client/async";
import { reportUiError } from "../client/errors";
import { randomId, type ActionSnapshot, type RelayRequest } from "../meeting/actionRelay";
import { platform, type Platform } from "../platform";

export const RELAY_TIMEOUT_MS = 5000;

export interface ActionError {
  generation: number;
  phase: string;
  message: string;
}

export interface RelayState {
  snapshot: ActionSnapshot | null;
  pending: RelayRequest | null;
  lastRequestId: string | null;
  actionError: ActionError | null;
  relayError: boolean;
  retries: number;
}

export const INITIAL_RELAY: RelayState = {
  snapshot: null,
  pending: null,
  lastRequestId: null,
  actionError: null,
  relayError: false,
  retries: 0,
};

interface StateMessage {
  snapshot?: Partial<ActionSnapshot> | null;
  requestId?: string;
  error?: string;
}

export interface RelayView {
  matches: boolean;
  connectionDisabled: boolean;
  connectionBusy: boolean;
  micDisabled: boolean;
  micPending: boolean;
  micMode: MicMode;
  /** The action error, only while it belongs to what the status shows. */
  actionError: string | null;
}

export function relayView(state: RelayState, status: Pick<ConnectionStatus, "generation" | "phase">): RelayView {
  const snap = state.snapshot;
  const matches = snap !== null && snap.generation === status.generation && snap.phase === status.phase;
  const connectionPending = state.pending?.kind === "connection";
  const micRequest = state.pending?.kind === "mic";
  const err = state.actionError;
  return {
    matches,
    connectionDisabled: !state.relayError && (!matches || snap.disabled || connectionPending),
    connectionBusy: connectionPending || (snap?.busy ?? false),
    micDisabled: !matches || snap.mic.disabled || state.relayError,
    micPending: (snap?.mic.pending ?? false) || micRequest,
    micMode: snap?.mic.mode ?? "mute",
    actionError: err && err.generation === status.generation && err.phase === status.phase ? err.message : null,
  };
}

type Bus = Pick<Platform, "listen" | "emitTo">;

export interface RelayClient {
  readonly state: RelayState;
  invoke(status: Pick<ConnectionStatus, "generation" | "phase">, kind?: "connection" | "mic", mode?: MicMode): void;
  dispose(): void;
}

/** The relay without React: `bus` is the overlay window's platform. */
export function createRelayClient(bus: Bus, onChange: (state: RelayState) => void): RelayClient {
  let state = INITIAL_RELAY;
  let set: SubscriptionSet | null = null;
  let readTimer: ReturnType<typeof setTimeout> | null = null;
  let pendingTimer: ReturnType<typeof setTimeout> | null = null;
  let disposed = false;

  const update = (next: Partial<RelayState>) => {
    if (disposed) return;
    state = { ...state, ...next };
    onChange(state);
  };
  const clear = (timer: ReturnType<typeof setTimeout> | null) => {
    if (timer !== null) clearTimeout(timer);
    return null;
  };
  const endPending = () => {
    pendingTimer = clear(pendingTimer);
    return null;
  };

  function receive(message: StateMessage | null) {
    const snap = message?.snapshot;
    if (!snap || typeof snap !== "object" || !snap.mic) return;
    const snapshot = snap as ActionSnapshot;
    readTimer = clear(readTimer);
    const next: Partial<RelayState> = { relayError: false };
    if (message.requestId !== undefined && message.requestId === state.lastRequestId && typeof message.error === "string")
      next.actionError = { generation: snapshot.generation, phase: snapshot.phase, message: message.error };
    const current = state.snapshot;
    if (!(current && current.owner === snapshot.owner && current.revision > snapshot.revision)) next.snapshot = snapshot;
    const p = state.pending;
    if (p && (message.requestId === p.id || snapshot.owner !== p.owner || snapshot.revision > p.revision))
      next.pending = endPending();
    update(next);
  }

  function subscribe() {
    set?.dispose();
    const mine = createSubscriptionSet(bus.listen.bind(bus));
    set = mine;
    readTimer = clear(readTimer);
    readTimer = setTimeout(() => {
      readTimer = null;
      update({ relayError: true });
    }, RELAY_TIMEOUT_MS);
    mine
      .on<StateMessage>("meeting-action-state", (e) => receive(e.payload))
      .then(() => (mine.disposed ? undefined : bus.emitTo("main", "meeting-action-read", {})))
      .catch((e: unknown) => {
        readTimer = clear(readTimer);
        update({ relayError: true });
        reportUiError("meeting-action.observe", e);
      });
  }

  subscribe();

  return {
    get state() {
      return state;
    },
    invoke(status, kind = "connection", mode) {
      if (disposed) return;
      if (state.relayError) {
        update({ retries: state.retries + 1 });
        subscribe();
        return;
      }
      const snap = state.snapshot;
      const view = relayView(state, status);
      // One request at a time: the pending slot holds one, and its answer must not be lost.
      if (!snap || state.pending) return;
      if (kind === "mic" && (view.micDisabled || view.micPending)) return;
      if (kind === "connection" && view.connectionDisabled) return;
      const request: RelayRequest = {
        id: randomId(),
        owner: snap.owner,
        revision: snap.revision,
        kind,
        ...(kind === "mic" ? { mode } : {}),
        phase: snap.phase,
        generation: snap.generation,
        stop: snap.stop,
      };
      update({ actionError: null, pending: request, lastRequestId: request.id });
      pendingTimer = clear(pendingTimer);
      pendingTimer = setTimeout(() => {
        pendingTimer = null;
        if (state.pending?.id === request.id) update({ pending: null, relayError: true });
      }, RELAY_TIMEOUT_MS);
      bus.emitTo("main", "meeting-action-request", request).catch((e: unknown) => {
        if (state.pending?.id === request.id) update({ pending: endPending(), relayError: true });
        reportUiError("meeting-action.invoke", e);
      });
    },
    dispose() {
      disposed = true;
      readTimer = clear(readTimer);
      pendingTimer = clear(pendingTimer);
      set?.dispose();
    },
  };
}

export interface MeetingActionRelay extends RelayView {
  state: RelayState;
  invoke(kind?: "connection" | "mic", mode?: MicMode): void;
}

export function useMeetingActionRelay(status: ConnectionStatus): MeetingActionRelay {
  const [state, setState] = useState(INITIAL_RELAY);
  const client = useRef<RelayClient | null>(null);
  useEffect(() => {
    const c = createRelayClient(platform(), setState);
    client.current = c;
    return () => c.dispose();
  }, []);
  const view = useMemo(() => relayView(state, status), [state, status]);
  return {
    ...view,
    state,
    invoke: (kind, mode) => client.current?.invoke(status, kind, mode),
  };
}

// The main side of the caption overlay's controls: the overlay sees the connection button and the
// microphone switch as snapshots, and asks for a click by naming the snapshot it acted on. A
// request made against anything but the current snapshot is answered and otherwise ignored, so a
// late click in the overlay never does something the user did not see.
import { useEffect, useRef, useState } from "react";
import type { MicMode, Phase } from "../app/commands";
import { createSubscriptionSet } from "../client/async";
import { reportUiError } from "../client/errors";
import { emitTo } from "../platform";

export interface ActionFields {
  label: string;
  disabled: boolean;
  busy: boolean;
  stop: boolean;
  statusRevision: number;
  phase: Phase;
  generation: number;
  mic: { mode: MicMode; disabled: boolean; pending: boolean };
}

export interface ActionSnapshot extends ActionFields {
  owner: string;
  revision: number;
}

export interface RelayRequest {
  id: string;
  owner: string;
  revision: number;
  kind: "connection" | "mic";
  mode?: string;
  phase: string;
  generation: number;
  stop: boolean;
}

export interface RelayActions {
  connection(statusRevision: number): Promise<void>;
  mic(mode: MicMode): Promise<void>;
}

/** Four random 32-bit numbers in hexadecimal, joined by "-". */
export function randomId(): string {
  return Array.from(crypto.getRandomValues(new Uint32Array(4)), (n) => n.toString(16)).join("-");
}

const MODES = new Set(["mute", "original", "translate"]);
const errorText = (e: unknown): string => (e instanceof Error ? e.message : String(e));

/** Whether a request may act on `snap`: same page instance, same bridge, and what the user saw. */
export function requestApplies(req: RelayRequest, snap: ActionSnapshot): boolean {
  if (req.owner !== snap.owner || req.generation !== snap.generation || req.phase !== snap.phase) return false;
  if (req.kind === "connection") return req.stop === snap.stop && !snap.disabled;
  if (req.kind === "mic")
    return req.revision === snap.revision && !snap.mic.disabled && !snap.mic.pending && MODES.has(req.mode ?? "");
  return false;
}

export function useMeetingActionPublisher(fields: ActionFields, actions: RelayActions): void {
  const [owner] = useState(randomId);
  const snapshot = useRef<ActionSnapshot | null>(null);
  const actionsRef = useRef(actions);
  const live = useRef(true);
  useEffect(() => {
    actionsRef.current = actions;
  });

  const send = (payload: Record<string, unknown>) => {
    if (!live.current) return;
    emitTo("overlay", "meeting-action-state", payload).catch((e: unknown) => reportUiError("meeting-action.publish", e));
  };

  const key = JSON.stringify(fields);
  useEffect(() => {
    const revision = snapshot.current ? snapshot.current.revision + 1 : 0;
    snapshot.current = { ...(JSON.parse(key) as ActionFields), owner, revision };
    send({ snapshot: snapshot.current });
  }, [key, owner]);

  useEffect(() => {
    live.current = true;
    const set = createSubscriptionSet();
    const answerRead = () => {
      if (snapshot.current) send({ snapshot: snapshot.current });
    };
    const handle = async (req: RelayRequest) => {
      const snap = snapshot.current;
      let error: string | undefined;
      if (snap && requestApplies(req, snap)) {
        try {
          if (req.kind === "connection") await actionsRef.current.connection(snap.statusRevision);
          else await actionsRef.current.mic(req.mode as MicMode);
        } catch (e) {
          error = errorText(e);
        }
      }
      if (snapshot.current)
        send({ snapshot: snapshot.current, requestId: req.id, ...(error !== undefined ? { error } : {}) });
    };
    Promise.all([
      set.on("meeting-action-read", answerRead),
      set.on<RelayRequest>("meeting-action-request", (e) => {
        const req = e.payload;
        if (!req || typeof req.id !== "string") return;
        handle(req).catch((err: unknown) => reportUiError("meeting-action.request", err));
      }),
    ])
      .then(() => {
        if (!set.disposed) answerRead();
      })
      .catch((e: unknown) => reportUiError("meeting-action.subscribe", e));
    return () => {
      live.current = false;
      set.dispose();
    };
  }, []);
}

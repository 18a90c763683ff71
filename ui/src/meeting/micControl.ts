// The microphone as the core reports it, and the requests that change it. Requests run one after
// another; each belongs to the bridge that ran when it was made, so a request still queued when
// that bridge ends is never sent to the next one.
import { useEffect, useMemo, useState } from "react";
import {
  bridgeMicControlState,
  bridgeSetMicMode,
  type MicControlState,
  type MicMode,
  type MicModeResult,
} from "../app/commands";
import { createSubscriptionSet } from "../client/async";
import { reportUiError } from "../client/errors";

export const INITIAL_MIC: MicControlState = { mode: "mute", running: false, revision: -1, generation: 0 };

export interface MicView {
  state: MicControlState;
  pending: boolean;
  epoch: number;
}

export interface MicControl {
  view(): MicView;
  apply(state: MicControlState): void;
  select(mode: MicMode, expectedRevision?: number): Promise<MicModeResult>;
  toggle(): Promise<MicModeResult>;
  holdBegin(): Promise<MicModeResult>;
  holdEnd(begin: Promise<MicModeResult>): Promise<MicModeResult | null>;
}

export function createMicControl(onChange: (view: MicView) => void): MicControl {
  let latest = INITIAL_MIC;
  let epoch = 0;
  let queued = 0;
  let chain: Promise<unknown> = Promise.resolve();
  const view = (): MicView => ({ state: latest, pending: queued > 0, epoch });

  function apply(next: MicControlState) {
    if (next.revision < latest.revision) return;
    if (latest.running && (!next.running || next.generation !== latest.generation)) epoch += 1;
    latest = next;
    onChange(view());
  }

  function request(mode: MicMode | null, expectedRevision?: number, generationOverride?: number): Promise<MicModeResult> {
    const queuedEpoch = epoch;
    const generation = generationOverride ?? latest.generation;
    const unchanged = (): MicModeResult => ({ state: latest, previousMode: latest.mode });
    const run = async (): Promise<MicModeResult> => {
      if (epoch !== queuedEpoch) return unchanged();
      try {
        const result = await bridgeSetMicMode(mode, expectedRevision, generation);
        apply(result.state);
        return result;
      } catch (error) {
        try {
          apply(await bridgeMicControlState());
        } catch {
          // The failure of the request is what matters; the reread was only to judge it.
        }
        if (epoch !== queuedEpoch || latest.generation !== generation || !latest.running) return unchanged();
        throw error;
      }
    };
    queued += 1;
    onChange(view());
    const result = chain.then(run, run);
    chain = result.catch(() => undefined);
    return result.finally(() => {
      queued -= 1;
      onChange(view());
    });
  }

  return {
    view,
    apply,
    select: (mode, expectedRevision) => request(mode, expectedRevision),
    toggle: () => request(null),
    holdBegin: () => request("original"),
    async holdEnd(begin) {
      let held: MicModeResult;
      try {
        held = await begin;
      } catch {
        return null;
      }
      return request(held.previousMode, held.state.revision, held.state.generation);
    },
  };
}

const isMicState = (v: unknown): v is MicControlState => {
  const s = v as MicControlState | null;
  return (
    typeof s === "object" &&
    s !== null &&
    ["mute", "original", "translate"].includes(s.mode) &&
    typeof s.running === "boolean" &&
    typeof s.revision === "number" &&
    typeof s.generation === "number"
  );
};

/** Follows "mic-control-state" (subscribed before the first read) for as long as the page lives. */
export function useMicControl(): MicControl & MicView {
  const [view, setView] = useState<MicView>({ state: INITIAL_MIC, pending: false, epoch: 0 });
  const control = useMemo(() => createMicControl(setView), []);
  useEffect(() => {
    const set = createSubscriptionSet();
    (async () => {
      await set.on<unknown>("mic-control-state", (e) => {
        if (isMicState(e.payload)) control.apply(e.payload);
      });
      if (set.disposed) return;
      const state = await bridgeMicControlState();
      if (!set.disposed && isMicState(state)) control.apply(state);
    })().catch((e: unknown) => reportUiError("mic-control.initialize", e));
    return () => set.dispose();
  }, [control]);
  return { ...control, ...view };
}

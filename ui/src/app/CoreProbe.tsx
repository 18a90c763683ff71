import { useEffect, useState } from "react";
import { listen } from "../platform";
import { bridgeStatus } from "./commands";

type Shown = { kind: "pending" } | { kind: "value"; text: string } | { kind: "error"; text: string };

/** Shows the core's connection status as read once and as last announced. */
export function CoreProbe() {
  const [status, setStatus] = useState<Shown>({ kind: "pending" });
  const [event, setEvent] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    let release: (() => Promise<void>) | null = null;
    // Subscribe first, then read, so that no change between the two is missed.
    listen("bridge-status-changed", (e) => {
      if (live) setEvent(JSON.stringify(e.payload));
    })
      .then((unlisten) => {
        if (!live) return void unlisten();
        release = unlisten;
        return bridgeStatus().then(
          (value) => live && setStatus({ kind: "value", text: JSON.stringify(value) }),
          (err: unknown) => live && setStatus({ kind: "error", text: String(err) }),
        );
      })
      .catch((err: unknown) => live && setStatus({ kind: "error", text: String(err) }));
    return () => {
      live = false;
      void release?.();
    };
  }, []);

  return (
    <section className="card" aria-label="Core">
      <div>
        Status:{" "}
        <span className="mono" data-testid="core-status" data-state={status.kind}>
          {status.kind === "pending" ? "…" : status.text}
        </span>
      </div>
      <div>
        Last status event:{" "}
        <span className="mono" data-testid="core-event">
          {event ?? "none"}
        </span>
      </div>
    </section>
  );
}

import type { InvokeArgs, Transport } from "./types";

/** What the desktop shell injects into each web view before the page's scripts run. */
export interface WebkitHostInfo {
  label: string;
  transport: "webkit";
}

interface WebkitGlobals {
  __OV_HOST__?: WebkitHostInfo;
  __ovReceive?: (message: { kind: string; event?: string; payload?: unknown }) => void;
  webkit?: { messageHandlers?: { ov?: { postMessage(text: string): Promise<unknown> } } };
}

export function webkitHostInfo(scope: object): WebkitHostInfo | null {
  const info = (scope as WebkitGlobals).__OV_HOST__;
  return info && info.transport === "webkit" && typeof info.label === "string" ? info : null;
}

/**
 * The transport inside the desktop shell's web view: invokes are script messages answered by
 * the shell (a reply carries the same JSON as on the socket), events arrive through a global
 * receiver the shell calls in order. The label comes from the shell, never from the page.
 */
export function createWebkitTransport(scope: object, info: WebkitHostInfo): Transport {
  const globals = scope as WebkitGlobals;
  let receiver: (event: string, payload: unknown) => void = () => {};
  let nextId = 1;
  globals.__ovReceive = (message) => {
    if (message && message.kind === "event" && typeof message.event === "string") {
      receiver(message.event, message.payload ?? null);
    }
  };
  return {
    label: info.label,
    async invoke(cmd: string, args: InvokeArgs) {
      const handler = globals.webkit?.messageHandlers?.ov;
      if (!handler) throw "IPC connection closed";
      const id = nextId++;
      let raw: unknown;
      try {
        raw = await handler.postMessage(JSON.stringify({ kind: "invoke", id, cmd, args }));
      } catch (err) {
        throw err instanceof Error ? err.message : String(err);
      }
      const reply = (typeof raw === "string" ? JSON.parse(raw) : raw) as {
        ok?: boolean;
        value?: unknown;
        error?: unknown;
      };
      if (reply && reply.ok) return reply.value ?? null;
      throw typeof reply?.error === "string" ? reply.error : "unknown error";
    },
    onEvent(next) {
      receiver = next;
    },
    fileUrl(path: string) {
      return `asset://localhost/${encodeURIComponent(path)}`;
    },
  };
}

import type { InvokeArgs, Transport } from "./types";

export const CONNECTION_CLOSED = "IPC connection closed";

interface Pending {
  resolve(value: unknown): void;
  reject(reason: string): void;
}

type SocketFactory = (url: string) => WebSocket;

/**
 * The transport of a page opened in an ordinary browser: the page's URL carries its window
 * label and the per-run token, and one WebSocket back to the same origin carries the IPC.
 * There is no reconnection: a restarted core starts its counters again, so a page must reload.
 */
export function createBrowserTransport(
  location: { protocol: string; host: string; search: string },
  openSocket: SocketFactory = (url) => new WebSocket(url),
): Transport {
  const query = new URLSearchParams(location.search);
  const label = query.get("label") || "main";
  const token = query.get("token") ?? "";
  const wsScheme = location.protocol === "https:" ? "wss:" : "ws:";
  const ipcUrl = `${wsScheme}//${location.host}/ipc?${new URLSearchParams({ label, token })}`;

  const pending = new Map<number, Pending>();
  const outbox: string[] = [];
  let nextId = 1;
  let closed = false;
  let receiver: (event: string, payload: unknown) => void = () => {};

  const socket = openSocket(ipcUrl);

  socket.addEventListener("open", () => {
    for (const text of outbox.splice(0)) socket.send(text);
  });

  socket.addEventListener("message", (msg: MessageEvent) => {
    let data: { kind?: string; id?: number; ok?: boolean; value?: unknown; error?: unknown; event?: string; payload?: unknown };
    try {
      data = JSON.parse(String(msg.data));
    } catch {
      console.error("IPC: unreadable message from the core");
      return;
    }
    if (data.kind === "reply" && typeof data.id === "number") {
      const waiter = pending.get(data.id);
      if (!waiter) return;
      pending.delete(data.id);
      if (data.ok) waiter.resolve(data.value ?? null);
      else waiter.reject(typeof data.error === "string" ? data.error : String(data.error ?? "unknown error"));
    } else if (data.kind === "event" && typeof data.event === "string") {
      receiver(data.event, data.payload ?? null);
    }
  });

  const shutDown = () => {
    if (closed) return;
    closed = true;
    outbox.length = 0;
    const waiting = [...pending.values()];
    pending.clear();
    for (const waiter of waiting) waiter.reject(CONNECTION_CLOSED);
  };
  socket.addEventListener("close", shutDown);
  socket.addEventListener("error", shutDown);

  return {
    label,
    invoke(cmd: string, args: InvokeArgs) {
      if (closed) return Promise.reject(CONNECTION_CLOSED);
      const id = nextId++;
      const text = JSON.stringify({ kind: "invoke", id, cmd, args });
      return new Promise((resolve, reject) => {
        pending.set(id, { resolve, reject });
        if (socket.readyState === 1) socket.send(text);
        else outbox.push(text);
      });
    },
    onEvent(next) {
      receiver = next;
    },
    fileUrl(path: string) {
      const encoded = path
        .split("/")
        .map((part) => encodeURIComponent(part))
        .join("/");
      const rooted = encoded.startsWith("/") ? encoded : `/${encoded}`;
      return `${location.protocol}//${location.host}/asset${rooted}?${new URLSearchParams({ token })}`;
    },
  };
}

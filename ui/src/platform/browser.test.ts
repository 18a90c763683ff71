import { createBrowserTransport, CONNECTION_CLOSED } from "./browser";

class FakeSocket {
  readyState = 0;
  sent: unknown[] = [];
  private handlers = new Map<string, ((e: unknown) => void)[]>();
  constructor(public url: string) {}
  addEventListener(type: string, handler: (e: unknown) => void) {
    this.handlers.set(type, [...(this.handlers.get(type) ?? []), handler]);
  }
  send(text: string) {
    this.sent.push(JSON.parse(text));
  }
  fire(type: string, e: unknown = {}) {
    if (type === "open") this.readyState = 1;
    if (type === "close") this.readyState = 3;
    for (const h of this.handlers.get(type) ?? []) h(e);
  }
  reply(message: unknown) {
    this.fire("message", { data: JSON.stringify(message) });
  }
}

function setUp(search = "?label=overlay&token=t%2Bk") {
  let socket!: FakeSocket;
  const transport = createBrowserTransport({ protocol: "http:", host: "127.0.0.1:4100", search }, (url) => {
    socket = new FakeSocket(url);
    return socket as unknown as WebSocket;
  });
  return { transport, socket };
}

describe("browser transport", () => {
  it("connects with the page's label and token and queues invokes until the socket opens", async () => {
    const { transport, socket } = setUp();
    expect(transport.label).toBe("overlay");
    expect(socket.url).toBe("ws://127.0.0.1:4100/ipc?label=overlay&token=t%2Bk");
    const first = transport.invoke("bridge_status", {});
    const second = transport.invoke("bridge_stop", { generation: 3 });
    expect(socket.sent).toEqual([]);
    socket.fire("open");
    expect(socket.sent).toEqual([
      { kind: "invoke", id: 1, cmd: "bridge_status", args: {} },
      { kind: "invoke", id: 2, cmd: "bridge_stop", args: { generation: 3 } },
    ]);
    // Replies may come in any order; each settles its own invoke.
    socket.reply({ kind: "reply", id: 2, ok: false, error: "No bridge is running." });
    socket.reply({ kind: "reply", id: 1, ok: true, value: { phase: "idle" } });
    await expect(first).resolves.toEqual({ phase: "idle" });
    await expect(second).rejects.toBe("No bridge is running.");
  });

  it("hands events to the receiver in arrival order and ignores garbage", () => {
    const complaint = vi.spyOn(console, "error").mockImplementation(() => {});
    const { transport, socket } = setUp();
    const got: unknown[] = [];
    transport.onEvent((event, payload) => got.push([event, payload]));
    socket.fire("open");
    socket.reply({ kind: "event", event: "caption", payload: { id: "a" } });
    socket.fire("message", { data: "not json" });
    socket.reply({ kind: "event", event: "caption-overlay-opened" });
    expect(got).toEqual([
      ["caption", { id: "a" }],
      ["caption-overlay-opened", null],
    ]);
    expect(complaint).toHaveBeenCalledOnce();
  });

  it("rejects pending and later invokes once the socket closes", async () => {
    const { transport, socket } = setUp();
    socket.fire("open");
    const waiting = transport.invoke("bridge_start", {});
    socket.fire("close");
    await expect(waiting).rejects.toBe(CONNECTION_CLOSED);
    await expect(transport.invoke("bridge_status", {})).rejects.toBe(CONNECTION_CLOSED);
  });

  it("builds asset URLs on the same origin with every path segment encoded", () => {
    const { transport } = setUp("?label=main&token=abc");
    expect(transport.label).toBe("main");
    expect(transport.fileUrl("/tmp/orvenna/a b#1.wav")).toBe(
      "http://127.0.0.1:4100/asset/tmp/orvenna/a%20b%231.wav?token=abc",
    );
  });
});

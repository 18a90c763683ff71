import { createWebkitTransport, webkitHostInfo } from "./webkit";

describe("webkit transport", () => {
  it("takes the label from the shell and speaks the same JSON through script messages", async () => {
    const posted: unknown[] = [];
    const scope: Record<string, unknown> = {
      __OV_HOST__: { label: "overlay", transport: "webkit" },
      webkit: {
        messageHandlers: {
          ov: {
            postMessage: async (text: string) => {
              const msg = JSON.parse(text);
              posted.push(msg);
              return msg.cmd === "ok"
                ? JSON.stringify({ kind: "reply", id: msg.id, ok: true, value: 5 })
                : { kind: "reply", id: msg.id, ok: false, error: "denied" };
            },
          },
        },
      },
    };
    const info = webkitHostInfo(scope);
    expect(info).toEqual({ label: "overlay", transport: "webkit" });
    const transport = createWebkitTransport(scope, info!);
    expect(transport.label).toBe("overlay");
    await expect(transport.invoke("ok", { a: 1 })).resolves.toBe(5);
    await expect(transport.invoke("no", {})).rejects.toBe("denied");
    expect(posted[0]).toEqual({ kind: "invoke", id: 1, cmd: "ok", args: { a: 1 } });

    const got: unknown[] = [];
    transport.onEvent((event, payload) => got.push([event, payload]));
    (scope.__ovReceive as (m: unknown) => void)({ kind: "event", event: "overlay-pointer", payload: { inside: true } });
    expect(got).toEqual([["overlay-pointer", { inside: true }]]);
  });

  it("is not chosen without the shell's host record", () => {
    expect(webkitHostInfo({})).toBeNull();
    expect(webkitHostInfo({ __OV_HOST__: { label: "main", transport: "other" } })).toBeNull();
  });
});

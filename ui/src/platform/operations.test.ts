import { createPlatform } from "./client";
import { createMockHost } from "./mock";
import { callMismatch, hasType, OPERATIONS } from "./operations";
import type { InvokeArgs, Transport } from "./types";

// A value of each result type, for a transport that answers as the core would.
function sample(type: string): unknown {
  switch (type.replace(/\?$/, "")) {
    case "string":
      return "x";
    case "number":
      return 1;
    case "boolean":
      return true;
    case "object":
      return { exists: false };
    case "array":
      return [];
    case "string[]":
      return ["main", "overlay"];
    case "size":
      return { width: 1, height: 1 };
    case "position":
      return { x: 0, y: 0 };
    default:
      return null;
  }
}

describe("the shared operations file", () => {
  it("describes every operation with known types", () => {
    for (const [name, op] of Object.entries(OPERATIONS)) {
      for (const type of [...Object.values(op.args), op.result]) expect(() => hasType(null, type), name).not.toThrow();
    }
  });

  it("is what the page's client sends, operation by operation", async () => {
    const calls: { cmd: string; args: InvokeArgs }[] = [];
    const transport: Transport = {
      label: "main",
      invoke(cmd, args) {
        calls.push({ cmd, args });
        return Promise.resolve(sample(OPERATIONS[cmd.replace(/^plugin:/, "")]?.result ?? "null"));
      },
      onEvent: () => {},
      fileUrl: (path) => path,
    };
    const p = createPlatform(transport);
    const other = await p.windowByLabel("overlay");
    for (const w of [p.currentWindow(), other!]) {
      await w.innerSize();
      await w.outerPosition();
      await w.scaleFactor();
      await w.setSize(10, 20);
      await w.setMinSize(5, 6);
      await w.setPosition(1, 2);
      await w.setResizable(false);
      await w.setTitle("Title");
      await w.show();
      await w.hide();
      await w.setFocus();
      await w.isVisible();
      await w.startDragging();
    }
    const store = await p.store.load("settings.json");
    await store.get("k");
    await store.set("k", undefined);
    await store.has("k");
    await store.delete("k");
    await store.save();
    await p.emit("ping", { n: 1 });
    await p.emitTo("overlay", "ping");
    for (const level of ["error", "warn", "info", "debug"] as const) await p.log[level]("line");

    expect(calls.length).toBeGreaterThan(30);
    for (const { cmd, args } of calls) expect(callMismatch(cmd, args as Record<string, unknown>), cmd).toBeNull();
  });

  it("holds the mock host's calls to it, so a drifted argument name fails here too", async () => {
    const host = createMockHost();
    const main = host.platform("main");
    const refused = (cmd: string, args: InvokeArgs) => main.invoke(cmd, args).then(() => "resolved", (e) => e);
    expect(await refused("plugin:window.set_title", { value: "T" })).toBe(
      "plugin:window.set_title takes no argument `value`",
    );
    expect(await refused("plugin:window.set_size", { width: "10", height: 2 })).toBe(
      "plugin:window.set_size: `width` is not a number",
    );
    expect(await refused("plugin:store.get", { path: "a.json" })).toBe("plugin:store.get needs the argument `key`");

    await main.currentWindow().setTitle("Orvenna — meeting");
    expect(await main.invoke("plugin:window.title")).toBe("Orvenna — meeting");
    expect(host.windows.get("main")!.title).toBe("Orvenna — meeting");
  });
});

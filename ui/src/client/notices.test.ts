import { addNotice, isRunningGeneration, setRouteIssue, type Notice } from "./notices";

const notice = (id: number, text: string): Notice => ({ id: `w${id}`, text });

describe("addNotice", () => {
  it("counts a repeated realtime warning and moves it to the end", () => {
    const warning = "Realtime outgoing connection unstable; reconnecting";
    let list: readonly Notice[] = [];
    list = addNotice(list, notice(0, warning));
    list = addNotice(list, notice(1, "Other"));
    list = addNotice(list, notice(2, warning));
    list = addNotice(list, notice(3, warning));
    expect(list.map((n) => [n.text, n.count])).toEqual([
      ["Other", undefined],
      [warning, 3],
    ]);
  });

  it("keeps any other repeated warning once and returns the same list", () => {
    const list = addNotice([], notice(0, "Echo lost"));
    expect(addNotice(list, notice(1, "Echo lost"))).toBe(list);
  });

  it("keeps the newest 20", () => {
    let list: readonly Notice[] = [];
    for (let i = 0; i < 21; i++) list = addNotice(list, notice(i, `warning ${i}`));
    expect(list).toHaveLength(20);
    expect(list[0].text).toBe("warning 1");
    expect(list[19].text).toBe("warning 20");
  });
});

describe("setRouteIssue", () => {
  it("sets, clears, and keeps the same map when nothing changes", () => {
    const empty = {};
    expect(setRouteIssue(empty, { source: "meeting", error: "" })).toBe(empty);
    const set = setRouteIssue(empty, { source: "meeting", error: "lost" });
    expect(set).toEqual({ meeting: "lost" });
    expect(setRouteIssue(set, { source: "meeting", error: "lost" })).toBe(set);
    expect(setRouteIssue(set, { source: "meeting", error: "" })).toEqual({});
  });
});

it("isRunningGeneration needs a running phase of the same generation", () => {
  const status = { phase: "running", message: "", lastError: null, revision: 3, generation: 2 } as const;
  expect(isRunningGeneration(status, 2)).toBe(true);
  expect(isRunningGeneration(status, 1)).toBe(false);
  expect(isRunningGeneration({ ...status, phase: "stopping" }, 2)).toBe(false);
});

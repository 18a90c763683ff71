import { chooseDefaultSource, groupSources, sourceName, type AudioApplication } from "./sources";

const app = (bundleId: string, name = bundleId): AudioApplication => ({ bundleId, name });

describe("chooseDefaultSource", () => {
  const running = [app("us.zoom.xos"), app("com.microsoft.teams2"), app("source:room-microphone")];
  it.each([
    ["a preferred app that closed gives way to the first preferred that runs", "com.tencent.meeting", "idle", "com.microsoft.teams2"],
    ["nothing chosen", "", "error", "com.microsoft.teams2"],
    ["a running choice stays", "us.zoom.xos", "idle", "us.zoom.xos"],
    ["the room microphone stays", "source:room-microphone", "idle", "source:room-microphone"],
    ["another app stays even when closed", "org.example.player", "idle", "org.example.player"],
    ["never while running", "com.tencent.meeting", "running", "com.tencent.meeting"],
  ] as const)("%s", (_, current, phase, expected) => {
    expect(chooseDefaultSource(running, current, phase)).toBe(expected);
  });

  it("keeps the choice when no preferred application runs", () => {
    expect(chooseDefaultSource([app("org.example.player")], "us.zoom.xos", "idle")).toBe("us.zoom.xos");
  });
});

it("groups, sorts by name then id, and narrows only the other apps", () => {
  const apps = [
    app("org.mozilla.firefox", "Firefox"),
    app("us.zoom.xos", "Zoom"),
    app("com.tencent.meeting", "Tencent"),
    app("b.player", "Player"),
    app("a.player", "Player"),
    app("x.editor", "Editor"),
    app("source:room-microphone", "Mac microphone"),
  ];
  const g = groupSources(apps, "x.editor", "PLAY");
  expect(g.room?.bundleId).toBe("source:room-microphone");
  expect(g.selected.map((a) => a.bundleId)).toEqual(["x.editor"]);
  expect(g.meetings.map((a) => a.name)).toEqual(["Tencent", "Zoom"]);
  expect(g.browsers.map((a) => a.name)).toEqual(["Firefox"]);
  expect(g.other.map((a) => a.bundleId)).toEqual(["a.player", "b.player"]);
  expect(groupSources(apps, "", "zz")).toMatchObject({ other: [], otherCount: 3 });
  expect(sourceName([], "com.tencent.meeting")).toBe("腾讯会议");
  expect(sourceName([], "org.unknown")).toBe("org.unknown");
});

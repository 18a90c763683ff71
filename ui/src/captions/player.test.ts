import { collapsedFit, collapsedHeight, expandedHeight } from "./collapse";
import { createLinePlayer, type AudioLike, type NowPlaying } from "./player";

function fakeAudio() {
  const listeners: Record<string, () => void> = {};
  const audio = {
    src: "",
    currentTime: 0,
    duration: 10,
    preload: "",
    paused: true,
    play: vi.fn(async () => void (audio.paused = false)),
    pause: vi.fn(() => void (audio.paused = true)),
    removeAttribute: vi.fn(),
    load: vi.fn(),
    addEventListener: (type: string, fn: () => void) => void (listeners[type] = fn),
    fire: (type: string) => listeners[type]?.(),
  };
  return audio;
}

describe("createLinePlayer", () => {
  it("plays a source line from its start mark to its end mark; a second click stops it", () => {
    const audio = fakeAudio();
    const shown: NowPlaying[] = [];
    const player = createLinePlayer(() => audio as unknown as AudioLike, (p) => shown.push(p), () => {});
    const line = { id: "a", kind: "source" as const, path: "/rec.wav", startMs: 1500, endMs: 4200 };
    player.play(line, "asset:/rec.wav");
    expect([audio.src, audio.currentTime, audio.paused]).toEqual(["asset:/rec.wav", 1.5, false]);
    audio.currentTime = 4.1;
    audio.fire("timeupdate");
    expect(audio.paused).toBe(false);
    audio.currentTime = 4.2;
    audio.fire("timeupdate");
    expect(audio.paused).toBe(true);
    expect(shown).toEqual([{ id: "a", kind: "source" }, null]);

    player.play(line, "asset:/rec.wav");
    player.play(line, "asset:/rec.wav");
    expect(audio.paused).toBe(true);
    expect(shown.at(-1)).toBeNull();
  });

  it("plays a translation whole, and a failed start clears the marks", async () => {
    const audio = fakeAudio();
    const errors: unknown[] = [];
    let now: NowPlaying = null;
    const player = createLinePlayer(() => audio as unknown as AudioLike, (p) => (now = p), (e) => errors.push(e));
    player.play({ id: "a", kind: "translated", path: "/t.wav", startMs: 1500, endMs: 4200 }, "u");
    expect(audio.currentTime).toBe(0);
    audio.currentTime = 5;
    audio.fire("timeupdate");
    expect(now).toEqual({ id: "a", kind: "translated" });
    audio.play.mockRejectedValueOnce(new Error("decode"));
    player.play({ id: "b", kind: "translated", path: "/u.wav" }, "u2");
    await Promise.resolve();
    await Promise.resolve();
    expect(now).toBeNull();
    expect(errors).toHaveLength(1);
  });
});

it("sizes the window for the collapsed and expanded card", () => {
  expect(collapsedHeight(800, 400)).toBe(390);
  expect(collapsedHeight(600, 400)).toBe(320);
  expect(expandedHeight(null)).toBe(720);
  expect(expandedHeight(400)).toBe(520);
  const content = { page: 300.2, header: 62, paddingTop: 16, paddingBottom: 16 };
  expect(collapsedFit(content, 300, null)).toEqual({ minimum: 395, height: 395 }); // too low: grows
  expect(collapsedFit(content, 401, 400)).toEqual({ minimum: 395, height: 395 }); // still our fit: follows
  expect(collapsedFit(content, 600, 400)).toEqual({ minimum: 395, height: 600 }); // the user's size stays
});

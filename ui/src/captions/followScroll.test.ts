import { createFollowScroll, type ScrollBox } from "./followScroll";

function setup() {
  const box: ScrollBox & { scrollHeight: number; clientHeight: number } = { scrollTop: 0, scrollHeight: 1000, clientHeight: 200 };
  let time = 0;
  const changes: boolean[] = [];
  const fs = createFollowScroll(() => box, { now: () => time, onChange: (f) => changes.push(f) });
  return { box, fs, changes, advance: (ms: number) => (time += ms) };
}

describe("createFollowScroll", () => {
  it("keeps the newest row in view while following", () => {
    const { box, fs } = setup();
    fs.update();
    expect(box.scrollTop).toBe(800);
    box.scrollHeight = 1300;
    fs.update();
    expect(box.scrollTop).toBe(1100);
  });

  it("stops following on a wheel up past 48 px, stays put as rows arrive, and resumes on open", () => {
    const { box, fs, changes } = setup();
    fs.update();
    fs.wheel({ deltaY: -40, deltaMode: 0, ctrlKey: false });
    expect(fs.following).toBe(true); // 40 px up is still within reach of the bottom
    fs.wheel({ deltaY: -60, deltaMode: 0, ctrlKey: false });
    expect(fs.following).toBe(false);
    box.scrollTop = 700;
    fs.scroll();
    box.scrollHeight = 1500;
    fs.update();
    expect(box.scrollTop).toBe(700);
    fs.open();
    fs.update();
    expect(box.scrollTop).toBe(1300);
    expect(changes).toEqual([false, true]);
  });

  it("ignores zoom wheels and content growth; a line wheel or Home is a full gesture", () => {
    const { fs, box } = setup();
    fs.update();
    fs.wheel({ deltaY: -500, deltaMode: 0, ctrlKey: true });
    expect(fs.following).toBe(true);
    fs.wheel({ deltaY: -1, deltaMode: 1, ctrlKey: false });
    expect(fs.following).toBe(false);
    box.scrollTop = 800;
    fs.key({ key: "End", shiftKey: false });
    expect(fs.following).toBe(true);
    fs.key({ key: "Home", shiftKey: false });
    expect(fs.following).toBe(false);
  });

  it("counts scrolls only while a pointer is held or within 500 ms of a gesture", () => {
    const { box, fs, advance } = setup();
    fs.update();
    box.scrollTop = 500; // scrolled by the program, not the user
    fs.scroll();
    expect(fs.following).toBe(true);
    fs.pointerDown();
    box.scrollTop = 400;
    fs.scroll();
    expect(fs.following).toBe(false);
    fs.pointerUp();
    fs.key({ key: "ArrowDown", shiftKey: false });
    advance(400);
    box.scrollTop = 780;
    fs.scroll();
    expect(fs.following).toBe(true);
    fs.key({ key: "ArrowUp", shiftKey: false });
    fs.open();
    advance(600);
    box.scrollTop = 100;
    fs.scroll();
    expect(fs.following).toBe(true);
  });
});

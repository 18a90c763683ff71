import { installPlatform } from "../platform";
import { createMockHost } from "../platform/mock";
import { chipSize, foldWindow, resizeKeepingRightEdge, unfoldWindow } from "./windowing";

afterEach(() => installPlatform(null));

it("fold then unfold of 600 × 190 returns to 600 × 190 with the same right edge", async () => {
  const host = createMockHost();
  const win = host.platform("overlay").currentWindow();
  const record = host.windows.get("overlay")!;
  Object.assign(record, { x: 1000, y: 40 });
  const remembered = await foldWindow(win);
  expect(record).toMatchObject({ minWidth: 52, minHeight: 52, resizable: false });
  const chip = chipSize({ width: 35.2, height: 30 }, { left: 6, right: 6, top: 6, bottom: 6 });
  expect(chip).toEqual({ width: 52, height: 52 });
  expect(chipSize({ width: 80.4, height: 44 }, { left: 6, right: 6, top: 6, bottom: 6 })).toEqual({ width: 95, height: 58 });
  await resizeKeepingRightEdge(win, chip);
  expect(record).toMatchObject({ width: 52, height: 52, x: 1548, y: 40 });
  await unfoldWindow(win, remembered);
  expect(record).toMatchObject({ width: 600, height: 190, x: 1000, y: 40, minWidth: 360, minHeight: 52, resizable: true });
});

it("unfolds to 600 × 190 when nothing was remembered; a failed move puts the size back", async () => {
  const host = createMockHost();
  const win = host.platform("overlay").currentWindow();
  const record = host.windows.get("overlay")!;
  Object.assign(record, { width: 80, height: 52, x: 500 });
  await unfoldWindow(win, null);
  expect(record).toMatchObject({ width: 600, height: 190, x: -20 });

  const failing = { ...win, innerSize: win.innerSize, outerPosition: win.outerPosition, setSize: win.setSize,
    setPosition: () => Promise.reject(new Error("no move")) };
  await expect(resizeKeepingRightEdge(failing, { width: 100, height: 52 })).rejects.toThrow("no move");
  expect(record).toMatchObject({ width: 600, height: 190, x: -20 });
});

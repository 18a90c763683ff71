// Moving and resizing the overlay's own window. The overlay usually sits at the right of the
// screen, so every resize keeps its right edge where the user put it.
import type { OvWindow, Size } from "../platform";

export const CHIP_MIN = 52;
export const UNFOLDED_DEFAULT: Size = { width: 600, height: 190 };
export const UNFOLDED_MIN: Size = { width: 360, height: 52 };

type Win = Pick<OvWindow, "innerSize" | "outerPosition" | "setSize" | "setPosition" | "setMinSize" | "setResizable">;

/** Resizes to `size` and moves the left edge so that the right edge stays put. */
export async function resizeKeepingRightEdge(win: Win, size: Size): Promise<void> {
  const [old, at] = await Promise.all([win.innerSize(), win.outerPosition()]);
  const x = at.x + old.width - size.width;
  await win.setSize(size.width, size.height);
  try {
    await win.setPosition(x, at.y);
  } catch (e) {
    await win.setSize(old.width, old.height).catch(() => undefined);
    throw e;
  }
}

/** The chip's size around the window-button group and the toolbar's padding. */
export function chipSize(group: Size, padding: { left: number; right: number; top: number; bottom: number }): Size {
  return {
    // Never below the window's own minimum, or the right edge would be computed for a width the
    // window refuses.
    width: Math.max(CHIP_MIN, Math.ceil(group.width + padding.left + padding.right) + 2),
    height: Math.max(CHIP_MIN, Math.ceil(group.height + padding.top + padding.bottom) + 2),
  };
}

/** Folding: remembers the size and lets the window shrink to a chip. Returns the remembered size. */
export async function foldWindow(win: Win): Promise<Size> {
  const size = await win.innerSize();
  await win.setMinSize(CHIP_MIN, CHIP_MIN);
  try {
    await win.setResizable(false);
  } catch (e) {
    await win.setMinSize(UNFOLDED_MIN.width, UNFOLDED_MIN.height).catch(() => undefined);
    throw e;
  }
  return size;
}

/** Unfolding: back to the remembered size (or the default), resizable again. */
export async function unfoldWindow(win: Win, remembered: Size | null): Promise<void> {
  await resizeKeepingRightEdge(win, remembered ?? UNFOLDED_DEFAULT);
  await win.setMinSize(UNFOLDED_MIN.width, UNFOLDED_MIN.height);
  await win.setResizable(true);
}

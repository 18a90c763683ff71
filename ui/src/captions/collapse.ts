// Window heights for the collapsed and expanded captions card (logical points).

export const MIN_WIDTH = 720;
export const EXPANDED_MIN_HEIGHT = 520;
export const COLLAPSED_MIN_HEIGHT = 320;
const DEFAULT_EXPANDED = 720;

/** The window without the caption list. */
export const collapsedHeight = (windowHeight: number, scrollerHeight: number): number =>
  Math.max(COLLAPSED_MIN_HEIGHT, windowHeight - scrollerHeight - 10);

export const expandedHeight = (remembered: number | null): number =>
  Math.max(EXPANDED_MIN_HEIGHT, remembered ?? DEFAULT_EXPANDED);

/**
 * While collapsed, the window follows the page's height: it grows to fit, and shrinks with the
 * page only when the user has not resized it since the last fit.
 */
export function collapsedFit(
  content: { page: number; header: number; paddingTop: number; paddingBottom: number },
  windowHeight: number,
  lastSet: number | null,
): { minimum: number; height: number } {
  const needed = Math.max(
    COLLAPSED_MIN_HEIGHT,
    Math.ceil(content.page + content.header + content.paddingTop + content.paddingBottom),
  );
  const follow = windowHeight < needed || (lastSet !== null && Math.abs(windowHeight - lastSet) <= 2);
  return { minimum: needed, height: follow ? needed : windowHeight };
}

// Keeps a caption list pinned to its newest row until the user scrolls away on purpose, and
// pinned again once they come back to the bottom. Only the user's own gestures change the mode:
// the list growing, or the view resizing, never does.

export interface ScrollBox {
  scrollTop: number;
  readonly scrollHeight: number;
  readonly clientHeight: number;
}

export interface WheelLike {
  deltaY: number;
  deltaMode: number; // 0 pixels, 1 lines, 2 pages
  ctrlKey: boolean;
}

export interface KeyLike {
  key: string;
  shiftKey: boolean;
}

export interface FollowScroll {
  readonly following: boolean;
  /** After the list or the view changed size: back to the bottom while following. */
  update(): void;
  wheel(event: WheelLike): void;
  key(event: KeyLike): void;
  pointerDown(): void;
  pointerUp(): void;
  scroll(): void;
  /** "Back to latest", clearing, a freshly opened window. */
  open(): void;
  /** Showing earlier rows: the view must stay where the user is reading. */
  pause(): void;
}

export const FOLLOW_THRESHOLD_PX = 48;
const GESTURE_MS = 500;

export function createFollowScroll(
  box: () => ScrollBox | null,
  options: { now?: () => number; onChange?: (following: boolean) => void } = {},
): FollowScroll {
  const now = options.now ?? (() => Date.now());
  let following = true;
  let offset = 0;
  let pointerHeld = false;
  let deadline: number | null = null;

  const set = (next: boolean) => {
    if (next === following) return;
    following = next;
    options.onChange?.(next);
  };
  const distance = (b: ScrollBox) => b.scrollHeight - b.clientHeight - b.scrollTop;

  function gesture(delta: number) {
    const b = box();
    if (!b) return;
    deadline = now() + GESTURE_MS;
    offset = b.scrollTop;
    const d = distance(b);
    if (delta < 0 && b.scrollTop > 0 && d - delta > FOLLOW_THRESHOLD_PX) set(false);
    else if (delta > 0 && d <= FOLLOW_THRESHOLD_PX) set(true);
  }

  return {
    get following() {
      return following;
    },
    update() {
      const b = box();
      if (!b || b.clientHeight <= 0) return;
      if (following) b.scrollTop = b.scrollHeight - b.clientHeight;
      offset = b.scrollTop;
    },
    wheel(event) {
      if (event.ctrlKey || event.deltaY === 0) return;
      gesture(event.deltaMode === 0 ? event.deltaY : Math.sign(event.deltaY) * Infinity);
    },
    key(event) {
      const up = ["ArrowUp", "PageUp", "Home"].includes(event.key) || (event.key === " " && event.shiftKey);
      const down = ["ArrowDown", "PageDown", "End"].includes(event.key) || (event.key === " " && !event.shiftKey);
      if (up) gesture(-Infinity);
      else if (down) gesture(1);
    },
    pointerDown() {
      pointerHeld = true;
    },
    pointerUp() {
      pointerHeld = false;
    },
    scroll() {
      const b = box();
      if (!b) return;
      const top = b.scrollTop;
      const intended = pointerHeld || (deadline !== null && now() <= deadline);
      if (intended) {
        const d = distance(b);
        if (top < offset - 1 && d > FOLLOW_THRESHOLD_PX) set(false);
        else if (top > offset + 1 && d <= FOLLOW_THRESHOLD_PX) set(true);
      }
      offset = top;
    },
    open() {
      deadline = null;
      set(true);
    },
    pause() {
      set(false);
    },
  };
}

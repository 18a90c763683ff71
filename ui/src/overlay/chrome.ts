// When the overlay's toolbar shows. It stays out of the way of the captions: shown by the pointer,
// the keyboard or an open menu, hidden again a moment after the last of them went quiet.

export const HIDE_INSIDE_MS = 2000;
export const HIDE_OUTSIDE_MS = 1000;

export interface ChromeTimer {
  readonly shown: boolean;
  /** Pointer activity: inside the window or not, and over the toolbar or not. */
  pointer(inside: boolean, overToolbar?: boolean): void;
  /** Keyboard focus in the toolbar, from a key press. */
  keyboard(active: boolean): void;
  /** A select's menu opened or closed. */
  menu(open: boolean): void;
  dispose(): void;
}

export function createChromeTimer(onChange: (shown: boolean) => void): ChromeTimer {
  let shown = false;
  let inside = false;
  let overToolbar = false;
  let keyboard = false;
  let menu = false;
  let timer: ReturnType<typeof setTimeout> | null = null;

  const set = (next: boolean) => {
    if (next === shown) return;
    shown = next;
    onChange(next);
  };
  const schedule = () => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
    if (!shown || overToolbar || keyboard || menu) return;
    timer = setTimeout(
      () => {
        timer = null;
        set(false);
      },
      inside ? HIDE_INSIDE_MS : HIDE_OUTSIDE_MS,
    );
  };

  return {
    get shown() {
      return shown;
    },
    pointer(isInside, isOverToolbar = false) {
      inside = isInside;
      overToolbar = isInside && isOverToolbar;
      if (isInside) set(true);
      schedule();
    },
    keyboard(active) {
      keyboard = active;
      if (active) set(true);
      schedule();
    },
    menu(open) {
      menu = open;
      if (open) set(true);
      schedule();
    },
    dispose() {
      if (timer !== null) clearTimeout(timer);
      timer = null;
    },
  };
}

// The anchored pop-up of the Meeting page's and the overlay's menus: placed next to its trigger
// inside the window, on the side with room for it, and kept there while anything moves.
import { useLayoutEffect, useRef, type KeyboardEvent, type RefObject } from "react";

/** The page's field spacing, the gap kept around a pop-up; 0 when the stylesheet has none. */
function gap(): number {
  const value = parseFloat(getComputedStyle(document.documentElement).getPropertyValue("--space-field"));
  return Number.isFinite(value) ? value : 0;
}

/** Places `popup` (fixed position) below or above `trigger`, within the window. */
export function placePopover(trigger: HTMLElement, popup: HTMLElement): void {
  const g = gap();
  const anchor = trigger.getBoundingClientRect();
  const width = window.innerWidth;
  const height = window.innerHeight;
  const below = Math.max(0, height - anchor.bottom - 2 * g);
  const above = Math.max(0, anchor.top - 2 * g);
  const opensBelow = below >= popup.scrollHeight || below >= above;
  popup.style.maxHeight = `${Math.max(0, Math.min(height - 2 * g, opensBelow ? below : above))}px`;
  const box = popup.getBoundingClientRect();
  const top = opensBelow ? anchor.bottom + g : anchor.top - g - box.height;
  popup.style.top = `${Math.max(g, Math.min(top, height - box.height - g))}px`;
  popup.style.left = `${Math.max(g, Math.min(anchor.left, width - box.width - g))}px`;
  popup.dataset.placement = opensBelow ? "below" : "above";
}

/** Moves the focus into the pop-up without scrolling the page, then brings the target into view. */
function focusInside(panel: HTMLElement | null, initial: HTMLElement | null | undefined): void {
  if (!panel) return;
  const target = initial ?? panel;
  target.focus({ preventScroll: true });
  if (target !== panel) target.scrollIntoView?.({ block: "nearest" });
}

export interface AnchoredPopover {
  /** Call from the trigger's click: a click with detail 0 came from the keyboard. */
  openedBy: (event: { detail: number }) => void;
  onTriggerKeyDown: (event: KeyboardEvent) => void;
}

export function useAnchoredPopover(
  open: boolean,
  trigger: RefObject<HTMLElement | null>,
  popup: RefObject<HTMLElement | null>,
  initialFocus?: RefObject<HTMLElement | null>,
): AnchoredPopover {
  const fromKeyboard = useRef(false);

  useLayoutEffect(() => {
    const anchor = trigger.current;
    const panel = popup.current;
    if (!open || !anchor || !panel) return;
    const place = () => placePopover(anchor, panel);
    place();
    const sizes = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(place);
    sizes?.observe(anchor);
    sizes?.observe(panel);
    window.addEventListener("resize", place);
    // Capture catches scrolling of any container, not only of the document.
    window.addEventListener("scroll", place, true);
    if (fromKeyboard.current) focusInside(panel, initialFocus?.current);
    return () => {
      sizes?.disconnect();
      window.removeEventListener("resize", place);
      window.removeEventListener("scroll", place, true);
    };
  }, [open, trigger, popup, initialFocus]);

  const openedBy = (event: { detail: number }) => {
    fromKeyboard.current = event.detail === 0;
  };

  const onTriggerKeyDown = (event: KeyboardEvent) => {
    if (!open) return;
    if ((event.key === "Tab" && !event.shiftKey) || event.key === "ArrowDown") {
      event.preventDefault();
      focusInside(popup.current, initialFocus?.current);
    }
  };

  return { openedBy, onTriggerKeyDown };
}

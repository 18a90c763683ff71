// Moving the borderless overlay by pressing anywhere that is not a control or a caption. The
// native move starts only once the pointer really moved, so a click stays a click.

export const DRAG_THRESHOLD_PX = 4;
const NOT_DRAGGABLE = "button, select, input, textarea, label, [data-no-drag]";

export interface PointerLike {
  pointerId: number;
  pointerType: string;
  isPrimary: boolean;
  button: number;
  buttons: number;
  screenX: number;
  screenY: number;
  target: EventTarget | null;
  preventDefault(): void;
}

export interface DragGesture {
  down(event: PointerLike): void;
  move(event: PointerLike): void;
  /** Release, cancel or the window losing focus. */
  end(): void;
}

export function createDragGesture(options: { disabled(): boolean; start(): void }): DragGesture {
  let active: { id: number; x: number; y: number } | null = null;
  return {
    down(event) {
      active = null;
      if (options.disabled() || !event.isPrimary || event.pointerType !== "mouse" || event.button !== 0) return;
      const target = event.target as Element | null;
      if (target?.closest?.(NOT_DRAGGABLE)) return;
      event.preventDefault();
      active = { id: event.pointerId, x: event.screenX, y: event.screenY };
    },
    move(event) {
      if (!active || event.pointerId !== active.id) return;
      if ((event.buttons & 1) === 0) {
        active = null;
        return;
      }
      if (Math.hypot(event.screenX - active.x, event.screenY - active.y) < DRAG_THRESHOLD_PX) return;
      active = null;
      options.start();
    },
    end() {
      active = null;
    },
  };
}

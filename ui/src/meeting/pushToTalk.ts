// Space as a microphone key while a bridge runs: a tap toggles, holding it lends the other side
// the user's own voice until it is let go.
import type { MicModeResult } from "../app/commands";

export const HOLD_DELAY_MS = 300;

export interface PushToTalkOps {
  enabled(): boolean;
  toggle(): Promise<unknown>;
  holdBegin(): Promise<MicModeResult>;
  /** Puts back what the hold replaced, once `begin` has answered. */
  holdEnd(begin: Promise<MicModeResult>): Promise<unknown>;
  warn(error: unknown): void;
}

export interface KeyLike {
  key: string;
  code?: string;
  repeat: boolean;
  target: EventTarget | null;
  preventDefault(): void;
}

export interface PushToTalk {
  keyDown(event: KeyLike): void;
  keyUp(event: KeyLike): void;
  /** Blur, a hidden page, being disabled or leaving: a pending tap is dropped, a hold ends. */
  end(): void;
  readonly holding: boolean;
}

const isSpace = (e: KeyLike): boolean => e.key === " " || e.code === "Space";

function typingInto(target: EventTarget | null): boolean {
  const el = target as HTMLElement | null;
  if (!el || typeof el.tagName !== "string") return false;
  return ["INPUT", "TEXTAREA", "SELECT"].includes(el.tagName) || el.isContentEditable === true;
}

// The core's "Orvenna is not running": the bridge ended under the key, nothing to tell the user.
const NOT_RUNNING = /orvenna.*not.*running/i;

export function createPushToTalk(ops: PushToTalkOps, holdMs = HOLD_DELAY_MS): PushToTalk {
  let timer: ReturnType<typeof setTimeout> | null = null;
  let hold: Promise<MicModeResult> | null = null;

  const report = (p: Promise<unknown>) =>
    void p.catch((e: unknown) => {
      if (!NOT_RUNNING.test(e instanceof Error ? e.message : String(e))) ops.warn(e);
    });

  const release = () => {
    const begin = hold;
    hold = null;
    if (begin) report(ops.holdEnd(begin));
  };

  return {
    get holding() {
      return hold !== null;
    },
    keyDown(e) {
      if (!isSpace(e) || e.repeat || typingInto(e.target)) return;
      if (!ops.enabled() || timer !== null || hold !== null) return;
      e.preventDefault();
      timer = setTimeout(() => {
        timer = null;
        const begin = ops.holdBegin();
        hold = begin;
        report(begin);
      }, holdMs);
    },
    keyUp(e) {
      if (!isSpace(e)) return;
      if (timer !== null) {
        clearTimeout(timer);
        timer = null;
        e.preventDefault();
        if (ops.enabled()) report(ops.toggle());
      } else if (hold !== null) {
        e.preventDefault();
        release();
      }
    },
    end() {
      if (timer !== null) {
        clearTimeout(timer);
        timer = null;
      }
      release();
    },
  };
}

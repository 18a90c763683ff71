import { render } from "@testing-library/react";
import { useRef, useState } from "react";
import { act } from "react";
import { useAnchoredPopover } from "./popover";
import { RefreshIndicator } from "./widgets";

it.each([
  [true, false, "busy", "Refreshing"],
  [true, true, "busy", "Refreshing"],
  [false, true, "complete", "Refreshed"],
  [false, false, "idle", ""],
])("refresh indicator busy=%s complete=%s shows %s", (busy, complete, state, spoken) => {
  const { container } = render(<RefreshIndicator busy={busy} complete={complete} busyLabel="Refreshing" completeLabel="Refreshed" />);
  const icon = container.querySelector(".refresh-indicator") as HTMLElement;
  expect([icon.dataset.state, icon.textContent]).toEqual([state, spoken]);
});

function Menu({ withInitial }: { withInitial: boolean }) {
  const [open, setOpen] = useState(false);
  const trigger = useRef<HTMLButtonElement>(null);
  const popup = useRef<HTMLDivElement>(null);
  const first = useRef<HTMLButtonElement>(null);
  const popover = useAnchoredPopover(open, trigger, popup, withInitial ? first : undefined);
  return (
    <>
      <button
        ref={trigger}
        onClick={(e) => {
          popover.openedBy(e);
          setOpen(true);
        }}
        onKeyDown={popover.onTriggerKeyDown}
      >
        open
      </button>
      {open && (
        <div ref={popup} tabIndex={-1} className="popover" data-testid="popup">
          <button ref={first}>first</button>
        </div>
      )}
    </>
  );
}

describe("useAnchoredPopover", () => {
  it("moves the focus in only when opened from the keyboard", () => {
    const { getByText, getByTestId, unmount } = render(<Menu withInitial />);
    act(() => getByText("open").dispatchEvent(new MouseEvent("click", { bubbles: true, detail: 1 })));
    expect(document.activeElement).not.toBe(getByText("first"));
    expect(getByTestId("popup").dataset.placement).toBe("below");
    unmount();

    const keyboard = render(<Menu withInitial />);
    act(() => keyboard.getByText("open").dispatchEvent(new MouseEvent("click", { bubbles: true, detail: 0 })));
    expect(document.activeElement).toBe(keyboard.getByText("first"));
  });

  it("Tab or Arrow Down on the open trigger goes into the popup, suppressing the key", () => {
    const { getByText, getByTestId } = render(<Menu withInitial={false} />);
    const trigger = getByText("open");
    act(() => trigger.dispatchEvent(new MouseEvent("click", { bubbles: true, detail: 1 })));
    for (const init of [{ key: "ArrowDown" }, { key: "Tab" }]) {
      trigger.focus();
      const event = new KeyboardEvent("keydown", { ...init, bubbles: true, cancelable: true });
      act(() => void trigger.dispatchEvent(event));
      expect([init.key, event.defaultPrevented, document.activeElement]).toEqual([init.key, true, getByTestId("popup")]);
    }
    trigger.focus();
    const back = new KeyboardEvent("keydown", { key: "Tab", shiftKey: true, bubbles: true, cancelable: true });
    act(() => void trigger.dispatchEvent(back));
    expect([back.defaultPrevented, document.activeElement]).toEqual([false, trigger]);
  });
});

import { placePopover } from "./popover";

function box(el: HTMLElement, rect: { top: number; left: number; width: number; height: number }) {
  el.getBoundingClientRect = () =>
    ({ ...rect, right: rect.left + rect.width, bottom: rect.top + rect.height, x: rect.left, y: rect.top }) as DOMRect;
}

/** A popup whose box follows its max-height, as a scrolling panel's does. */
function popupOf(width: number, content: number) {
  const popup = document.createElement("div");
  Object.defineProperty(popup, "scrollHeight", { value: content });
  popup.getBoundingClientRect = () => {
    const cap = parseFloat(popup.style.maxHeight);
    const height = Number.isFinite(cap) ? Math.min(content, cap) : content;
    return { top: 0, left: 0, width, height, right: width, bottom: height, x: 0, y: 0 } as DOMRect;
  };
  return popup;
}

beforeEach(() => {
  document.documentElement.style.setProperty("--space-field", "8px");
  Object.assign(window, { innerWidth: 800, innerHeight: 600 });
});
afterEach(() => document.documentElement.style.removeProperty("--space-field"));

const placed = (p: HTMLElement) => [p.dataset.placement, p.style.top, p.style.left, p.style.maxHeight];

describe("placePopover", () => {
  it.each([
    // trigger box, popup width, content height → placement, top, left, max height
    ["room below", { top: 100, left: 40, width: 120, height: 30 }, 200, 150, ["below", "138px", "40px", "454px"]],
    ["near the bottom with more room above", { top: 500, left: 40, width: 120, height: 30 }, 200, 300, ["above", "192px", "40px", "484px"]],
    ["too tall for either side: the larger side, capped", { top: 400, left: 40, width: 120, height: 30 }, 200, 900, ["above", "8px", "40px", "384px"]],
    ["fits below though above is larger", { top: 400, left: 40, width: 120, height: 30 }, 200, 100, ["below", "438px", "40px", "154px"]],
    ["wider than the room to the right keeps 8 px to the edge", { top: 100, left: 700, width: 60, height: 30 }, 300, 100, ["below", "138px", "492px", "454px"]],
    ["wider than the window stays 8 px from the left", { top: 100, left: 700, width: 60, height: 30 }, 900, 100, ["below", "138px", "8px", "454px"]],
  ] as const)("%s", (_case, trigger, width, content, expected) => {
    const anchor = document.createElement("button");
    box(anchor, trigger);
    const popup = popupOf(width, content);
    placePopover(anchor, popup);
    expect(placed(popup)).toEqual(expected);
  });

  it("keeps no gap when the stylesheet gives none", () => {
    document.documentElement.style.removeProperty("--space-field");
    const anchor = document.createElement("button");
    box(anchor, { top: 100, left: 0, width: 50, height: 20 });
    const popup = popupOf(100, 50);
    placePopover(anchor, popup);
    expect(placed(popup)).toEqual(["below", "120px", "0px", "480px"]);
  });
});

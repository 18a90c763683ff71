import { createChromeTimer } from "./chrome";

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

function timer() {
  const seen: boolean[] = [];
  return { seen, chrome: createChromeTimer((shown) => seen.push(shown)) };
}

it("hides 2000 ms after the last move inside and 1000 ms after leaving", () => {
  const { chrome, seen } = timer();
  chrome.pointer(true);
  vi.advanceTimersByTime(1500);
  chrome.pointer(true);
  vi.advanceTimersByTime(1999);
  expect(chrome.shown).toBe(true);
  vi.advanceTimersByTime(1);
  expect(seen).toEqual([true, false]);

  chrome.pointer(true);
  chrome.pointer(false);
  vi.advanceTimersByTime(999);
  expect(chrome.shown).toBe(true);
  vi.advanceTimersByTime(1);
  expect(chrome.shown).toBe(false);
});

it.each([
  ["the pointer over the toolbar", (c: ReturnType<typeof createChromeTimer>) => c.pointer(true, true), (c: ReturnType<typeof createChromeTimer>) => c.pointer(true, false), 2000],
  ["keyboard focus", (c: ReturnType<typeof createChromeTimer>) => c.keyboard(true), (c: ReturnType<typeof createChromeTimer>) => c.keyboard(false), 1000],
  ["an open menu", (c: ReturnType<typeof createChromeTimer>) => c.menu(true), (c: ReturnType<typeof createChromeTimer>) => c.menu(false), 1000],
])("%s holds the toolbar; the release schedules the hide", (_name, hold, release, delay) => {
  const { chrome } = timer();
  hold(chrome);
  vi.advanceTimersByTime(10_000);
  expect(chrome.shown).toBe(true);
  release(chrome);
  vi.advanceTimersByTime(delay - 1);
  expect(chrome.shown).toBe(true);
  vi.advanceTimersByTime(1);
  expect(chrome.shown).toBe(false);
});

it("a pointer leaving while hidden does not show it", () => {
  const { chrome, seen } = timer();
  chrome.pointer(false);
  vi.advanceTimersByTime(5000);
  expect(seen).toEqual([]);
});

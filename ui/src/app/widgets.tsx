// Small shared pieces of the pages.

export interface RefreshIndicatorProps {
  busy: boolean;
  complete: boolean;
  busyLabel: string;
  completeLabel: string;
}

/** A 14 px icon: a spinning arrow while busy, a check mark once complete; its state is also read out. */
export function RefreshIndicator({ busy, complete, busyLabel, completeLabel }: RefreshIndicatorProps) {
  const state = busy ? "busy" : complete ? "complete" : "idle";
  return (
    <span className="refresh-indicator" data-state={state}>
      <svg viewBox="0 0 16 16" aria-hidden="true" focusable="false">
        {state === "complete" ? (
          <path d="M3 8.5l3.2 3L13 4.5" fill="none" stroke="currentColor" strokeWidth="1.8" strokeLinecap="round" strokeLinejoin="round" />
        ) : (
          <path
            d="M13 8a5 5 0 1 1-1.46-3.54M13 2.5v3h-3"
            fill="none"
            stroke="currentColor"
            strokeWidth="1.6"
            strokeLinecap="round"
            strokeLinejoin="round"
          />
        )}
      </svg>
      <span className="visually-hidden" role="status">
        {state === "busy" ? busyLabel : state === "complete" ? completeLabel : ""}
      </span>
    </span>
  );
}

/** The right-pointing chevron at the start of a disclosure's summary (turned down by the stylesheet when open). */
export function DisclosureChevron() {
  return (
    <svg className="disclosure-chevron" viewBox="0 0 12 12" aria-hidden="true" focusable="false">
      <path d="M4.5 2.5L8 6l-3.5 3.5" fill="none" stroke="currentColor" strokeWidth="1.6" strokeLinecap="round" strokeLinejoin="round" />
    </svg>
  );
}

/** The product's mark: two speech bubbles, one answering the other. */
export function BrandMark({ label }: { label: string }) {
  return (
    <span className="brand-mark" role="img" aria-label={label}>
      <svg viewBox="0 0 24 24" aria-hidden="true" focusable="false">
        <path d="M3 5.5A2.5 2.5 0 0 1 5.5 3h7A2.5 2.5 0 0 1 15 5.5v4a2.5 2.5 0 0 1-2.5 2.5H8l-3.5 3v-3A2.5 2.5 0 0 1 3 9.5z" fill="currentColor" />
        <path
          d="M17 8h1.5A2.5 2.5 0 0 1 21 10.5v4a2.5 2.5 0 0 1-2.5 2.5v3L15 17h-3.5A2.5 2.5 0 0 1 9 14.5V14h3.5A4.5 4.5 0 0 0 17 9.5z"
          fill="currentColor"
          opacity="0.65"
        />
      </svg>
    </span>
  );
}

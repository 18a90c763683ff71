// The caption strip card of the Settings page: the same preferences the overlay's toolbar edits,
// kept in step with it through "caption-strip-changed".
import type { Dictionary } from "../i18n";
import { STRIP_DISPLAYS, STRIP_ORDERS, STRIP_SIZES, useCaptionStrip, type StripDisplay, type StripOrder, type StripSize } from "./strip";

export function CaptionStripForm({ dict }: { dict: Dictionary }) {
  const text = dict.settings.captionStrip;
  const { strip, liveAvailable, ready, error, update, retry } = useCaptionStrip();
  const displays = STRIP_DISPLAYS.filter((d) => d !== "live" || liveAvailable);
  // A stored "live" without live captions shows as what the overlay shows in its place.
  const shown: StripDisplay = strip.display === "live" && !liveAvailable ? "source" : strip.display;
  const disabled = !ready;
  return (
    <section className="card caption-strip-form" aria-label={text.title} data-testid="caption-strip-form">
      <h3>{text.title}</h3>
      {error && (
        <p className="form-error" role="alert">
          {error === "load" ? text.loadFailed : text.saveFailed}{" "}
          <button type="button" onClick={retry}>
            {error === "load" ? text.retry : text.saveAgain}
          </button>
        </p>
      )}
      <label>
        {text.display}
        <select
          name="caption-strip-display"
          value={shown}
          disabled={disabled}
          onChange={(e) => update({ display: e.target.value as StripDisplay })}
        >
          {displays.map((d) => (
            <option key={d} value={d}>
              {text.displayOptions[d]}
            </option>
          ))}
        </select>
      </label>
      <p className="hint">{text.displayHints[shown]}</p>
      {liveAvailable && (shown === "both" || shown === "source") && (
        <label title={text.liveLineHint}>
          <input
            type="checkbox"
            name="caption-strip-live-line"
            checked={strip.liveLine}
            disabled={disabled}
            onChange={(e) => update({ liveLine: e.target.checked })}
          />
          {text.liveLine}
        </label>
      )}
      <label>
        {text.order}
        <select
          name="caption-strip-order"
          value={strip.order}
          disabled={disabled || shown !== "both"}
          onChange={(e) => update({ order: e.target.value as StripOrder })}
        >
          {STRIP_ORDERS.map((o) => (
            <option key={o} value={o}>
              {text.orders[o]}
            </option>
          ))}
        </select>
      </label>
      <label>
        {text.size}
        <select
          name="caption-strip-size"
          value={strip.size}
          disabled={disabled}
          onChange={(e) => update({ size: e.target.value as StripSize })}
        >
          {STRIP_SIZES.map((s) => (
            <option key={s} value={s}>
              {text.sizes[s]}
            </option>
          ))}
        </select>
      </label>
    </section>
  );
}

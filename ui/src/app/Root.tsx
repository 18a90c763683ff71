import { CaptionOverlay } from "../overlay/CaptionOverlay";
import { MainApp } from "./MainApp";

/** The page's root for its window: the caption overlay in "overlay", the main app elsewhere. */
export function Root({ label }: { label: string }) {
  return label === "overlay" ? <OverlayRoot /> : <MainApp />;
}

export function OverlayRoot() {
  return (
    <div className="frame" data-root="overlay">
      <CaptionOverlay />
    </div>
  );
}

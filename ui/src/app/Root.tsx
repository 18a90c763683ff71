import { CoreProbe } from "./CoreProbe";

/** The page's root for its window: the caption overlay in "overlay", the main app elsewhere. */
export function Root({ label }: { label: string }) {
  return label === "overlay" ? <OverlayRoot /> : <MainApp />;
}

export function MainApp() {
  return (
    <main className="frame" data-root="main">
      <h1>Orvenna</h1>
      <CoreProbe />
    </main>
  );
}

export function OverlayRoot() {
  return (
    <div className="frame" data-root="overlay">
      <CoreProbe />
    </div>
  );
}

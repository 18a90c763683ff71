import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { installGlobalErrorReports, reportUiError } from "./client/errors";
import { Root } from "./app/Root";
import { platform, windowLabel } from "./platform";
import "./styles.css";

// End-to-end runs drive the page's own platform module from the browser; the browser transport
// already hands the same rights to any script of this page, so exposing it adds none.
if (new URLSearchParams(globalThis.location.search).get("e2e") === "1") {
  (globalThis as { __ovPlatform?: unknown }).__ovPlatform = platform();
}

installGlobalErrorReports();

const element = document.getElementById("root");
if (element) {
  createRoot(element, {
    onUncaughtError: (error) => reportUiError("react.uncaught", error),
    onCaughtError: (error) => reportUiError("react.caught", error),
    onRecoverableError: (error) => reportUiError("react.recoverable", error),
  }).render(
    <StrictMode>
      <Root label={windowLabel()} />
    </StrictMode>,
  );
}

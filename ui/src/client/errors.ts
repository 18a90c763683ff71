import { reportUiError as sendUiError } from "../app/commands";

/** The text a UI error is reported with. */
export function uiErrorText(error: unknown): string {
  if (error instanceof Error) return `${error.name}: ${error.message}\n${error.stack ?? ""}`;
  if (typeof error === "string") return error;
  return "Non-string error";
}

/** The text a screen shows for a failure: the core's own text, or an exception's message. */
export function errorMessage(error: unknown): string {
  if (error instanceof Error) return error.message;
  return typeof error === "string" ? error : String(error);
}

/**
 * Sends a UI failure to the core's log. Safe on any failure path: it never throws, and a failed
 * delivery only leaves a console line.
 */
export function reportUiError(source: string, error: unknown): void {
  const failed = () => console.error(`Orvenna diagnostic delivery failed (${source})`);
  try {
    sendUiError(source, uiErrorText(error)).catch(failed);
  } catch {
    failed();
  }
}

let installed = false;

/** Reports the window's uncaught errors and unhandled rejections; once per page. */
export function installGlobalErrorReports(target: Window = window): void {
  if (installed) return;
  installed = true;
  target.addEventListener("error", (event: ErrorEvent) => {
    reportUiError("window.error", event.error ?? event.message);
  });
  target.addEventListener("unhandledrejection", (event: PromiseRejectionEvent) => {
    reportUiError("window.unhandledrejection", event.reason);
  });
}

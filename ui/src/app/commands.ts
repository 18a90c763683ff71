// The application commands the page calls, one typed function each. Page code calls these, never
// `invoke` with a command name of its own, so a command's name and argument keys live in one place.
import { invoke } from "../platform";

export type Phase = "idle" | "waiting" | "starting" | "running" | "stopping" | "error";

export interface ConnectionStatus {
  phase: Phase;
  message: string;
  lastError: string | null;
  revision: number;
  generation: number;
  roomMicrophone: boolean;
}

export const bridgeStatus = (): Promise<ConnectionStatus> => invoke<ConnectionStatus>("bridge_status");

/** Logs a failure of the page in the core's log; the core redacts both parts. */
export const reportUiError = (source: string, message: string): Promise<void> =>
  invoke<void>("report_ui_error", { source, message });

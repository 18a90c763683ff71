// A mock core with what the main window's frame calls: the keyring, the device and application
// lists, the status and error reports. Tests change a handler to make one of them fail.
import { createMockHost, type MockHost } from "../platform/mock";

export interface FrameHost extends MockHost {
  secrets: Map<string, string>;
  keyringDown: boolean;
}

export function createFrameHost(labels?: string[]): FrameHost {
  const host = createMockHost(labels) as FrameHost;
  host.secrets = new Map();
  host.keyringDown = false;
  host.handle("report_ui_error", () => null);
  host.handle("audio_device_snapshot", () => ({ inputs: [], outputs: [] }));
  host.handle("list_audio_applications", () => []);
  host.handle("bridge_status", () => ({ phase: "idle", message: "", lastError: null, revision: 0, generation: 0 }));
  host.handle("secret_get", ({ field }) => {
    if (host.keyringDown) throw "Secret Service is not available";
    return host.secrets.get(String(field)) ?? null;
  });
  host.handle("secret_set", ({ field, value }) => {
    if (host.keyringDown) throw "Secret Service is not available";
    if (value) host.secrets.set(String(field), String(value));
    else host.secrets.delete(String(field));
    return null;
  });
  return host;
}

// The application commands the page calls, one typed function each. Page code calls these, never
// `invoke` with a command name of its own, so a command's name and argument keys live in one place.
// Each wrapper hands back the command's own promise: no retry and no mapping happen here, so a
// caller always sees the core's error text.
import { invoke } from "../platform";

export type Phase = "idle" | "waiting" | "starting" | "running" | "stopping" | "error";

export interface ConnectionStatus {
  phase: Phase;
  message: string;
  lastError: string | null;
  revision: number;
  generation: number;
  roomMicrophone?: boolean;
}

/** Results whose shape belongs to the screens that read them; typed there. */
type Json = unknown;

export const bridgeStatus = (): Promise<ConnectionStatus> => invoke<ConnectionStatus>("bridge_status");
export const bridgePrepare = (): Promise<ConnectionStatus> => invoke<ConnectionStatus>("bridge_prepare");
export const bridgeStart = (settings: unknown, generation: number): Promise<ConnectionStatus & { micRevision?: number }> =>
  invoke("bridge_start", { settings, generation });
export const bridgeCancelWait = (generation: number): Promise<ConnectionStatus> =>
  invoke<ConnectionStatus>("bridge_cancel_wait", { generation });
export const bridgeStop = (): Promise<ConnectionStatus & { previousMicMode?: string }> => invoke("bridge_stop");
export type MicMode = "mute" | "original" | "translate";

export interface MicControlState {
  mode: MicMode;
  running: boolean;
  revision: number;
  generation: number;
}

export interface MicModeResult {
  state: MicControlState;
  previousMode: MicMode;
}

export const bridgeMicControlState = (): Promise<MicControlState> => invoke("bridge_mic_control_state");
/** `mode` null toggles; `expectedRevision` is left out of the arguments when not given. */
export const bridgeSetMicMode = (
  mode: MicMode | null,
  expectedRevision: number | null | undefined,
  generation: number,
): Promise<MicModeResult> =>
  invoke(
    "bridge_set_mic_mode",
    typeof expectedRevision === "number" ? { mode, expectedRevision, generation } : { mode, generation },
  );
export const bridgeSpeakText = (text: string): Promise<Json> => invoke("bridge_speak_text", { text });
export const bridgeSayPhrase = (label: string, text: string): Promise<Json> =>
  invoke("bridge_say_phrase", { label, text });
export const liveCaptionsAvailable = (): Promise<boolean> => invoke<boolean>("live_captions_available");
export const relayAvailable = (): Promise<boolean> => invoke<boolean>("relay_available");
export const relayProbe = (): Promise<{ auto: string; routes: { id: string; ms: number | null }[] }> =>
  invoke("relay_probe");
export const audioDeviceSnapshot = (): Promise<Json> => invoke("audio_device_snapshot");
export const meetingAudioOutput = (bundleId: string): Promise<Json> => invoke("meeting_audio_output", { bundleId });
export const prepareEchoDevices = (input: string, output: string, outputUid: string, bundleId: string): Promise<Json> =>
  invoke("prepare_echo_devices", { input, output, outputUid, bundleId });
export const listAudioApplications = (): Promise<{ bundleId: string; name: string; icon: string | null }[]> =>
  invoke("list_audio_applications");
export const listAudioDevicesWithBridgeDriverStatus = (): Promise<Json> =>
  invoke("list_audio_devices_with_bridge_driver_status");
export const bridgeAudioDriverStatus = (): Promise<Json> => invoke("bridge_audio_driver_status");
export const openBridgeAudioDriverInstaller = (): Promise<Json> => invoke("open_bridge_audio_driver_installer");
export const uninstallBridgeAudioDriver = (): Promise<Json> => invoke("uninstall_bridge_audio_driver");
export const microphonePermission = (): Promise<string> => invoke<string>("microphone_permission");
export const requestMicrophonePermission = (): Promise<string> => invoke<string>("request_microphone_permission");
export const checkAudioInput = (target: string, device: string | null, bundle: string): Promise<{ state: string; peak: number }> =>
  invoke("check_audio_input", { target, device, bundle });
export const openAudioPrivacy = (target: string): Promise<void> => invoke<void>("open_audio_privacy", { target });
export const testRealtimeEngine = (settings: unknown, engine: string): Promise<{ message: string; wavPath: string }> =>
  invoke("test_realtime_engine", { settings, engine });
export const exportText = (content: string, suggestedName: string): Promise<string> =>
  invoke<string>("export_text", { content, suggestedName });
export const exportAudio = (src: string, suggestedName: string): Promise<string> =>
  invoke<string>("export_audio", { src, suggestedName });
export const openExternalLink = (url: string): Promise<void> => invoke<void>("open_external_link", { url });
/** Logs a failure of the page in the core's log; the core redacts both parts. */
export const reportUiError = (source: string, message: string): Promise<void> =>
  invoke<void>("report_ui_error", { source, message });
export const serviceSummarizeMeeting = (
  transcript: string,
  primaryLanguage: string,
  secondaryLanguage: string,
): Promise<string> => invoke<string>("service_summarize_meeting", { transcript, primaryLanguage, secondaryLanguage });
export const setOverlayShareable = (shareable: boolean): Promise<void> =>
  invoke<void>("set_overlay_shareable", { shareable });
export const startOverlayDrag = (): Promise<void> => invoke<void>("start_overlay_drag");
export const updateStatus = (): Promise<Json> => invoke("update_status");
export const updateCheck = (): Promise<Json> => invoke("update_check");
export const updateDownload = (): Promise<Json> => invoke("update_download");
export const updateInstall = (): Promise<Json> => invoke("update_install");

/** One credential from the system keyring; null when none is kept for that field. */
export const secretGet = (field: string): Promise<string | null> => invoke<string | null>("secret_get", { field });
/** Keeps one credential in the system keyring; an empty value removes it. */
export const secretSet = (field: string, value: string): Promise<void> => invoke<void>("secret_set", { field, value });

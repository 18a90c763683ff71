// Echo and relay rules over the device records and probe results the core returns.
import type { Settings } from "./record";
import { physicalInput } from "./store";

export interface AudioDevice {
  name: string;
  looksVirtual?: boolean;
  isBridgeDevice?: boolean;
  isSystemDefault?: boolean;
  isBuiltInSpeaker?: boolean;
  isHeadphones?: boolean;
  routeSignature?: string;
  deviceUid?: string;
}

export interface DeviceListing {
  inputs: AudioDevice[];
  outputs: AudioDevice[];
}

export function externalEchoActive(record: Settings, output: AudioDevice | null | undefined): boolean {
  return (
    !!output?.deviceUid &&
    !output.isBuiltInSpeaker &&
    record.externalEchoProcessing &&
    record.externalEchoOutputUid === output.deviceUid
  );
}

export function echoCancellationNeeded(record: Settings, output: AudioDevice | null | undefined): boolean {
  if (!output) return false;
  return !!output.isBuiltInSpeaker || (!output.isHeadphones && !externalEchoActive(record, output));
}

export interface EchoPlan {
  input: string;
  output: string;
  outputUid: string;
  changesInput: boolean;
  changesOutput: boolean;
}

export function echoAlignmentPlan(
  record: Settings,
  listing: DeviceListing,
  meetingOutput: AudioDevice | null | undefined,
): EchoPlan | null {
  const input = physicalInput(listing.inputs, record.realInputDevice);
  const output = meetingOutput
    ? listing.outputs.find(
        (d) =>
          d.deviceUid === meetingOutput.deviceUid &&
          d.routeSignature === meetingOutput.routeSignature &&
          !d.looksVirtual &&
          !d.isBridgeDevice,
      )
    : undefined;
  if (!input || !output) return null;
  return {
    input: input.name,
    output: output.name,
    outputUid: output.deviceUid ?? "",
    changesInput: !input.isSystemDefault,
    changesOutput: !output.isSystemDefault,
  };
}

export function relayProbeSummary(
  probe: { routes: { id: string; ms: number | null }[] },
  labels: Readonly<Record<string, string>>,
  failed: string,
): string {
  return probe.routes
    .map((r) => `${labels[r.id] ?? r.id} ${typeof r.ms === "number" ? `${r.ms} ms` : failed}`)
    .join(" · ");
}

// The sound and devices panel's own texts, kept beside the panel rather than in the dictionary.
const table = {
  title: ["Sound and devices", "声音与设备"],
  microphoneBlock: ["Microphone", "麦克风"],
  meetingBlock: ["Meeting audio", "会议声音"],
  granted: ["Ready", "已就绪"],
  "not-determined": ["Permission needed", "需要授权"],
  denied: ["Not allowed", "未授权"],
  restricted: ["Restricted", "受限制"],
  unavailable: ["Unavailable", "无法读取"],
  notRead: ["Checking…", "正在检查…"],
  levelChecking: ["Checking…", "正在检测…"],
  audible: ["Sound received", "已检测到声音"],
  silent: ["No sound", "未检测到声音"],
  inputLabel: ["Input device", "输入设备"],
  systemDefault: ["System default", "系统默认"],
  absentSuffix: ["unavailable", "不可用"],
  allow: ["Allow microphone", "允许使用麦克风"],
  listening: ["Listening…", "正在检测…"],
  testMicrophone: ["Test microphone", "检测麦克风"],
  openSettings: ["Open System Settings", "打开系统设置"],
  silentMicrophoneHint: ["Speak into the selected microphone, then test again.", "请对着所选麦克风说几句话后重新检测。"],
  deniedHint: ["Allow {product} to use the microphone in System Settings.", "请在系统设置中允许{product}使用麦克风。"],
  restrictedHint: ["This permission is restricted by a device policy.", "此权限由设备管理策略限制。"],
  unavailableHint: [
    "Could not read the microphone permission. Check System Settings.",
    "未能读取麦克风权限，请在系统设置中检查。",
  ],
  promptHint: ["Respond to the system prompt.", "请在系统授权窗口中选择是否允许。"],
  appLabel: ["Meeting app", "会议软件"],
  appEmpty: ["Choose an open app", "选择已打开的会议软件"],
  appClosed: ["Selected app (not open)", "已选软件（尚未打开）"],
  checkMeeting: ["Check meeting audio", "检测会议声音"],
  meetingFirstHint: ["Play some sound in the meeting before checking.", "检测前，先让会议播放一段声音。"],
  meetingSilentHint: [
    "No sound detected. Check that your meeting is playing sound, then try again.",
    "未检测到声音。请确认会议正在播放声音，然后重新检测。",
  ],
  statusUnknown: [
    "Could not confirm the translation status. Try again shortly.",
    "暂时无法确认翻译状态，请稍后重试。",
  ],
  busy: ["Stop translation before testing sound.", "请先停止翻译，再进行声音检测。"],
  microphoneFailed: [
    "Could not test the microphone. Check the input device and try again.",
    "未能检测麦克风，请检查输入设备后重试。",
  ],
  meetingFailed: [
    "Could not test meeting audio. Check that the meeting is playing sound and try again.",
    "未能检测会议声音，请确认会议正在播放声音后重试。",
  ],
  requestFailed: ["Could not get microphone access. Check System Settings.", "未能获取麦克风权限，请在系统设置中检查。"],
  settingsFailed: ["Could not open System Settings. Try again.", "未能打开系统设置，请重试。"],
} as const;

export type SoundText = { readonly [K in keyof typeof table]: string };

export function soundTexts(uiLocale: string): SoundText {
  const column = uiLocale === "en" ? 0 : 1;
  return Object.fromEntries(Object.entries(table).map(([k, v]) => [k, v[column]])) as SoundText;
}

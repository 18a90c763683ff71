// The page's English texts. Other locales are typed from this one, so a key missing there fails
// to compile rather than showing a blank.
export const en = {
  app: {
    bridge: "Meeting",
    settings: "Settings",
    uiLanguage: "UI language",
    loadFailed: "Could not load your saved settings. Retry without replacing them.",
    retryLoad: "Retry",
    saveFailed: "Your changes could not be saved. Keep Orvenna open and try saving again.",
    retrySave: "Save again",
    english: "English",
    chinese: "中文",
  },
  feedback: {
    failed: "Unable to complete this action. Please try again.",
    idleTimeout:
      "Translation stopped automatically after 10 minutes of silence. Start it again whenever you are ready.",
    summaryProviderError: "The summary service could not finish. Try again later.",
    summaryInvalid: "The bilingual summary is incomplete. Please regenerate.",
    summaryTimeout: "The summary took too long to generate. Try again later; you can also export the transcript.",
    summaryConnectionFailed: "Could not connect to the summary service. Try again later.",
    summaryOutputLimit: "The summary exceeded its output limit. Export the transcript to keep the full meeting record.",
    summaryRateLimited: "Too many summaries in a row. Wait a moment and try again.",
    summaryTooLarge: "This meeting is too long to summarise in one go. Export the transcript instead.",
    summaryUnavailable: "Meeting summaries are not available right now. Try again later.",
    tryLater: "The service is busy right now. Please try again in a moment.",
    network: "Could not connect to the service. Check your connection and try again.",
    playback: "Could not play the audio. Check the Mac sound output and try again.",
    stopFirst: "Stop translation before running this test.",
    missingKey: "A key needed by the chosen services is missing. Enter it under Settings → Translation.",
    authentication: "A service refused the key. Check it under Settings → Translation.",
    quota: "A service's quota, balance or rate limit was reached. Try again later or check your account.",
  },
  live: {
    captionsUnavailable: "Your captions are unavailable right now. Your original voice is unaffected.",
    originalBlocksSynthesis: "Your microphone is on Original. Switch to Translate or Mute to play this.",
    audioCheckTimedOut: "Checking audio devices took too long. Wait a moment; Orvenna will check again automatically.",
    microphonePermissionRequired: "Microphone access is required. Allow Orvenna in Audio settings before starting.",
    microphoneUnavailable: "The selected microphone is disconnected. Choose an available microphone in Audio settings.",
    summaryCopyLanguage: "Copy {language}",
    statusMessages: {
      idle: "Idle.",
      starting: "Opening audio devices...",
      running: "Running.",
      stopping: "Releasing microphone…",
      stopped: "Stopped.",
    },
    audioErrors: {
      meetingOutputUnreadable:
        "Cannot determine the meeting app’s playback device. Check the app selected next to Start, then check its speaker setting.",
      physicalDevicesRequired:
        "Choose an available microphone in Orvenna Audio settings and physical headphones or speakers in your meeting app.",
      meetingAudioNotReady: "Join a meeting or play its speaker test. Orvenna will check for meeting audio automatically.",
      meetingPhysicalOutput:
        "In your meeting app, select physical headphones or speakers instead of an aggregate or virtual output, then retry.",
      echoUnavailable: "Echo cancellation could not start. Retry, or select headphones in your meeting app.",
      roomCaptionsUnavailable: "Room captions could not start. Check your connection and try again.",
      microphoneUnavailable:
        "Orvenna stopped because the microphone sent no audio data. Check its connection and allow Orvenna in System Settings → Privacy & Security → Microphone, then start again.",
      echoOutputMismatch:
        "Mac sound settings need to match the meeting device. Return to Orvenna and use Sync settings and start.",
      meetingAppRequired: "Choose your meeting app next to Start, then retry.",
      micDriverRequired:
        "In Settings → Audio, install the virtual microphone, then retry. Do this after your meeting because installation briefly stops audio.",
      meetingAppClosed: "Open the meeting app selected next to Start, then retry.",
      wrongMeetingApp: "Next to Start, select the app you use for meetings, such as Teams or Tencent Meeting.",
      oldSpeakerRoute:
        "In your meeting app, set Speaker to your headphones or speakers and Microphone to Orvenna Microphone, then retry.",
      captureUnavailable:
        "No meeting audio was received. Check the meeting speaker, then allow Orvenna in Mac System Settings → Privacy & Security → Screen & System Audio Recording and retry.",
      captureSilent:
        "No sound has been received from the meeting yet. If someone is speaking, check the selected meeting app, its speaker, and Orvenna’s system audio recording permission.",
      formatChanged:
        "The audio device changed. Original meeting audio has been restored. Stop and start Orvenna again to resume captions and translation.",
      captureStopped: "The audio device changed. Stop and start Orvenna again to resume captions and translation.",
      listAppsFailed: "Could not load the app list. Open your meeting app, then refresh the sound source list.",
    },
  },
  settings: {
    audioCaptureDenied:
      "macOS interrupted access to meeting audio. Reconnect; if it happens again, check audio recording access in System Settings.",
    audioCaptureInterrupted: "The audio connection was interrupted. Reconnect to continue; your microphone stays muted.",
    realtimeIncomingInterrupted:
      "The translation connection is unstable. Some of the other speaker’s words may be missing; ask them to repeat.",
    realtimeInterrupted: "The translation connection is unstable. Some speech may be missing; please repeat the last sentence.",
    audioRestoreFailed: "Could not restore the previous Mac audio devices. Check System Settings → Sound before retrying.",
    audioFaultStopped: "The audio route changed. Reconnect to continue; your microphone stays muted.",
    echoAlignmentRequired:
      "Echo cancellation needs matching Mac sound settings. Return to Orvenna and choose Sync settings and start.",
    meetingOutputAmbiguous:
      "Multiple meeting outputs were detected. Select one physical speaker or headset in your meeting app, then retry.",
    audioStartupRouteChanged: "The audio route changed during startup. Check your devices and start again.",
    microphoneStopFirst: "Stop translation before changing the microphone.",
    devicesReconnect: "Test again after changing devices.",
    devicesUnavailable: "Could not read the sound devices. Refresh the list to try again.",
  },
} as const;

type Widen<T> = { readonly [K in keyof T]: T[K] extends string ? string : Widen<T[K]> };

/** A dictionary: every locale has exactly the English keys, with its own texts. */
export type Dictionary = Widen<typeof en>;

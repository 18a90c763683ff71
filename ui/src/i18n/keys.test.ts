import { en } from "./en";

// Every key the page's texts are looked up by, per section.
const KEYS: Record<string, string> = {
  feedback: "success failed missingKey authentication quota network stopFirst playback idleTimeout summaryUnavailable summaryTooLarge summaryRateLimited summaryInvalid summaryProviderError summaryTimeout summaryConnectionFailed summaryOutputLimit tryLater",
  updates: "title version available check download install phases.idle phases.checking phases.current phases.available phases.downloading phases.ready phases.installing phases.error errors.check errors.download errors.install errors.audio-active errors.connection",
  help: "guide audioTroubleshooting",
  setup: "title intro setUpLater stepsLabel steps.sound steps.microphone steps.try ready back continue finish micTitle micBody micReady micReadyDevice micSystemDefault micAllow micDenied micRestricted micUnavailable micOpenSettings micPrompting micAdvancedToggle driverTitle driverIntro meetingTitle meetingBody meetingStep1 meetingStep2 meetingHint tryHint connectionChecking connectionReady connectionConnected connectionOffline helpPrefix incomplete saveError",
  about: "title privacyNote privacy terms guide audio contact support supportEmail supportSubject",
  app: "bridge settings uiLanguage loadFailed retryLoad saveFailed retrySave english chinese",
  live: "bridge backlogOutgoing backlogIncoming overlayToggle overlayToggleTitle retry reconnect audioPaused typeToSpeakPlaceholder typeToSpeakSend typeToSpeakTitle closeTypeToSpeak notStarted idleStopped captionsUnavailable outgoingSentenceFailed incomingSentenceFailed originalBlocksSynthesis lagChip lagChipTitle totalChipTitle startBridge audioSetupNeeded waitingForMeeting awaitingMeeting awaitingMeetingBody meetingAudioUnavailable sourceApps.roomMicrophone sourceApps.roomHint sourceApps.open sourceApps.meetings sourceApps.browsers sourceApps.other sourceApps.current sourceApps.search sourceApps.empty sourceApps.noMatches waitingSettingsChanged pickSourceFirst startBeforeMeeting audioNotReady audioCheckTimedOut microphoneUnavailable microphonePermissionRequired checkingAudio connectionUnavailable preparingAudio syncAndStart openAudioSettings stop micLabel mic.mute mic.original mic.translate micMuteTitle micOriginalTitle micTranslateTitle originalLiveWarning settingsChangedBody settingsChangedRestart addCredentialsTitle credentialNames.openai credentialNames.gemini credentialNames.openspeech credentialNames.ark credentialNames.soniox dismiss warnings.title warnings.clear you them captionsTitle earlierCaptions latestCaptions collapseCaptions expandCaptions captionsEmpty clearCaptions clearCaptionsTitle exportTranscript exportTranscriptTitle exportContent exportOriginal exportBilingual exportTranslation exportTimeHint exportCopy exportDownload exportDownloadSrt exportHeading dialogClose summaryButton summaryTitle summaryLoading summaryCopy summaryCopyLanguage summaryCopyFailed summaryInvalid summaryCopied summaryRegenerate statusLabel listeningSummary.captions-only listeningSummary.full listeningSummary.off duckSummary statusMessages.stopping statusMessages.idle statusMessages.starting statusMessages.running statusMessages.stopped audioErrors.meetingAppRequired audioErrors.micDriverRequired audioErrors.physicalDevicesRequired audioErrors.meetingPhysicalOutput audioErrors.meetingAppClosed audioErrors.meetingOutputUnreadable audioErrors.meetingAudioNotReady audioErrors.wrongMeetingApp audioErrors.oldSpeakerRoute audioErrors.captureUnavailable audioErrors.captureSilent audioErrors.formatChanged audioErrors.captureStopped audioErrors.listAppsFailed audioErrors.microphoneUnavailable audioErrors.echoUnavailable audioErrors.roomCaptionsUnavailable audioErrors.echoOutputMismatch audioHelp tapToStop playSource playTranslated downloadSource downloadTranslated downloadSaved copySource copyTranslated copied noSpeechYet now ago phases.idle phases.starting phases.running phases.stopping phases.error",
  settings: "menuTitle sections.setup sections.general sections.translate sections.captions sections.audio sections.about test testing languages captionStrip.loadFailed captionStrip.saveFailed captionStrip.title captionStrip.display captionStrip.displayOptions.both captionStrip.displayOptions.translation captionStrip.displayOptions.source captionStrip.displayOptions.presentation captionStrip.displayOptions.live captionStrip.displayHints.both captionStrip.displayHints.translation captionStrip.displayHints.source captionStrip.displayHints.presentation captionStrip.displayHints.live captionStrip.liveLine captionStrip.liveLineHint captionStrip.order captionStrip.orderSourceFirst captionStrip.orderTranslationFirst captionStrip.size captionStrip.sizes.small captionStrip.sizes.medium captionStrip.sizes.large captionStrip.sizes.xl captionStrip.sizes.xxl captionStrip.sizes.xxxl uiLanguage iSpeak theySpeak engineTitle engineHint engineGroupRealtime engineGroupStaged engines.realtime-openai.name engines.realtime-openai.desc engines.realtime-gemini.name engines.realtime-gemini.desc engines.realtime-doubao.name engines.realtime-doubao.desc engines.staged-doubao.name engines.staged-doubao.desc engines.staged-openai.name engines.staged-openai.desc doubaoVoiceTitle doubaoVoiceHint doubaoVoices.clone.name doubaoVoices.clone.desc doubaoVoices.female.name doubaoVoices.female.desc doubaoVoices.male.name doubaoVoices.male.desc doubaoVoices.custom.name doubaoVoices.custom.desc doubaoCustomVoicePick doubaoCustomVoiceId doubaoCustomVoiceResource doubaoCustomVoiceResourceHint doubaoCustomVoiceIsClone doubaoCustomVoiceIsCloneHint voiceLang.multi voiceLang.zhEn voiceLang.en voiceLang.zh voiceGender.female voiceGender.male quickPhrasesTitle quickPhrasesHint quickPhrasesPlaceholder doubaoOptionsTitle doubaoOptionsHint doubaoDenoise doubaoDenoiseHint doubaoSpeechRate translatedVoice voice voices.own voices.female voices.male voices.preview voices.stop voices.ownNoPreview voices.nonZhEnHint relayRoute relayRouteHint relayRoutes.auto relayRoutes.china relayRoutes.global relayTest relayFailed doubaoCorrectWords doubaoCorrectWordsHint doubaoTablesTitle doubaoTablesHint doubaoBoostingTableId doubaoRegexTableId doubaoGlossaryTableId doubaoCorpusTitle doubaoCorpusHint doubaoCorpusOtherEngine doubaoHotWords doubaoHotWordsHint doubaoGlossary doubaoGlossaryHint engineTestTitle incomingModeTitle incomingModeDescriptions.captions-only incomingModeDescriptions.full incomingModeDescriptions.off incomingModeFull incomingModeCaptions incomingModeOff incomingModeFullNeedsRealtime captionEngineTitle captionEngines.doubao-s2t.name captionEngines.doubao-s2t.desc captionEngines.soniox.name captionEngines.soniox.desc keysTitle keysHint requiredBadge apiKey openAiCredentials openAiHint geminiCredentials geminiHint doubaoSpeechCredentials doubaoSpeechHint openspeechAppId openspeechAccessToken asrResourceId asrResourceHint ttsResourceId ttsResourceHint doubaoLlmCredentials doubaoLlmHint arkApiKey modelId doubaoModelHint sonioxCredentials sonioxHint pasteFromConsole pasteFromArk hideValue showValue hide show audioRouting virtualMicrophone meetingApplication pickApplication applicationClosed meetingApplicationHelp directAudioSetup refreshDevices devicesUnavailable noMicrophone refreshing refreshed audioRoutingHint enumerateDevicesError devicesReconnect driverMaintenance realMicrophone meetingPlayback meetingPlaybackAutomatic meetingPlaybackUnavailable meetingPlaybackHelp echoAwaitingMeeting meetingOutputAmbiguous microphoneStopFirst microphoneChangeFailed pickDevice pickDeviceSystemDefault systemDefaultSuffix echoExternalActive echoHeadphoneProtection echoUnknownProtection echoExternalProcessing echoExternalProcessingHint echoEnable realtimeInterrupted realtimeIncomingInterrupted audioStopFirst audioRestoreFailed audioSetupFailed echoAlignIntro echoAlignInput echoAlignOutput echoAlignAction echoAlignBusy echoAutoEnabled echoBuiltInProtection deviceUnavailable audioStartupRouteChanged audioFaultStopped audioCaptureDenied audioCaptureInterrupted echoAlignmentRequired echoSpeakerWarning echoUsageHint echoAec driver.installed driver.update driver.updateAvailable driver.legacySpeakerHelp driver.readyHelp driver.installHelp driver.installedDevicesNotReady driver.notInstalled driver.checking driver.available driver.installerUnavailable driver.filesInstalled driver.cachedDevices driver.expectedDevices driver.reinstall driver.install driver.opening driver.checkingShort driver.uninstalling driver.uninstall",
  overlay: "title windowTitle youLabel behind waiting listening roomListening close fold unfold clearScreen shareWindow pinWindow shareableBadge displayLabel mic.mute mic.original mic.translate display.both display.translation display.source display.presentation display.live roomSpeechLabel",
};

type Tree = { readonly [key: string]: string | Tree };
const leaves = (tree: Tree, path = ""): string[] =>
  Object.entries(tree).flatMap(([k, v]) => (typeof v === "string" ? [path + k] : leaves(v, `${path}${k}.`)));

// Keys the overlay, caption strip and meeting screens still keep under names of their own; each
// entry goes once its screen takes the listed name.
const NOT_YET_RENAMED = {
  missing: [
    "settings.captionStrip.orderSourceFirst",
    "settings.captionStrip.orderTranslationFirst",
    "overlay.title",
    "overlay.listening",
    "overlay.roomListening",
    "overlay.close",
    "overlay.clearScreen",
    "overlay.shareWindow",
    "overlay.pinWindow",
    "overlay.shareableBadge",
    "overlay.mic.mute",
    "overlay.mic.original",
    "overlay.mic.translate",
  ],
  extra: [
    "live.audioHelpRoute",
    "live.audioHelpAuto",
    "live.sourceApps.refresh",
    "settings.captionStrip.orders.source-first",
    "settings.captionStrip.orders.translation-first",
    "settings.captionStrip.retry",
    "settings.captionStrip.saveAgain",
    "overlay.themLabel",
    "overlay.waitingForAudio",
    "overlay.waitingForSpeech",
    "overlay.statusUnreadable",
    "overlay.startTranslation",
    "overlay.retry",
    "overlay.clear",
    "overlay.makeShareable",
    "overlay.shareable",
    "overlay.shareableTitle",
    "overlay.hide",
    "overlay.earlierCaptions",
    "overlay.latestCaptions",
    "overlay.chip.listening",
    "overlay.chip.mute",
    "overlay.chip.original",
    "overlay.chip.translate",
    "overlay.chip.idle",
    "overlay.chip.waiting",
    "overlay.chip.starting",
    "overlay.chip.stopping",
    "overlay.chip.error",
  ],
};

it("the dictionary holds exactly the page's 497 keys, apart from the renames still to come", () => {
  const expected = Object.entries(KEYS).flatMap(([section, keys]) => keys.split(" ").map((k) => `${section}.${k}`));
  expect(expected).toHaveLength(497);
  const actual = leaves(en);
  expect({
    missing: expected.filter((k) => !actual.includes(k)),
    extra: actual.filter((k) => !expected.includes(k)),
  }).toEqual(NOT_YET_RENAMED);
});

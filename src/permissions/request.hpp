#pragma once
// The permission commands' bodies that need the application state.

#include "permissions/permissions.hpp"
#include "platform/webview/app.hpp"
#include "rt/task.hpp"
#include "state/app_state.hpp"

namespace permissions {

// The permission as it is now.
MicrophonePermission microphone_permission();

// Asks the user for the microphone when nobody has decided yet, and answers the permission read
// afterwards. Refused with "Stop translation before checking audio" while a bridge runs or starts
// (the lifecycle lock is only tried, and held until the answer is in); "Unable to request
// microphone permission" when the request ends without an answer.
rt::Task<MicrophonePermission> request_microphone_permission(state::AppState& state);

// Whose audio a check or a settings pane is about: the user's microphone, or the meeting
// application's audio (screen and system audio recording).
enum class AudioTarget { Microphone, System };

// Opens the system's privacy pane for `target` from the main thread. "Unable to open System
// Settings" when the main thread cannot be reached; "Open System Settings → Privacy & Security
// manually" when the pane was refused or no answer came.
rt::Task<void> open_audio_privacy(platform::webview::AppHandle app, AudioTarget target);

}  // namespace permissions

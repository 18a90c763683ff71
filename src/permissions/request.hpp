#pragma once
// The permission commands' bodies that need the application state.

#include "permissions/permissions.hpp"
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

}  // namespace permissions

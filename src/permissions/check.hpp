#pragma once
// The set-up guide's level check: 3 s of the chosen microphone, or of the meeting application's
// audio, measured while no bridge can start.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "permissions/permissions.hpp"
#include "permissions/request.hpp"
#include "pipeline/orchestrator/audio_parts.hpp"
#include "rt/task.hpp"
#include "state/app_state.hpp"

namespace permissions {

// Opens the meeting application's audio for a check; destroying the result stops it. Throws
// error::OvError with the text the user sees.
using SystemAudioOpener =
    std::function<std::unique_ptr<pipeline::orchestrator::CaptureStream>(const std::string& bundle)>;

// The meeting-audio capture installs its opener here; until it does, a "system" check fails with
// kSystemAudioUnavailable.
void set_system_audio_opener(SystemAudioOpener opener);
inline constexpr const char* kSystemAudioUnavailable = "Meeting audio capture is not available";

// Refused with "Stop translation before checking audio" while a bridge runs or starts (the
// lifecycle lock is only tried, and held through the check). The capture is opened, measured and
// released on the blocking pool. "microphone": "Microphone permission is required" unless granted;
// `device` (or, without one, the system default input) must be an input that is neither the virtual
// microphone nor virtual-looking, else "Selected microphone is unavailable". Open failures keep
// their own texts; a check that ends without a result is "Audio check interrupted".
rt::Task<InputCheck> check_audio_input(state::AppState& state, AudioTarget target, std::optional<std::string> device,
                                       std::string bundle);

}  // namespace permissions

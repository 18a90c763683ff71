#pragma once
// The blocking stages of a bridge start, each run on the blocking pool and awaited before the next:
// route preflight, meeting-output validation, microphone, meeting capture, post-open route check.
// A stage returns its result or throws one OvError and leaves nothing open behind it.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "audio/route/route.hpp"
#include "pipeline/orchestrator/audio_backend.hpp"

namespace pipeline::orchestrator {

// The virtual microphone, found among the outputs by exactly this name.
inline constexpr const char* kVirtualMicrophoneName = "Orvenna Microphone";

// Stage 1: the virtual microphone must exist before the meeting application's outputs are read.
audio::route::RouteSnapshot route_preflight(const AudioBackend& audio, const std::string& incoming_app,
                                            const std::optional<std::string>& real_input_device,
                                            const std::optional<std::string>& override_uid, bool external_processing);

// Stage 2: NUL bytes are refused before the native call.
void validate_meeting_output(const AudioBackend& audio, const std::string& incoming_app,
                             const std::string& output_name);

// Stage 3.
std::unique_ptr<CaptureStream> open_microphone(const AudioBackend& audio, const std::string& name, bool aec);

// Stage 4.
ProcessCapture open_meeting_capture(const AudioBackend& audio, const std::string& incoming_app, bool mute,
                                    std::optional<std::string> output_name);

// Stage 5: the route read again after the paths opened. A moved route throws the route-changed
// error as it is; any other failure is wrapped in the same sentence followed by its text.
audio::route::RouteSnapshot post_open_check(const AudioBackend& audio, const audio::route::RouteSnapshot& before,
                                            const std::string& incoming_app,
                                            const std::function<void(std::chrono::milliseconds)>& sleep);

}  // namespace pipeline::orchestrator

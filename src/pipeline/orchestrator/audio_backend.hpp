#pragma once
// What the bridge start and its monitors call in the audio layer, gathered in one record that the
// set-up step registers as managed state. Every call blocks: the bridge makes them on the blocking
// pool only. Failures are thrown as OvError with the audio layer's own texts.
//
// A member left unset means this build has no such part of the audio layer; calling it fails the
// start with "... is not available in this build".

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/devices/devices.hpp"
#include "audio/process/native/process_output.hpp"
#include "pipeline/orchestrator/audio_parts.hpp"
#include "pipeline/orchestrator/modes.hpp"
#include "rt/spsc_ring.hpp"

namespace pipeline::orchestrator {

// The meeting application's tap: its guard (the bridge keeps the only strong reference) and the
// ring its IO fills.
struct ProcessCapture {
  std::shared_ptr<ProcessGuard> guard;
  rt::RingConsumer<float> consumer;
  std::uint32_t sample_rate = 16000;
};

// The cells the virtual microphone's render callback reads to play the user's own voice.
struct OriginalVoiceBinding {
  SharedMicMode mode;
  SharedCounter generation;
};

struct AudioBackend {
  std::function<audio::devices::DeviceListing()> list_devices;
  // The outputs the meeting application plays to; `log` writes the route preflight line.
  std::function<std::vector<audio::process::ProcessOutput>(std::string_view bundle_id, bool log)> meeting_outputs;
  // The native output validation: true, or false with a NUL-terminated message in `error`.
  std::function<bool(const char* bundle_id, const char* output_name, char* error, std::size_t error_size)>
      validate_output;
  std::function<std::unique_ptr<CaptureStream>(const std::string& device_name, bool voice_processing)> open_input;
  std::function<ProcessCapture(const std::string& bundle_id, bool mute, std::optional<std::string> output_name)>
      open_process;
  // `hold` silences the stream while set; `original` binds the user's own voice (virtual microphone).
  std::function<std::unique_ptr<PlaybackStream>(const std::string& device_name, SharedFlag hold,
                                                std::optional<OriginalVoiceBinding> original)>
      open_output;
  std::function<void()> require_microphone_permission;
};

}  // namespace pipeline::orchestrator

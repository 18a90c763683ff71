/*
 * Fills one record of callables that connects the pipeline to device listing, capture, playback
 * and the microphone permission. The device work happens when an entry is called, not while the
 * record is filled. The lambdas capture nothing, so the record can outlive this function.
 */
#include "lib/audio_backend.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "audio/capture/capture.hpp"
#include "audio/devices/devices.hpp"
#include "audio/native/ov_audio.h"
#include "audio/playback/playback.hpp"
#include "audio/process/native/capture.hpp"
#include "audio/process/native/process.hpp"
#include "permissions/permissions.hpp"

namespace lib {

// The audio layer as the bridge calls it.
pipeline::orchestrator::AudioBackend audio_backend() {
  namespace orc = pipeline::orchestrator;
  orc::AudioBackend audio;
  audio.list_devices = &audio::devices::list_device_names;
  audio.meeting_outputs = &audio::process::native::read_output_snapshot;
  audio.validate_output = &ov_process_validate_output;
  audio.open_input = [](const std::string& name, bool voice_processing) -> std::unique_ptr<orc::CaptureStream> {
    return audio::capture::open_input(name, voice_processing);
  };
  audio.open_process = [](const std::string& bundle_id, bool mute,
                          std::optional<std::string> output_name) -> orc::ProcessCapture {
    // mute and output_name change places here: the record's entry takes mute second, open_process
    // takes it last.
    auto capture = audio::process::native::open_process(bundle_id, output_name, mute);
    // Braces evaluate left to right, so the guard is fetched before the consumer is taken. The
    // local capture is destroyed on return.
    return {capture.guard(), capture.take_consumer(), capture.sample_rate()};
  };
  audio.open_output = [](const std::string& name, orc::SharedFlag hold,
                         std::optional<orc::OriginalVoiceBinding> original) -> std::unique_ptr<orc::PlaybackStream> {
    // Stays empty without a binding; otherwise mode and generation are repacked into the type
    // playback takes.
    std::optional<audio::playback::OriginalControl> control;
    if (original) control = audio::playback::OriginalControl{original->mode, original->generation};
    return audio::playback::open(name, std::move(hold), std::move(control));
  };
  audio.require_microphone_permission = &permissions::require_microphone_permission;
  return audio;
}

}  // namespace lib

/*
 * Checks that system audio or a microphone can be captured, by opening it, measuring its consumer
 * and closing it again. check_audio_input refuses when the lifecycle lock is taken or a bridge
 * exists, and holds that lock while the capture runs on the blocking pool. An OvError raised there
 * is stored and thrown again after the await.
 */
#include "permissions/check.hpp"

#include <mutex>

#include "audio/capture/capture.hpp"
#include "audio/devices/devices.hpp"
#include "error/ov_error.hpp"

namespace permissions {

namespace {

std::mutex g_opener_m;
SystemAudioOpener g_opener;

SystemAudioOpener system_audio_opener() {
  // Returns a copy, so the opener is called without the mutex held and may be replaced meanwhile.
  std::lock_guard lock(g_opener_m);
  return g_opener;
}

InputCheck check_system(const std::string& bundle) {
  auto opener = system_audio_opener();
  if (!opener) throw error::OvError::other(kSystemAudioUnavailable);
  auto capture = opener(bundle);
  auto consumer = capture->take_consumer();
  auto result = measure(consumer);
  capture.reset();
  return result;
}

InputCheck check_microphone(const std::optional<std::string>& device) {
  if (read_microphone_permission() != MicrophonePermission::Granted)
    throw error::OvError::other("Microphone permission is required");
  const auto listing = audio::devices::list_device_names();
  const audio::devices::AudioDevice* chosen = nullptr;
  for (const auto& d : listing.inputs) {
    // Virtual and bridge devices are passed over even when named explicitly or set as the system
    // default.
    if (d.looks_virtual || d.is_bridge_device) continue;
    // Without a requested name the system default is taken; a name that is not found does not fall
    // back to it.
    if (device ? d.name == *device : d.is_system_default) {
      chosen = &d;
      break;
    }
  }
  if (chosen == nullptr) throw error::OvError::other("Selected microphone is unavailable");
  auto stream = audio::capture::open_input(chosen->name, false);
  auto result = measure(stream->consumer());
  stream.reset();
  return result;
}

}  // namespace

void set_system_audio_opener(SystemAudioOpener opener) {
  std::lock_guard lock(g_opener_m);
  g_opener = std::move(opener);
}

rt::Task<InputCheck> check_audio_input(state::AppState& state, AudioTarget target, std::optional<std::string> device,
                                       std::string bundle) {
  auto guard = state.lifecycle.try_lock();
  if (!guard || state.has_bridge()) throw error::OvError::other("Stop translation before checking audio");
  std::optional<InputCheck> result;
  std::optional<error::OvError> failure;
  // The capture is released inside the blocking run, so it is gone before the lock is.
  co_await rt::spawn_blocking([&] {
    try {
      result = target == AudioTarget::System ? check_system(bundle) : check_microphone(device);
    } catch (const error::OvError& e) {
      failure = e;
    }
  });
  if (failure) throw *failure;
  if (!result) throw error::OvError::other("Audio check interrupted");
  co_return *result;
}

}  // namespace permissions

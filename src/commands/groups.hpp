#pragma once
// The registration call of each group of commands; table.cpp calls those whose bodies exist.

#include <memory>

#include "commands/dispatcher.hpp"
#include "commands/lifecycle.hpp"
#include "platform/keychain/keychain.hpp"

namespace commands {

// bridge_mic_control_state, bridge_set_mic_mode, bridge_say_phrase, bridge_speak_text,
// live_captions_available, relay_available.
void register_mic(Table& table);
// set_overlay_shareable, start_overlay_drag.
void register_overlay(Table& table);
// microphone_permission, request_microphone_permission, open_audio_privacy.
void register_permissions(Table& table);
// relay_probe, service_summarize_meeting.
void register_service(Table& table);
// report_ui_error.
void register_ui_errors(Table& table);
// audio_device_snapshot, list_audio_devices, list_audio_devices_with_bridge_driver_status,
// list_audio_applications, meeting_audio_output, prepare_echo_devices, set_system_microphone.
// The driver status needs a DriverEnvironment in the managed state.
void register_devices(Table& table);
// export_text, export_audio, open_external_link.
void register_exports(Table& table);

// update_status, update_check, update_download, update_install. The update state and its
// environment are managed by the set-up step.
void register_updates(Table& table);

// test_realtime_engine. Tests may manage shortened pipeline::s2s::RoundtripTiming limits.
void register_engine_test(Table& table);

// The keyring the secret commands use, managed by the set-up step (an in-memory one in tests).
struct SharedKeychain {
  std::shared_ptr<platform::keychain::Keychain> keychain;
};
// secret_get, secret_set.
void register_secrets(Table& table);

}  // namespace commands

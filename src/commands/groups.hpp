#pragma once
// The registration call of each group of commands; table.cpp calls those whose bodies exist.

#include "commands/dispatcher.hpp"
#include "commands/lifecycle.hpp"

namespace commands {

// bridge_mic_control_state, bridge_set_mic_mode, bridge_say_phrase, bridge_speak_text,
// live_captions_available, relay_available.
void register_mic(Table& table);
// microphone_permission, request_microphone_permission, open_audio_privacy.
void register_permissions(Table& table);
// relay_probe, service_summarize_meeting.
void register_service(Table& table);
// report_ui_error.
void register_ui_errors(Table& table);

}  // namespace commands

#pragma once
// Stopping a running bridge after an audio or session fault. The part that notices the fault is one
// of the bridge's own tasks and cannot release the handle that owns it, so it hands the fault to a
// separate task that stops the bridge like the stop command, waits until the audio engines are
// really released and leaves the error status with a message for the user.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/webview/app.hpp"
#include "rt/task.hpp"

namespace state {

// Starts the fault task for the bridge of `generation` and returns at once. A fault for a bridge that
// has since been replaced or stopped changes nothing.
void stop_on_audio_fault(const platform::webview::AppHandle& app, std::uint64_t generation, std::string reason);

// The fault task itself (stop_on_audio_fault detaches it).
rt::Task<void> run_audio_fault_stop(platform::webview::AppHandle app, std::uint64_t generation, std::string reason);

// The reason a realtime session stops the bridge with when the service refuses it (an expired
// credential, say); the user reads it as it is.
inline constexpr std::string_view kSessionRejected =
    "The translation service rejected the session. Check your account, then start again.";

// The status message the user sees for a fault reason.
std::string fault_user_message(std::string_view reason);

}  // namespace state

#pragma once
// The application's side of the native audio layer's diagnostics: its log lines go to the log under
// the target "audio.native" (an uncaught-exception report at Error, flushed at once, since the
// process may end right after it), and every 5 s the microphone conversion failures it counted are
// reported.

#include <chrono>

namespace diagnostics {

inline constexpr std::chrono::seconds kNativeConversionPollPeriod{5};

// The logger callback handed to the native layer; any thread, any time; a null text is ignored.
void native_audio_log(const char* text) noexcept;

// Hands native_audio_log to the native layer, then starts the conversion-failure poller as a
// detached task on the runtime: a check every `period` (the first one `period` after the call).
// Call once; `period` is shortened only by tests.
void install_native_audio_log(std::chrono::milliseconds period = kNativeConversionPollPeriod);

// One check of the poller: takes the failures counted since the last check and logs them when there
// were any.
void poll_native_conversion_errors();

}  // namespace diagnostics

/*
 * Connects the native audio layer to the application's log. Installing registers native_audio_log
 * as the layer's logger and starts an endless task that sleeps, then polls the failure counter.
 * Log lines are pushed by the native layer, while conversion failures are only counted there and
 * fetched by the poll.
 */
#include "audio/native/log_bridge.hpp"
#include "text/utf8.hpp"

#include <cstdint>
#include <string>

#include "audio/native/native.hpp"
#include "diagnostics/log.hpp"
#include "rt/task.hpp"

namespace diagnostics {

void native_audio_log(const char* text) noexcept {
  if (text == nullptr) return;
  try {
    auto line = text::utf8::to_lossy(text);
    // The prefix is the only thing that separates a fatal report from an ordinary line, so both
    // sides must use the same constant.
    if (line.starts_with(audio::native::kFatalExceptionPrefix)) {
      error("audio.native", "{}", line);
      flush();
    } else {
      info("audio.native", "{}", line);
    }
  } catch (...) {
    // A failing logger must not take the native layer's thread down with it.
  }
}

namespace {
rt::Task<void> conversion_poller(std::chrono::milliseconds period) {
  for (;;) {
    co_await rt::sleep(period);  // each wait starts after the previous check
    poll_native_conversion_errors();
  }
}
}  // namespace

void install_native_audio_log(std::chrono::milliseconds period) {
  ov_audio_capture_set_logger(&native_audio_log);
  rt::spawn_detached(conversion_poller(period));
}

void poll_native_conversion_errors() {
  std::int64_t last_code = 0;
  // Taking the count also resets it, so each failure is reported in one poll only.
  auto count = ov_audio_capture_take_conversion_errors(&last_code);
  if (count != 0)
    error("audio.native", "microphone conversion failures: count={} last_os_code={}", static_cast<std::uint64_t>(count),
          last_code);
}

}  // namespace diagnostics

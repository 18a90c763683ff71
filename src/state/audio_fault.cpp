#include "state/audio_fault.hpp"

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "diagnostics/log.hpp"
#include "diagnostics/redact.hpp"
#include "rt/attempt.hpp"
#include "state/app_state.hpp"

namespace state {

std::string fault_user_message(std::string_view reason) {
  auto contains = [&](std::string_view s) { return reason.find(s) != std::string_view::npos; };
  // Texts the user interface already words for the user pass through unchanged.
  if (contains("Microphone permission is required before starting translation.") ||
      reason == "idle_timeout: Translation stopped after 10 minutes of silence." || reason == kSessionRejected ||
      reason.starts_with("No microphone capture callbacks") || reason.starts_with("Room captions ")) {
    return std::string(reason);
  }
  if (contains("Meeting audio capture access denied.")) return "Meeting audio capture access denied.";
  if (contains("Selected audio device identity or playback route changed.") ||
      contains("The selected audio device is unavailable.")) {
    return "Audio route changed or became unavailable. Bridge stopped. Check audio devices and start again.";
  }
  return "Audio capture interrupted.";
}

rt::Task<void> run_audio_fault_stop(platform::webview::AppHandle app, std::uint64_t generation, std::string reason) {
  AppState* st = app.try_state<AppState>();
  if (st == nullptr) co_return;

  auto lifecycle = co_await st->lifecycle.lock();

  std::unique_ptr<BridgeHandle> bridge;
  {
    auto g = st->inner.lock();
    // A fault of a bridge that has been replaced, or one already stopped, is not ours to act on.
    if (g->generation != generation) co_return;
    bridge = AppState::take_bridge(g);
  }
  if (!bridge) co_return;

  diagnostics::error("audio", "audio fault; stopping bridge generation={}: {}", generation,
                     diagnostics::redact(reason));
  auto cleanup_start = std::chrono::steady_clock::now();

  st->set_status(app, {"Stopping", std::nullopt, Phase::Stopping});

  // The capture stop inside the release blocks until in-flight callbacks return: keep it off the
  // workers, and never under `inner`.
  // A named job, not a temporary inside the co_await: g++ 12 may destroy such temporaries twice.
  auto release = [b = std::move(bridge)]() mutable { b.reset(); };
  co_await rt::spawn_blocking(std::move(release));

  std::optional<std::string> failure;
  auto wait = [st] { st->wait_for_release(); };
  const auto waited = co_await rt::attempt(rt::spawn_blocking(std::move(wait)));
  if (waited.error) failure = rt::describe(waited.error);

  std::string message = fault_user_message(reason);
  if (failure) {
    diagnostics::error("audio", "audio fault cleanup task failed generation={}: {}", generation, *failure);
  } else {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - cleanup_start);
    diagnostics::info("audio", "audio fault shutdown complete generation={} cleanup_ms={}", generation, ms.count());
  }

  st->set_status(app, {std::move(message), diagnostics::redact(reason), Phase::Error});
  diagnostics::flush();
  lifecycle.unlock();
}

void stop_on_audio_fault(const platform::webview::AppHandle& app, std::uint64_t generation, std::string reason) {
  rt::spawn_detached(run_audio_fault_stop(app, generation, std::move(reason)));
}

}  // namespace state

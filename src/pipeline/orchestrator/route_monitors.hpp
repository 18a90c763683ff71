#pragma once
// The two watchers of a running bridge's audio route. The route-health monitor refreshes the
// meeting capture and reports "audio-route-health"; the identity monitor checks once a second that
// the route chosen at start would still be chosen. Either one, on its first failure, silences the
// bridge's cells and hands the bridge to the audio-fault stop. Both run until that failure or
// until the bridge's release aborts them.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "audio/route/route.hpp"
#include "pipeline/orchestrator/audio_backend.hpp"
#include "pipeline/orchestrator/bridge_handle.hpp"
#include "platform/webview/app.hpp"
#include "rt/task.hpp"
#include "settings/settings.hpp"

namespace pipeline::orchestrator {

using MonitorInstant = std::chrono::steady_clock::time_point;

struct MonitorTiming {
  std::function<MonitorInstant()> now;                            // steady_clock when empty
  std::function<rt::Task<void>(std::chrono::nanoseconds)> sleep;  // rt::sleep when empty
  std::chrono::nanoseconds duck_period = std::chrono::milliseconds(100);
  std::chrono::nanoseconds health_period = std::chrono::seconds(1);
  std::chrono::nanoseconds report_interval = std::chrono::seconds(1);
  std::chrono::nanoseconds identity_period = std::chrono::seconds(1);

  MonitorInstant read_now() const { return now ? now() : std::chrono::steady_clock::now(); }
  rt::Task<void> pause(std::chrono::nanoseconds d) const;
};

struct RouteHealthArgs {
  explicit RouteHealthArgs(platform::webview::AppHandle application) : app(std::move(application)) {}
  platform::webview::AppHandle app;
  std::weak_ptr<ProcessGuard> guard;
  BridgeCells cells;
  bool duck = false;
  settings::IncomingMode effective_mode = settings::IncomingMode::CaptionsOnly;
  std::uint64_t generation = 0;
  MonitorTiming timing;
};

struct IdentityArgs {
  explicit IdentityArgs(platform::webview::AppHandle application) : app(std::move(application)) {}
  platform::webview::AppHandle app;
  AudioBackend audio;
  audio::route::RouteSnapshot start;
  std::string bundle_id;
  BridgeCells cells;
  std::uint64_t generation = 0;
  MonitorTiming timing;
};

// Refresh the meeting capture every 100 ms with ducking (else every second); report healthy about
// once a second and every failure; stop the bridge on the first failure. Ends quietly once the
// capture is gone.
rt::Task<void> run_route_health(RouteHealthArgs args);

// The blocking identity check: permission, a fresh listing, the meeting outputs (the start's when
// none are reported now), a rebuilt route compared field by field with the start's. Throws
// OvError::AudioDeviceFailed "Selected audio device identity or playback route changed." on a
// difference, and the failing step's error otherwise.
void check_identity(const AudioBackend& audio, const audio::route::RouteSnapshot& start, const std::string& bundle_id);

rt::Task<void> run_identity_monitor(IdentityArgs args);

inline constexpr const char* kIdentityChanged = "Selected audio device identity or playback route changed.";

}  // namespace pipeline::orchestrator

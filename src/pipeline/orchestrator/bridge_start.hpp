#pragma once
// The bridge start: one settings record becomes audio paths opened in a fixed order and running
// tasks, or one error with nothing left open.
//
//   auto h = co_await start_bridge(app, settings, generation, deps);   // throws OvError
//
// BridgeHandle::start does the same with the engines and the audio layer the application manages
// (BridgeServices, AudioBackend, and a BridgeTiming when one is managed). The start touches no
// application state and emits no status event; the start command stores what it returns.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "pipeline/orchestrator/audio_backend.hpp"
#include "pipeline/orchestrator/bridge_handle.hpp"
#include "pipeline/orchestrator/feeder.hpp"
#include "pipeline/orchestrator/playback_writer.hpp"
#include "pipeline/orchestrator/room_microphone.hpp"
#include "pipeline/orchestrator/route_monitors.hpp"
#include "pipeline/orchestrator/services.hpp"
#include "platform/webview/app.hpp"
#include "rt/task.hpp"
#include "settings/settings.hpp"

namespace pipeline::orchestrator {

// Every pause, period and limit of a bridge, with the product's values as defaults.
struct BridgeTiming {
  std::function<std::chrono::steady_clock::time_point()> now;  // the start's own timings
  // The post-open check's pause between readings, on the blocking pool.
  std::function<void(std::chrono::milliseconds)> blocking_sleep;
  FeederTiming feeder;
  PlaybackWriterTiming writer;
  MonitorTiming monitors;
  RoomTiming room;
};

struct BridgeDeps {
  BridgeServices services;
  AudioBackend audio;
  BridgeTiming timing;
};

inline constexpr const char* kRoomMicrophoneApp = "source:room-microphone";

rt::Task<std::unique_ptr<BridgeHandle>> start_bridge(platform::webview::AppHandle app, settings::Settings settings,
                                                     std::uint64_t generation, BridgeDeps deps);

}  // namespace pipeline::orchestrator

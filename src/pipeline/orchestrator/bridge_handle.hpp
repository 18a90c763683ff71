#pragma once
// The one running bridge. It owns every capture, output stream, shared cell, task and queue that a
// start created; destroying it releases them in a fixed order (see ~BridgeHandle). There is no other
// stop operation.
//
//   auto cells = BridgeCells::make();           // running true, Mute, inactive, generation 0
//   auto h = std::make_unique<BridgeHandle>(cells, injected_tx);
//   h->mic_capture = ...; h->tasks.push_back(task.abort_handle()); ...
//   if (h->is_running()) h->set_mic_mode(MicMode::Translate);
//   h.reset();                                   // release; never while AppState::inner is held
//
// The handle is built and destroyed by one owner at a time (the application state's bridge slot);
// the shared cells are read lock-free by the tasks and the real-time render callback.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pipeline/orchestrator/audio_parts.hpp"
#include "pipeline/orchestrator/injected.hpp"
#include "pipeline/orchestrator/modes.hpp"
#include "platform/webview/app.hpp"
#include "rt/channel.hpp"
#include "rt/spsc_ring.hpp"
#include "rt/task.hpp"
#include "settings/settings.hpp"

namespace pipeline::orchestrator {

// The cells a bridge shares with its feeders, writers, monitors and the virtual microphone's render
// callback. Copying the record shares the cells.
struct BridgeCells {
  SharedFlag running;
  SharedMicMode mic_mode;
  SharedFlag mic_active;
  SharedCounter mode_generation;

  // Fresh cells of a starting bridge: running, Mute, inactive, mode generation 0.
  static BridgeCells make();
};

class BridgeHandle {
 public:
  // Opens a bridge with the engines and the audio layer the application manages; throws OvError.
  // Defined with the start sequence (bridge_start.cpp), which builds on the engines.
  static rt::Task<std::unique_ptr<BridgeHandle>> start(platform::webview::AppHandle app, settings::Settings settings,
                                                       std::uint64_t generation);

  BridgeHandle(const BridgeCells& cells, rt::Sender<Injected> injected_tx);
  // Releases, in this order: running cleared; the outgoing feeder, the incoming feeder and every
  // auxiliary task (in list order) asked to cancel; then the microphone capture (its destructor
  // returns only after its in-flight callbacks), the meeting capture, the translation output, the
  // virtual microphone output, the shared cells and the injected-speech sender. It never waits for
  // the tasks: they see the cancellation at their next suspension point or `running` at their next
  // check.
  ~BridgeHandle();

  BridgeHandle(const BridgeHandle&) = delete;
  BridgeHandle& operator=(const BridgeHandle&) = delete;

  // Whether the bridge still runs (acquire load of `running`).
  bool is_running() const noexcept;
  MicMode current_mic_mode() const noexcept;
  // The mode change: the mode generation first, so a reader that sees the new mode also sees the
  // new generation; then the mode and the active flag. The caller checks is_running() first.
  void set_mic_mode(MicMode mode) noexcept;
  // Queues typed text for the outgoing feeder as given (it is neither trimmed nor tested for
  // emptiness here). Refusals, checked in this order: OvError::not_running() once `running` is
  // false; "original_blocks_synthesis: ..." while the microphone is in Original, whose own voice
  // would otherwise talk over the synthesis; "outgoing text queue is closed".
  void inject_text(std::string text);
  // The same for a quick phrase; its closed queue is "outgoing phrase queue is closed".
  void inject_phrase(std::string label, std::string text);
  // A bridge without an output into the virtual microphone is the room-microphone variant.
  bool is_room_microphone() const noexcept { return !virtual_mic_output; }

  BridgeCells cells() const { return {running, mic_mode, mic_active, mode_generation}; }

  // Fields in release order.
  std::unique_ptr<CaptureStream> mic_capture;
  std::shared_ptr<ProcessGuard> meeting_capture;
  std::unique_ptr<PlaybackStream> translation_output;
  std::unique_ptr<PlaybackStream> virtual_mic_output;
  SharedFlag running;
  SharedMicMode mic_mode;
  SharedFlag mic_active;
  SharedCounter mode_generation;
  std::optional<rt::AbortHandle> outgoing_feeder;
  std::optional<rt::AbortHandle> incoming_feeder;
  rt::Sender<Injected> injected_tx;
  // Playback writers, route-health monitor, device identity monitor, in spawn order.
  std::vector<rt::AbortHandle> tasks;
};

// A one-slot ring consumer whose producer is already gone: it never yields a sample. Left in place
// of a moved-out consumer, and the meeting source of the incoming feeder when nothing was tapped.
rt::RingConsumer<float> dummy_cons();

// Wall-clock milliseconds since the Unix epoch (truncated); 0 for a clock before the epoch.
std::uint64_t unix_now_ms();
std::uint64_t unix_ms(std::chrono::system_clock::time_point at);

}  // namespace pipeline::orchestrator

#pragma once
// The one task that moves an output's translated speech into its speech ring: clips in reservation
// order, cut into 40 ms blocks, paced so the ring holds about 300 ms, through the catch-up processor.
// The output's render callback drains the ring at the device rate.

#include <chrono>
#include <cstdint>

#include "pipeline/orchestrator/backlog.hpp"
#include "pipeline/orchestrator/modes.hpp"
#include "pipeline/orchestrator/playback_queue.hpp"
#include "platform/webview/app.hpp"
#include "rt/spsc_ring.hpp"
#include "rt/task.hpp"

namespace pipeline::orchestrator {

struct PlaybackWriterTiming {
  std::chrono::milliseconds room_wait{20};  // while the ring is above the pacing threshold
  std::chrono::milliseconds push_wait{50};  // while a push finds the ring full
};

struct PlaybackWriterArgs {
  platform::webview::AppHandle app;
  std::uint64_t generation = 0;
  Direction direction = Direction::Outgoing;
  PlaybackQueue queue;
  rt::Receiver<ClipRx> clips;
  rt::RingProducer<float> ring;
  SharedFlag running;
  std::uint32_t rate = 48000;
  PlaybackWriterTiming timing{};
  BacklogReporter::Clock clock = &std::chrono::steady_clock::now;
};

// Runs until the bridge stops (`running` false) or the task is aborted.
rt::Task<void> run_playback_writer(PlaybackWriterArgs args);

// Ring-room threshold and block size for a device rate.
std::size_t ring_room_threshold(std::uint32_t rate) noexcept;
std::size_t playback_block_size(std::uint32_t rate) noexcept;

}  // namespace pipeline::orchestrator

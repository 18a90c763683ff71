#pragma once
// How far behind an output is: seconds of translated speech waiting to be heard, published to the
// windows as "playback-backlog" when it moves noticeably, and logged when catch-up engages or
// settles, every 5 s while playing, and once per excursion past 5 s. Owned by one playback writer.

#include <chrono>
#include <cstdint>
#include <functional>

#include "pipeline/orchestrator/modes.hpp"
#include "pipeline/orchestrator/playback_queue.hpp"
#include "platform/webview/app.hpp"
#include "rt/spsc_ring.hpp"

namespace pipeline::orchestrator {

class BacklogReporter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  BacklogReporter(platform::webview::AppHandle app, std::uint64_t generation, Direction direction, std::uint32_t rate,
                  Clock clock = &std::chrono::steady_clock::now);

  // The backlog in seconds: what the ring holds unplayed plus what producers have queued.
  float report(const PlaybackQueue& queue, const rt::RingProducer<float>& ring, float speed);

 private:
  platform::webview::AppHandle app_;
  Clock clock_;
  std::chrono::steady_clock::time_point last_event_at_;
  std::chrono::steady_clock::time_point last_stats_at_;
  std::uint64_t generation_;
  std::uint32_t rate_;
  float last_seconds_ = 0.0f;
  Direction direction_;
  bool warned_ = false;
  bool engaged_ = false;
};

}  // namespace pipeline::orchestrator

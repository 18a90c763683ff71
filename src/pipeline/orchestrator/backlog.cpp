/*
 * Measures how much translated speech is still waiting to be played and tells the log and the page
 * about it. Every call measures afresh, then passes independent gates for catch-up changes,
 * periodic statistics, page events and the warning. The members remember what was last reported,
 * so one reporter has to follow one stream.
 */
#include "pipeline/orchestrator/backlog.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "diagnostics/log.hpp"
#include "text/shortest.hpp"

namespace pipeline::orchestrator {

namespace {

using std::chrono::duration_cast;
using std::chrono::seconds;

}  // namespace

BacklogReporter::BacklogReporter(platform::webview::AppHandle app, std::uint64_t generation, Direction direction,
                                 std::uint32_t rate, Clock clock)
    : app_(std::move(app)), clock_(std::move(clock)), generation_(generation), rate_(rate), direction_(direction) {
  const auto now = clock_();
  // Backdated so that the one-second limit cannot hold back the first event; statistics wait their
  // full five seconds.
  last_event_at_ = now - seconds(60);
  last_stats_at_ = now;
}

float BacklogReporter::report(const PlaybackQueue& queue, const rt::RingProducer<float>& ring, float speed) {
  const auto now = clock_();
  // Audio waits in two places, the ring and the queue in front of it. At 24000 Hz, 12000 ring
  // samples and 24000 pending ones make 1.5 s. A rate of 0 is treated as 1 to avoid dividing by
  // zero.
  const std::uint64_t queued = ring.fill() + queue.pending_samples();
  const float backlog = static_cast<float>(queued) / static_cast<float>(std::max<std::uint32_t>(rate_, 1));
  const auto queued_ms = static_cast<std::uint64_t>(backlog * 1000.0f);
  const auto direction = debug_name(direction_);

  const bool engaged = speed > 1.02f;
  if (engaged != engaged_) {
    engaged_ = engaged;
    if (engaged) {
      diagnostics::info("pipeline", "{} playback catch-up engaged: backlog={:.1f}s speed={:.2f}x", direction, backlog,
                        speed);
    } else {
      diagnostics::info("pipeline", "{} playback catch-up settled: backlog={:.1f}s speed=1.00x", direction, backlog);
    }
  }

  if (duration_cast<seconds>(now - last_stats_at_) >= seconds(5)) {
    last_stats_at_ = now;
    diagnostics::info("pipeline", "{} playback queued_ms={} pending_samples={} ring_samples={} speed={:.2f}x",
                      direction, queued_ms, queue.pending_samples(), ring.fill(), speed);
  }

  // The change is measured from the last value sent, not from the previous call, so slow drift
  // adds up: after 2.0 s, 2.3 s stays silent and 2.5 s is sent. A change held back by the time
  // limit is compared again on the next call.
  if (std::fabs(backlog - last_seconds_) >= 0.5f && duration_cast<seconds>(now - last_event_at_) >= seconds(1)) {
    last_seconds_ = backlog;
    last_event_at_ = now;
    platform::webview::Json payload = {
        {"generation", generation_}, {"direction", to_text(direction_)}, {"seconds", text::shortest(backlog)}};
    (void)app_.emit("playback-backlog", payload);
    diagnostics::debug("pipeline", "{} playback backlog {:.1f}s", direction, backlog);
  }

  // Warns once per stretch at or above 5 s; falling below re-arms it.
  if (backlog >= 5.0f) {
    if (!warned_) {
      warned_ = true;
      diagnostics::warn(
          "pipeline",
          "{} translated audio is {:.1f}s behind live: that much synthesised audio is queued and unheard. "
          "A pause in speaking lets it drain; catch-up acceleration is active.",
          direction, backlog);
    }
  } else {
    warned_ = false;
  }
  return backlog;
}

}  // namespace pipeline::orchestrator

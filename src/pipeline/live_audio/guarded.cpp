/*
 * Reads the flag before the deadline, so a stop wins when both apply, and shortens the last sleep
 * so the time-out is not overrun by a whole interval.
 */
#include "pipeline/live_audio/guarded.hpp"

#include <algorithm>

namespace pipeline::live_audio::detail {

rt::Task<GuardEnd> watch(const std::atomic<bool>& running, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (!running.load(std::memory_order_acquire)) co_return GuardEnd::Stopped;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) co_return GuardEnd::TimedOut;
    co_await rt::sleep(std::min<std::chrono::steady_clock::duration>(kStopPollInterval, deadline - now));
  }
}

}  // namespace pipeline::live_audio::detail

/*
 * Turns a failed connection's text into the next step. Only stale input reads or writes the streak
 * and its time, so another failure in between waits its second and leaves the backoff state as it
 * was.
 */
#include "pipeline/captions/soniox_reconnect.hpp"

namespace pipeline::captions {

ReconnectDecision after_failure(std::string_view failure, bool input_closed, ReconnectState& state, s2s::Instant now) {
  ReconnectDecision decision;
  decision.stale = failure == s2s::kStaleInput;
  if (input_closed && !decision.stale) {
    decision.end = true;
    return decision;
  }
  if (!decision.stale) {
    decision.delay = std::chrono::seconds(1);
    return decision;
  }
  const auto backoff = s2s::next_stale_backoff(now, state.last_stale_at, state.stale_streak);
  decision.delay = std::chrono::seconds(backoff.wait_seconds);
  state.stale_streak = backoff.count;
  state.last_stale_at = now;
  return decision;
}

}  // namespace pipeline::captions

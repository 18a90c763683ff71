#pragma once
// What the caption task does after a failed connection: end, or reconnect after a delay. Stale
// input backs off (0, 1, 2, 4, 4 … s, starting over after 30 s without one); every other failure
// waits 1 s, without a cap, unless the input has already closed.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "pipeline/s2s/realtime_runner.hpp"

namespace pipeline::captions {

struct ReconnectState {
  std::optional<s2s::Instant> last_stale_at;
  std::uint8_t stale_streak = 0;
};

struct ReconnectDecision {
  bool end = false;  // the input closed and the failure was not stale input
  bool stale = false;
  std::chrono::seconds delay{0};
};

ReconnectDecision after_failure(std::string_view failure, bool input_closed, ReconnectState& state, s2s::Instant now);

}  // namespace pipeline::captions

#include "pipeline/orchestrator/modes.hpp"

namespace pipeline::orchestrator {

std::string_view to_text(MicMode mode) noexcept {
  switch (mode) {
    case MicMode::Mute:
      return "mute";
    case MicMode::Original:
      return "original";
    case MicMode::Translate:
      return "translate";
  }
  return "mute";
}

std::string_view debug_name(MicMode mode) noexcept {
  switch (mode) {
    case MicMode::Mute:
      return "Mute";
    case MicMode::Original:
      return "Original";
    case MicMode::Translate:
      return "Translate";
  }
  return "Mute";
}

std::string_view to_text(Direction direction) noexcept {
  return direction == Direction::Outgoing ? "outgoing" : "incoming";
}

std::string_view debug_name(Direction direction) noexcept {
  return direction == Direction::Outgoing ? "Outgoing" : "Incoming";
}

}  // namespace pipeline::orchestrator

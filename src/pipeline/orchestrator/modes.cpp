/*
 * Converts microphone modes and directions to their JSON and log texts, and reads a mode back from
 * JSON by its position in a table of names.
 */
#include "pipeline/orchestrator/modes.hpp"

#include <nlohmann/json.hpp>

#include <array>

#include "settings/settings.hpp"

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
  // Reached only by a value outside the three enumerators, such as a byte 3 cast to MicMode, which
  // then reads as mute.
  return "mute";
}

namespace {

// The order must match the values of MicMode, because the index found is cast straight to the
// enumeration: "translate" is at index 2, and MicMode::Translate is 2.
constexpr std::array<std::string_view, 3> kMicModes{"mute", "original", "translate"};

}  // namespace

MicMode read_mic_mode(const nlohmann::json& value) {
  return static_cast<MicMode>(settings::read_unit_variant(value, kMicModes));
}

MicMode read_mic_mode(const nlohmann::ordered_json& value) {
  return static_cast<MicMode>(settings::read_unit_variant(value, kMicModes));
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

#include "pipeline/s2s/doubao_session.hpp"

#include "state/audio_fault.hpp"

namespace pipeline::s2s {

std::optional<std::string> doubao_terminal_message(std::string_view error, bool room) {
  auto contains = [&](std::string_view s) { return error.find(s) != std::string_view::npos; };
  if (room && (error.starts_with("session start failed") || error == "SessionFailed during start")) {
    return "Room captions could not start. Check your connection and try again.";
  }
  if (contains("idle_timeout")) return "idle_timeout: Translation stopped after 10 minutes of silence.";
  if (contains("401 Unauthorized") || contains("invalid_translation_request")) {
    return std::string(state::kSessionRejected);
  }
  return std::nullopt;
}

}  // namespace pipeline::s2s

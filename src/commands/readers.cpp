/*
 * Converts JSON command arguments to application types, delegating to each type's own parser
 * except for the audio target, which is matched here.
 */
#include "commands/readers.hpp"

namespace commands {

// The readers' own errors (settings::ReadError) carry the reason the page sees.

settings::Settings ArgReader<settings::Settings>::read(const Json& value) { return settings::parse(value); }

settings::EngineMode ArgReader<settings::EngineMode>::read(const Json& value) {
  return settings::parse_engine_mode(value);
}

pipeline::orchestrator::MicMode ArgReader<pipeline::orchestrator::MicMode>::read(const Json& value) {
  return pipeline::orchestrator::read_mic_mode(value);
}

// The cast relies on the names standing in the same order as AudioTarget's enumerators; reorder
// both together.
permissions::AudioTarget ArgReader<permissions::AudioTarget>::read(const Json& value) {
  return static_cast<permissions::AudioTarget>(read_variant(value, {"microphone", "system"}));
}

}  // namespace commands

#pragma once
// Argument readers for the application's own types. The reason a reader gives is the tail of the
// "invalid args" text the page receives, so each follows the rules of the type's own JSON reading.

#include "commands/args.hpp"
#include "permissions/request.hpp"
#include "pipeline/orchestrator/modes.hpp"
#include "settings/settings.hpp"

namespace commands {

// The whole settings object; its reader's reason as it is ("invalid type: null, expected a string").
template <>
struct ArgReader<settings::Settings> {
  static settings::Settings read(const Json& value);
};

// The engine's text ("realtime-openai", ...; "staged" reads as "staged-doubao").
template <>
struct ArgReader<settings::EngineMode> {
  static settings::EngineMode read(const Json& value);
};

// "mute", "original" or "translate".
template <>
struct ArgReader<pipeline::orchestrator::MicMode> {
  static pipeline::orchestrator::MicMode read(const Json& value);
};

// "microphone" or "system".
template <>
struct ArgReader<permissions::AudioTarget> {
  static permissions::AudioTarget read(const Json& value);
};

}  // namespace commands

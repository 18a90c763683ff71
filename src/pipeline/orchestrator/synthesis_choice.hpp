#pragma once
// Which synthetic voice speaks quick phrases and typed text. They are spoken whatever engine
// translates the user's voice, so the choice comes from the settings alone and the providers are
// built once per bridge start.

#include <optional>
#include <string>

#include "pipeline/orchestrator/services.hpp"
#include "settings/settings.hpp"

namespace pipeline::orchestrator {

struct SynthesisChoice {
  std::string voice;
  bool use_openai = false;
  std::optional<std::string> resource;  // Doubao only
  bool operator==(const SynthesisChoice&) const = default;
};

// The synthesiser of quick phrases. Copies share the provider.
struct PhraseTts {
  std::string voice;
  provider::SharedTts tts;
};

// What typed text is translated and spoken with.
struct TypedTextProviders {
  std::string voice;
  ProviderSet providers;
};

// A staged engine fixes the route even with blank credentials (its builder then fails); a realtime
// engine takes Doubao speech when both its credentials are set, else OpenAI with a key, else none.
std::optional<SynthesisChoice> synthesis_choice(const settings::Settings& settings);

// None without a choice; throws the builder's OvError (or a "not available" error when this build
// has no such builder).
std::optional<PhraseTts> build_phrase_tts(const BridgeServices& services, const settings::Settings& settings);
// None without a choice, or on a realtime engine with neither an Ark nor an OpenAI key. Builds
// recognition, chat and synthesis in that order; the first failure is thrown.
std::optional<TypedTextProviders> build_typed_text_providers(const BridgeServices& services,
                                                             const settings::Settings& settings);

}  // namespace pipeline::orchestrator

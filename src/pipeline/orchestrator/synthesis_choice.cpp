/*
 * Reduces the settings to a voice, a provider family and a resource, then builds providers from
 * that choice. Both build functions start from synthesis_choice, so phrases and typed text speak
 * with the same voice under the same settings. Typed text picks its chat family separately, so its
 * speech and its translation may come from different services.
 */
#include "pipeline/orchestrator/synthesis_choice.hpp"

#include <string_view>

#include "error/ov_error.hpp"
#include "text/utf8.hpp"

namespace pipeline::orchestrator {

namespace {

using settings::EngineMode;

constexpr const char* kDefaultDoubaoVoice = "zh_female_vv_uranus_bigtts";

std::string_view trimmed(std::string_view s) { return text::utf8::trim_if(s, text::utf8::is_white_space); }
bool blank(std::string_view s) { return trimmed(s).empty(); }
bool ends_with(std::string_view s, std::string_view tail) {
  // The size test must come first: with a longer tail the unsigned subtraction would wrap and
  // substr would throw.
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

ProviderFamily family(bool use_openai) { return use_openai ? ProviderFamily::OpenAi : ProviderFamily::Doubao; }

template <class F>
const F& require(const F& builder, const char* what) {
  // Checked before the call, so a missing builder surfaces as an OvError that names the feature
  // instead of std::bad_function_call.
  if (!builder) throw OvError::other(std::string(what) + " is not available in this build");
  return builder;
}

provider::SharedTts build_tts(const BridgeServices& services, const settings::Settings& settings,
                              const SynthesisChoice& choice) {
  return require(services.build_tts_provider_with_resource, "speech synthesis")(settings, family(choice.use_openai),
                                                                                choice.resource);
}

}  // namespace

std::optional<SynthesisChoice> synthesis_choice(const settings::Settings& s) {
  bool doubao;
  if (s.engine == EngineMode::StagedDoubao) {
    doubao = true;
  } else if (s.engine == EngineMode::StagedOpenai) {
    // From here on the engine is a realtime one and the credentials decide. With an app id but a
    // token of only spaces, the Doubao test fails and a non-blank OpenAI key selects OpenAI.
    doubao = false;
  } else if (!blank(s.openspeech_app_id) && !blank(s.openspeech_access_token)) {
    doubao = true;
  } else if (!blank(s.openai_api_key)) {
    doubao = false;
  } else {
    return std::nullopt;
  }

  if (!doubao) return SynthesisChoice{"alloy", true, std::nullopt};

  std::string voice(trimmed(s.doubao_voice));
  // Injected speech never uses the cloned voice that "custom" selects for translated speech.
  if (voice.empty() || voice == "custom") voice = kDefaultDoubaoVoice;
  // The resource follows from the voice's suffix. The default voice ends in "_uranus_bigtts",
  // matches neither suffix and so gets "seed-tts-2.0".
  std::string resource =
      ends_with(voice, "_moon_bigtts") || ends_with(voice, "_mars_bigtts") ? "volc.service_type.10029" : "seed-tts-2.0";
  return SynthesisChoice{std::move(voice), false, std::move(resource)};
}

std::optional<PhraseTts> build_phrase_tts(const BridgeServices& services, const settings::Settings& settings) {
  auto choice = synthesis_choice(settings);
  if (!choice) return std::nullopt;
  auto tts = build_tts(services, settings, *choice);
  // The voice is moved out only now, after build_tts has read the choice.
  return PhraseTts{std::move(choice->voice), std::move(tts)};
}

std::optional<TypedTextProviders> build_typed_text_providers(const BridgeServices& services,
                                                             const settings::Settings& settings) {
  auto choice = synthesis_choice(settings);
  if (!choice) return std::nullopt;

  // On a realtime engine with both Doubao speech credentials, a blank Ark key and an OpenAI key,
  // speech stays with Doubao while chat goes to OpenAI.
  bool openai_chat;
  if (settings.engine == EngineMode::StagedDoubao) {
    openai_chat = false;
  } else if (settings.engine == EngineMode::StagedOpenai) {
    openai_chat = true;
  } else if (!blank(settings.ark_api_key)) {
    openai_chat = false;
  } else if (!blank(settings.openai_api_key)) {
    openai_chat = true;
  } else {
    return std::nullopt;
  }

  ProviderSet set;
  // Recognition follows the speech family, not the chat one.
  set.asr = require(services.build_asr_provider, "speech recognition")(settings, family(choice->use_openai));
  set.llm = require(services.build_llm_provider, "chat translation")(settings, family(openai_chat));
  set.tts = build_tts(services, settings, *choice);
  return TypedTextProviders{std::move(choice->voice), std::move(set)};
}

}  // namespace pipeline::orchestrator

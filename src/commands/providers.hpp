#pragma once
// The builders that turn the settings into the staged engine's providers. They only construct
// objects: nothing connects or sends until a provider is used, so a start that fails on a later
// builder has opened nothing. Each call builds new clients; OpenAI providers of separate calls
// share no HTTP client. Credentials go to the clients as the user typed them (a pasted key with
// blanks around it is used with the blanks); only a key that could smuggle a header line is
// refused. Every failure is an OvError whose text the bridge reports as its start failure.

#include <optional>
#include <string>
#include <string_view>

#include "pipeline/orchestrator/services.hpp"
#include "pipeline/providers/doubao_asr.hpp"
#include "pipeline/providers/doubao_tts.hpp"
#include "pipeline/provider/provider.hpp"
#include "settings/settings.hpp"

namespace commands {

using pipeline::orchestrator::ProviderFamily;

// Given with the Doubao recognition client: the silence that ends an utterance.
inline constexpr std::uint32_t kAsrEndWindowMs = 1200;
inline constexpr std::string_view kDefaultAsrResource = "volc.seedasr.sauc.duration";
inline constexpr std::string_view kDefaultTtsResource = "seed-tts-2.0";
inline constexpr std::string_view kDefaultTtsVoice = "zh_female_vv_uranus_bigtts";

// `text` without surrounding white space, or `fallback` when nothing is left.
std::string non_empty_or(std::string_view text, std::string_view fallback);

pipeline::provider::SharedAsr build_asr_provider(const settings::Settings& settings, ProviderFamily family);
pipeline::provider::SharedLlm build_llm_provider(const settings::Settings& settings, ProviderFamily family);
// `resource` overrides the synthesis resource of the settings (typed text and quick phrases).
pipeline::provider::SharedTts build_tts_provider_with_resource(const settings::Settings& settings,
                                                               ProviderFamily family,
                                                               std::optional<std::string> resource);

// The Doubao clients' settings as the builders fill them; the providers keep them out of sight.
pipeline::providers::doubao_asr::DoubaoAsrClient doubao_asr_client(const settings::Settings& settings);
pipeline::providers::doubao_tts::DoubaoTtsClient doubao_tts_client(const settings::Settings& settings,
                                                                   std::optional<std::string> resource);

}  // namespace commands

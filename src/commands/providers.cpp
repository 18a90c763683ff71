/*
 * Builds the recognition, language model and synthesis providers from the settings. Each builder
 * branches on the family: OpenAi shares one client factory, and any other value takes the Doubao
 * path. The OpenAI and Ark keys are screened before their clients are constructed, so a malformed
 * key fails while building. Nothing is cached, so every call creates a new client and the builders
 * can run in any order.
 */
#include "commands/providers.hpp"

#include <exception>
#include <memory>
#include <utility>

#include "error/ov_error.hpp"
#include "pipeline/providers/doubao_asr.hpp"
#include "pipeline/providers/doubao_llm.hpp"
#include "pipeline/providers/doubao_tts.hpp"
#include "pipeline/providers/openai.hpp"
#include "pipeline/providers/openai_client.hpp"
#include "text/utf8.hpp"

namespace commands {

namespace {

namespace providers = pipeline::providers;

bool is_blank(std::string_view s) { return text::utf8::trim_if(s, text::utf8::is_white_space).empty(); }

// The HTTP stack would send a line break inside "Authorization" as is, and the peer may read what
// follows as a header of its own. TAB is legal inside a header value.
bool has_control_character(std::string_view s) {
  for (const char ch : s) {
    // Where char is signed, a UTF-8 byte such as 0xC3 is -61 and would count as below 0x20; the
    // cast keeps non-ASCII text from being refused.
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7f) return true;
  }
  return false;
}

std::shared_ptr<const providers::openai_client::OpenAiClient> openai_client(const settings::Settings& settings) {
  const std::string& key = settings.openai_api_key;
  // Blankness is tested first, so a key of just a line break is reported as missing, while "abc"
  // followed by a line break is reported as invalid.
  if (is_blank(key)) throw OvError::openai_key_missing();
  if (has_control_character(key)) {
    throw OvError::other("openai api key is invalid: it contains a line break or control character");
  }
  try {
    return std::make_shared<const providers::openai_client::OpenAiClient>(key, std::chrono::seconds(60));
  } catch (const OvError&) {
    // An OvError passes through with its own kind; other standard exceptions become an HttpError
    // carrying their message.
    throw;
  } catch (const std::exception& e) {
    throw OvError(error::HttpError{e.what()});
  }
}

}  // namespace

// Returns an owned copy, so the result may outlive both views. " x " gives "x" and "  " gives the
// fallback, which is not trimmed itself.
std::string non_empty_or(std::string_view text, std::string_view fallback) {
  const auto trimmed = text::utf8::trim_if(text, text::utf8::is_white_space);
  return std::string(trimmed.empty() ? fallback : trimmed);
}

providers::doubao_asr::DoubaoAsrClient doubao_asr_client(const settings::Settings& settings) {
  return providers::doubao_asr::DoubaoAsrClient::create(
      settings.openspeech_app_id, settings.openspeech_access_token,
      non_empty_or(settings.doubao_asr_resource_id, kDefaultAsrResource), kAsrEndWindowMs);
}

pipeline::provider::SharedAsr build_asr_provider(const settings::Settings& settings, ProviderFamily family) {
  if (family == ProviderFamily::OpenAi) return std::make_shared<providers::openai::OpenAiAsr>(openai_client(settings));
  return std::make_shared<providers::doubao_asr::DoubaoAsr>(
      std::make_shared<const providers::doubao_asr::DoubaoAsrClient>(doubao_asr_client(settings)));
}

pipeline::provider::SharedLlm build_llm_provider(const settings::Settings& settings, ProviderFamily family) {
  if (family == ProviderFamily::OpenAi) return std::make_shared<providers::openai::OpenAiLlm>(openai_client(settings));
  const std::string& key = settings.ark_api_key;
  // A blank key is the client's own refusal, with its text.
  if (!is_blank(key) && has_control_character(key)) {
    throw OvError::other("Ark API key is invalid: it contains a line break or control character");
  }
  return std::make_shared<providers::doubao_llm::DoubaoLlm>(
      std::make_shared<const providers::doubao_llm::DoubaoLlmClient>(key, settings.doubao_llm_model));
}

// With no override, the setting is used trimmed, or the built-in resource if it is blank. An
// override that isn't blank wins over the setting and is kept exactly as passed, surrounding
// spaces included.
providers::doubao_tts::DoubaoTtsClient doubao_tts_client(const settings::Settings& settings,
                                                         std::optional<std::string> resource) {
  // A blank override falls back to the built-in resource, not to the setting.
  std::string chosen =
      resource ? std::move(*resource) : non_empty_or(settings.doubao_tts_resource_id, kDefaultTtsResource);
  if (is_blank(chosen)) chosen = std::string(kDefaultTtsResource);
  // One blank credential is enough to refuse, and this happens before a client is built.
  if (is_blank(settings.openspeech_app_id) || is_blank(settings.openspeech_access_token)) {
    throw OvError::other("openspeech App ID + Access Token required for Doubao TTS");
  }
  return {settings.openspeech_app_id, settings.openspeech_access_token, std::move(chosen),
          providers::doubao_tts::default_endpoint(), std::string(kDefaultTtsVoice)};
}

// The resource matters to the Doubao branch only; the OpenAi branch ignores it. A refusal from
// doubao_tts_client propagates to the caller, so no provider is returned without its credentials.
pipeline::provider::SharedTts build_tts_provider_with_resource(const settings::Settings& settings,
                                                               ProviderFamily family,
                                                               std::optional<std::string> resource) {
  if (family == ProviderFamily::OpenAi) return std::make_shared<providers::openai::OpenAiTts>(openai_client(settings));
  return std::make_shared<providers::doubao_tts::DoubaoTts>(
      std::make_shared<const providers::doubao_tts::DoubaoTtsClient>(doubao_tts_client(settings, std::move(resource))));
}

}  // namespace commands

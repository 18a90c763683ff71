/*
 * Turns the chosen engine into a go-ahead, a set of providers or an adjusted meeting mode.
 * Problems leave as exceptions, so a caller of the provider build gets a complete set, nothing for
 * an engine that is not staged, or an error. Keys held in the settings are only tested for being
 * non-blank and are not tried against a service. No state is kept between calls.
 */
#include "pipeline/orchestrator/engine_checks.hpp"

#include <string>
#include <string_view>

#include "error/ov_error.hpp"
#include "service/session.hpp"
#include "text/utf8.hpp"

namespace pipeline::orchestrator {

namespace {

// Blank counts as missing: a key of two spaces trims to nothing and gives false.
bool is_set(std::string_view s) { return !text::utf8::trim_if(s, text::utf8::is_white_space).empty(); }

bool is_staged(settings::EngineMode engine) noexcept {
  return engine == settings::EngineMode::StagedDoubao || engine == settings::EngineMode::StagedOpenai;
}

// The managed service's own credential; its reader's error is the start's.
void require_service_credentials() { (void)service::credentials(); }

}  // namespace

void check_caption_credentials(const settings::Settings& s) {
  switch (s.caption_engine) {
    case settings::CaptionEngine::DoubaoS2t:
      require_service_credentials();
      return;
    case settings::CaptionEngine::Soniox:
      return;
    case settings::CaptionEngine::DoubaoAsr:
      if (!is_set(s.openspeech_app_id) || !is_set(s.openspeech_access_token) || !is_set(s.ark_api_key)) {
        throw OvError::other(
            "The streaming-ASR caption engine needs developer direct mode with DOUBAO_APP_ID, DOUBAO_ACCESS_TOKEN "
            "and ARK_API_KEY");
      }
      return;
    case settings::CaptionEngine::DoubaoHybrid:
      // The user's own pair is enough only when both halves are set. With either one blank, the
      // service's credential must load instead.
      if (is_set(s.openspeech_app_id) && is_set(s.openspeech_access_token)) return;
      require_service_credentials();
      return;
  }
}

std::optional<ProviderSet> build_staged_providers(const BridgeServices& services, const settings::Settings& s) {
  ProviderFamily family;
  switch (s.engine) {
    case settings::EngineMode::StagedDoubao:
      family = ProviderFamily::Doubao;
      break;
    case settings::EngineMode::StagedOpenai:
      family = ProviderFamily::OpenAi;
      break;
    default:
      return std::nullopt;
  }
  // All three builders are checked before the first one runs, so a missing synthesis builder is
  // reported without recognition or chat having been built.
  if (!services.build_asr_provider) throw OvError::other("speech recognition is not available in this build");
  if (!services.build_llm_provider) throw OvError::other("chat translation is not available in this build");
  if (!services.build_tts_provider_with_resource)
    throw OvError::other("speech synthesis is not available in this build");
  ProviderSet set;
  set.asr = services.build_asr_provider(s, family);
  set.llm = services.build_llm_provider(s, family);
  set.tts = services.build_tts_provider_with_resource(s, family, std::nullopt);
  return set;
}

// Full with StagedOpenai gives CaptionsOnly; Full with a realtime engine, and modes other than
// Full, come back unchanged.
settings::IncomingMode effective_incoming_mode(const settings::Settings& s) noexcept {
  if (s.incoming_mode == settings::IncomingMode::Full && is_staged(s.engine))
    return settings::IncomingMode::CaptionsOnly;
  return s.incoming_mode;
}

}  // namespace pipeline::orchestrator

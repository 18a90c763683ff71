/*
 * Picks the session task that matches the configured engine and starts it detached, and ties the
 * end of a segment's chunks to a timestamp. The arguments are taken by value and moved into the
 * chosen session, so the receiver and the clip then belong to that task alone. On the paths that
 * start no session they are destroyed with the call, which is how the other ends learn that nobody
 * is listening.
 */
#include "pipeline/orchestrator/session_spawn.hpp"

#include <utility>

#include "diagnostics/log.hpp"

namespace pipeline::orchestrator {

void spawn_s2s_session(const BridgeServices& services, std::uint64_t generation, settings::EngineMode engine,
                       const settings::Settings& settings, Direction direction, std::string source_language,
                       std::string target_language, std::string id, std::optional<std::string> source_path,
                       live_audio::Receiver input, ClipTx clip, std::uint32_t output_rate,
                       platform::webview::AppHandle app, SharedFlag running) {
  using settings::EngineMode;
  const RealtimeSession* realtime = nullptr;
  // Copied rather than referenced, since the detached task can outlive `settings`.
  std::string key;
  switch (engine) {
    case EngineMode::RealtimeOpenai:
      realtime = &services.run_openai_realtime;
      key = settings.openai_api_key;
      break;
    case EngineMode::RealtimeGemini:
      realtime = &services.run_gemini_realtime;
      key = settings.gemini_api_key;
      break;
    case EngineMode::RealtimeDoubao:
      // Calling an empty std::function throws, so an unset session breaks out here with `realtime`
      // still null and reaches the warning after the switch.
      if (!services.run_doubao_realtime) break;
      // The OpenAI and Gemini sessions translate from whatever is spoken; Doubao is told both sides.
      rt::spawn_detached(services.run_doubao_realtime(
          std::move(app), generation, direction, std::move(id), std::move(source_path), std::move(source_language),
          std::move(target_language), s2s::DoubaoOptions::from_settings(settings), std::move(input), std::move(running),
          SessionAudioOutput{output_rate, std::move(clip)}));
      return;
    // Returns instead of breaking, because a break would log a staged engine as unavailable.
    case EngineMode::StagedDoubao:
    case EngineMode::StagedOpenai:
      return;
  }
  if (realtime && *realtime) {
    rt::spawn_detached((*realtime)(std::move(app), std::move(key), std::move(target_language), std::move(id),
                                   std::move(source_path), std::move(input), std::move(clip), std::move(running),
                                   generation, output_rate, direction));
    return;
  }
  diagnostics::warn("pipeline", "realtime engine {} is not available in this build", settings::to_text(engine));
}

provider::AudioStream build_chunk_stream(rt::Receiver<std::vector<float>> chunks, EndOfInput end_of_input) {
  return provider::AudioStream(std::move(chunks), [end = std::move(end_of_input)] {
    if (end) end->set(OnceInstant::Clock::now());
  });
}

}  // namespace pipeline::orchestrator

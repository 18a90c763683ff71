#include "lib/setup.hpp"

#include <unistd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "audio/capture/capture.hpp"
#include "audio/native/log_bridge.hpp"
#include "audio/process/native/capture.hpp"
#include "commands/driver.hpp"
#include "commands/groups.hpp"
#include "commands/lifecycle.hpp"
#include "commands/providers.hpp"
#include "diagnostics/log.hpp"
#include "lib/audio_backend.hpp"
#include "lib/panic_hook.hpp"
#include "overlay_pointer/overlay_pointer.hpp"
#include "pipeline/asr_captions/live_line.hpp"
#include "pipeline/asr_captions/row_captions.hpp"
#include "pipeline/captions/soniox_captions.hpp"
#include "pipeline/orchestrator/bridge_start.hpp"
#include "pipeline/orchestrator/one_definite.hpp"
#include "pipeline/orchestrator/segment_processor.hpp"
#include "pipeline/orchestrator/services.hpp"
#include "pipeline/original_captions/original_captions.hpp"
#include "pipeline/s2s/doubao_session.hpp"
#include "pipeline/s2s/gemini_live.hpp"
#include "pipeline/s2s/openai_realtime.hpp"
#include "permissions/check.hpp"
#include "platform/keychain/keychain.hpp"
#include "relay/relay.hpp"
#include "service/session.hpp"
#include "state/app_state.hpp"
#include "updates/workflows.hpp"

namespace lib {

namespace {

namespace orc = pipeline::orchestrator;

// The sessions run on the services' own limits; only tests pass other timings.
template <auto Run>
orc::RealtimeSession realtime_session() {
  return [](platform::webview::AppHandle app, std::string key, std::string target_language, std::string id,
            std::optional<std::string> source_path, pipeline::live_audio::Receiver input, orc::ClipTx clip,
            orc::SharedFlag running, std::uint64_t generation, std::uint32_t output_rate, orc::Direction direction) {
    return Run(std::move(app), std::move(key), std::move(target_language), std::move(id), std::move(source_path),
               std::move(input), std::move(clip), std::move(running), generation, output_rate, direction,
               pipeline::s2s::RealtimeTiming{});
  };
}

}  // namespace

void setup(platform::webview::AppHandle& app) {
  // First, so that anything failing from here on is reported.
  diagnostics::install_panic_hook();
  diagnostics::install_native_audio_log();
  // The caption overlay follows the pointer from the first moment it is shown.
  overlay_pointer::install(app);

  // A stopped bridge is released once the microphone's retired engines are gone too.
  app.manage(std::make_shared<state::AppState>(&audio::capture::wait_for_release));
  // Where the virtual microphone is installed and the tools that install and remove it.
  app.manage(
      std::make_shared<commands::DriverEnvironment>(commands::DriverEnvironment::for_program(app.paths().resources)));
  // The level check hears the meeting application as it plays, on whatever output, unmuted.
  permissions::set_system_audio_opener([](const std::string& bundle) -> std::unique_ptr<orc::CaptureStream> {
    return std::make_unique<audio::process::native::ProcessCapture>(
        audio::process::native::open_process(bundle, std::nullopt, false));
  });
  // Service keys live in the system keyring under the application's identifier. Nothing is
  // contacted here: a machine without a Secret Service finds out, with the reason, at the first
  // secret command, and the page goes on without the keys.
  const auto& identity = app.config().identity;
  app.manage(commands::SharedKeychain{platform::keychain::secret_service(identity.identifier, identity.product_name)});
  // The engines the bridge calls. Each member is bound here once its engine exists in the program;
  // an unset one makes the bridge report that engine as unavailable.
  auto services = std::make_shared<pipeline::orchestrator::BridgeServices>();
  services->build_asr_provider = &commands::build_asr_provider;
  services->build_llm_provider = &commands::build_llm_provider;
  services->build_tts_provider_with_resource = &commands::build_tts_provider_with_resource;
  services->pipeline_one_definite = pipeline::orchestrator::pipeline_one_definite_service();
  services->run_openai_realtime = realtime_session<&pipeline::s2s::run_openai_realtime>();
  services->run_gemini_realtime = realtime_session<&pipeline::s2s::run_gemini_realtime>();
  services->run_doubao_realtime = [](platform::webview::AppHandle app, std::uint64_t generation,
                                     orc::Direction direction, std::string id, std::optional<std::string> source_path,
                                     std::string source_language, std::string target_language,
                                     pipeline::s2s::DoubaoOptions options, pipeline::live_audio::Receiver input,
                                     orc::SharedFlag running, std::optional<orc::SessionAudioOutput> output) {
    std::optional<pipeline::s2s::DoubaoAudioOutput> speech;
    if (output) speech.emplace(pipeline::s2s::DoubaoAudioOutput{output->output_rate, std::move(output->clip)});
    return pipeline::s2s::run_doubao_session(
        std::move(app), generation, direction, std::move(id), std::move(source_path), std::move(source_language),
        std::move(target_language), std::move(options), std::move(input), std::move(running), std::move(speech));
  };
  // The session reaches the service with the managed credential: the speech keys are not its own.
  services->run_doubao_captions = [](pipeline::s2s::DoubaoOptions options, std::string /*app_id*/,
                                     std::string /*access_token*/, pipeline::live_audio::Receiver input,
                                     orc::SharedFlag running, std::uint64_t generation, std::string source_language,
                                     std::string target_language, std::string id, platform::webview::AppHandle app) {
    return pipeline::s2s::run_doubao_captions(std::move(app), generation, orc::Direction::Incoming, std::move(id),
                                              std::move(source_language), std::move(target_language),
                                              std::move(options), std::move(input), std::move(running));
  };
  services->run_soniox_captions = [](platform::webview::AppHandle app, std::string key, std::string source_language,
                                     std::string target_language, std::string id, pipeline::live_audio::Receiver input,
                                     orc::SharedFlag running, std::uint64_t generation) {
    return pipeline::captions::run_soniox_captions(std::move(app), generation, std::move(key),
                                                   std::move(source_language), std::move(target_language),
                                                   std::move(id), std::move(input), std::move(running));
  };
  services->run_asr_captions = [](pipeline::provider::SharedAsr asr, pipeline::provider::SharedLlm llm,
                                  pipeline::live_audio::Receiver input, platform::webview::AppHandle app,
                                  std::string source_language, std::string target_language, std::string id,
                                  orc::SharedFlag running, std::uint64_t generation) {
    return pipeline::asr_captions::run_asr_captions(
        std::move(app), generation, std::move(id), std::move(source_language), std::move(target_language),
        std::move(input), std::move(running), std::move(asr), std::move(llm));
  };
  services->run_live_line = [](platform::webview::AppHandle app, std::string source_language,
                               pipeline::provider::SharedAsr asr, pipeline::live_audio::Receiver input,
                               orc::SharedFlag running, std::uint64_t generation) {
    return pipeline::asr_captions::run_live_line(std::move(app), generation, std::move(source_language),
                                                 std::move(input), std::move(running), std::move(asr));
  };
  services->spawn_segment_processor =
      [](platform::webview::AppHandle app, orc::Direction direction, pipeline::provider::AudioStream chunks,
         std::shared_ptr<orc::OnceInstant> end_of_input, orc::SourceHistory source_history,
         std::vector<std::string> earlier_sources, std::string source_language, std::string target_language,
         std::string voice, orc::ProviderSet providers, std::shared_ptr<orc::PlaybackQueue> playback,
         std::uint32_t output_rate, std::string segment_id, orc::TranslationHistory translation_history,
         orc::SharedFlag running) {
        orc::SegmentInputs in{.app = std::move(app)};
        in.providers = std::move(providers);
        in.audio = std::move(chunks);
        in.end_of_input = std::move(end_of_input);
        in.segment_id = std::move(segment_id);
        in.source_language = std::move(source_language);
        in.target_language = std::move(target_language);
        in.voice = std::move(voice);
        in.context = std::move(earlier_sources);
        in.direction = direction;
        if (playback) in.playback = *playback;
        in.output_rate = output_rate;
        in.source_history = std::move(source_history);
        in.translation_history = std::move(translation_history);
        in.running = std::move(running);
        orc::spawn_segment_processor(std::move(in));
      };
  services->run_original_captions = [](platform::webview::AppHandle app, std::uint64_t generation, std::string language,
                                       pipeline::provider::SharedAsr asr, pipeline::live_audio::Receiver input,
                                       orc::SharedFlag running, orc::SharedFlag active) {
    return pipeline::original_captions::run(
        std::move(language), std::move(asr), std::move(input),
        std::make_shared<pipeline::asr_captions::AppSink>(std::move(app), generation), std::move(running),
        std::move(active));
  };
  app.manage(std::move(services));
  app.manage(std::make_shared<orc::AudioBackend>(audio_backend()));
  // The start command opens bridges through the real start sequence.
  app.manage(std::make_shared<commands::BridgeStarter>(commands::BridgeStarter{
      [](settings::Settings settings, platform::webview::AppHandle app, std::uint64_t generation) {
        return orc::BridgeHandle::start(std::move(app), std::move(settings), generation);
      }}));

  // Update state before any window can ask for it; the first check runs 15 s after start.
  updates::Environment update_env;
  update_env.config = platform::webview::plugins::UpdaterPlugin::read(app.config().plugins);
  update_env.download_folder = app.paths().cache / "updates";
  updates::manage(app, OV_VERSION, std::move(update_env));
  updates::start_background_checks(app);

  // A failed session load ends start-up.
  service::load_session(app);
  relay::load_relay_address();

  diagnostics::info("app", "Orvenna {} started pid={}", OV_VERSION, ::getpid());
}

}  // namespace lib

#pragma once
// What the bridge calls in the engines: the provider builders, the one-sentence staged step and
// the realtime session tasks, gathered in one record that the set-up step registers as managed
// state. The bridge reaches the engines only through this record, so a test binds recording fakes
// and the program binds each real callee where it exists.
//
// A member left unset means this build has no such engine: the caller reports that as an error
// (a builder call throws OvError, a session spawn logs a warning and drops its arguments), never
// as a silent success.
//
// Every callable may be invoked from any thread and at the same time as the others; the session
// tasks and the staged step are started detached and must end on their own (queue closed and
// drained, or `running` false).

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pipeline/live_audio/live_audio.hpp"
#include "pipeline/orchestrator/modes.hpp"
#include "pipeline/orchestrator/playback_queue.hpp"
#include "pipeline/provider/provider.hpp"
#include "pipeline/s2s/doubao_options.hpp"
#include "platform/webview/app.hpp"
#include "rt/mutex.hpp"
#include "rt/task.hpp"
#include "settings/settings.hpp"

namespace pipeline::orchestrator {

// Which service family a builder builds: Doubao (speech, Ark chat) or OpenAI.
enum class ProviderFamily : std::uint8_t { Doubao, OpenAi };

// Recognition, chat translation and synthesis, as the staged engine uses them.
struct ProviderSet {
  provider::SharedAsr asr;
  provider::SharedLlm llm;
  provider::SharedTts tts;
};

// (source, translation) pairs shared by the staged pipeline and typed text, oldest first.
using TranslationHistory = std::shared_ptr<rt::Mutex<std::deque<provider::HistoryPair>>>;

// Where a sentence's source audio lies inside a segment's recording.
struct SourceAudio {
  std::string path;
  std::uint32_t start_ms = 0;
  std::uint32_t end_ms = 0;
};

// What a Doubao session plays into, when it speaks at all.
struct SessionAudioOutput {
  std::uint32_t output_rate = 0;
  ClipTx clip;
};

// The builders throw OvError when a provider cannot be built.
using BuildAsr = std::function<provider::SharedAsr(const settings::Settings&, ProviderFamily)>;
using BuildLlm = std::function<provider::SharedLlm(const settings::Settings&, ProviderFamily)>;
using BuildTts =
    std::function<provider::SharedTts(const settings::Settings&, ProviderFamily, std::optional<std::string> resource)>;

// One recognised (or typed) sentence through translation and synthesis into `clip`; the clip ends
// when the task returns. Does nothing once `running` is false. Throws OvError on failure.
using PipelineOneDefinite = std::function<rt::Task<void>(
    platform::webview::AppHandle app, ProviderSet providers, std::string sentence, std::string segment_id,
    std::string row_id, std::string source_language, std::string target_language, std::string voice, float speed,
    std::uint32_t output_rate, Direction direction, ClipTx clip, TranslationHistory history, SharedFlag running,
    std::chrono::steady_clock::time_point started, std::uint64_t at_ms, std::optional<SourceAudio> source_audio)>;

// An OpenAI or Gemini realtime session: `key` may be empty (the session then fails on its own).
using RealtimeSession = std::function<rt::Task<void>(
    platform::webview::AppHandle app, std::string key, std::string target_language, std::string id,
    std::optional<std::string> source_path, live_audio::Receiver input, ClipTx clip, SharedFlag running,
    std::uint64_t generation, std::uint32_t output_rate, Direction direction)>;

// A Doubao speech translation session; it reaches the service with its own credential.
using DoubaoSession =
    std::function<rt::Task<void>(platform::webview::AppHandle app, std::uint64_t generation, Direction direction,
                                 std::string id, std::optional<std::string> source_path, std::string source_language,
                                 std::string target_language, s2s::DoubaoOptions options, live_audio::Receiver input,
                                 SharedFlag running, std::optional<SessionAudioOutput> output)>;

class OnceInstant;

// Recognised source texts of earlier staged segments, oldest first.
using SourceHistory = std::shared_ptr<rt::Mutex<std::deque<std::string>>>;

// One push-to-talk segment through the staged engine: recognition of `chunks` until the stream
// ends (noted in `end_of_input`), then translation and synthesis into clips of `playback`. Started
// detached; it ends on its own.
using SpawnSegmentProcessor = std::function<void(
    platform::webview::AppHandle app, Direction direction, provider::AudioStream chunks,
    std::shared_ptr<OnceInstant> end_of_input, SourceHistory source_history, std::vector<std::string> earlier_sources,
    std::string source_language, std::string target_language, std::string voice, ProviderSet providers,
    std::shared_ptr<PlaybackQueue> playback, std::uint32_t output_rate, std::string segment_id,
    TranslationHistory translation_history, SharedFlag running)>;

// The meeting side's caption runners. Each reads its queue until it closes or `running` is false.
using DoubaoCaptions = std::function<rt::Task<void>(
    s2s::DoubaoOptions options, std::string app_id, std::string access_token, live_audio::Receiver input,
    SharedFlag running, std::uint64_t generation, std::string source_language, std::string target_language,
    std::string id, platform::webview::AppHandle app)>;
using SonioxCaptions = std::function<rt::Task<void>(
    platform::webview::AppHandle app, std::string key, std::string source_language, std::string target_language,
    std::string id, live_audio::Receiver input, SharedFlag running, std::uint64_t generation)>;
using AsrCaptions = std::function<rt::Task<void>(provider::SharedAsr asr, provider::SharedLlm llm,
                                                 live_audio::Receiver input, platform::webview::AppHandle app,
                                                 std::string source_language, std::string target_language,
                                                 std::string id, SharedFlag running, std::uint64_t generation)>;
using LiveLine =
    std::function<rt::Task<void>(platform::webview::AppHandle app, std::string source_language, provider::SharedAsr asr,
                                 live_audio::Receiver input, SharedFlag running, std::uint64_t generation)>;

// Captions of the user's own voice while the microphone plays it unchanged. `active` goes false
// when the feeder stops this session (a newer one may already run).
using OriginalCaptions = std::function<rt::Task<void>(
    platform::webview::AppHandle app, std::uint64_t generation, std::string language, provider::SharedAsr asr,
    live_audio::Receiver input, SharedFlag running, SharedFlag active)>;

struct BridgeServices {
  BuildAsr build_asr_provider;
  BuildLlm build_llm_provider;
  BuildTts build_tts_provider_with_resource;
  PipelineOneDefinite pipeline_one_definite;
  RealtimeSession run_openai_realtime;
  RealtimeSession run_gemini_realtime;
  DoubaoSession run_doubao_realtime;
  SpawnSegmentProcessor spawn_segment_processor;
  DoubaoCaptions run_doubao_captions;
  SonioxCaptions run_soniox_captions;
  AsrCaptions run_asr_captions;
  LiveLine run_live_line;
  OriginalCaptions run_original_captions;
};

}  // namespace pipeline::orchestrator

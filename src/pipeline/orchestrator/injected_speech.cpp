/*
 * Prepares injected speech in detached coroutines that turn a phrase or typed text into samples
 * for an already reserved clip. A phrase takes the short path: audio from phrase_audio, one
 * resample to the output rate, the clip, then a single finished caption row. Typed text is handed
 * whole to the pipeline callable copied out of the bridge services. Both paths log a failure and
 * end normally, but let a cancellation through.
 */
#include "pipeline/orchestrator/injected_speech.hpp"

#include <chrono>
#include <exception>
#include <optional>

#include "diagnostics/log.hpp"
#include "error/ov_error.hpp"
#include "pipeline/orchestrator/bridge_handle.hpp"
#include "pipeline/orchestrator/caption_event.hpp"
#include "pipeline/orchestrator/phrase_cache.hpp"
#include "pipeline/resample/resample.hpp"
#include "text/utf8.hpp"
#include "text/uuid.hpp"

namespace pipeline::orchestrator {

namespace {

using Clock = std::chrono::steady_clock;

// Inspects the exception being handled, so it is meaningful only when called inside a catch block.
bool cancelled() { return rt::is_cancellation(std::current_exception()); }

// Everything is taken by value because the detached coroutine outlives its caller's frame.
rt::Task<void> play_phrase(platform::webview::AppHandle app, PhraseTts tts, std::string label, std::string text,
                           std::string target_language, Direction direction, std::uint32_t output_rate, ClipTx clip) {
  // Both times are taken before the audio is fetched, so total_ms includes any synthesis and the
  // row carries the moment the phrase was started.
  const auto started = Clock::now();
  const auto at = unix_now_ms();
  const auto row_id = text::new_uuid();

  PhraseAudio audio;
  try {
    audio = co_await phrase_audio(std::move(tts), text);
  } catch (const std::exception& e) {
    // A cancellation must leave the coroutine as one; logged here, it would pass for a failed
    // phrase.
    if (cancelled()) throw;
    diagnostics::warn("pipeline", "quick phrase failed: {}", e.what());
    co_return;
  }

  // The audio comes at its own rate: one second at 24000 Hz becomes about 48000 samples for a
  // 48000 Hz output.
  std::vector<float> samples;
  try {
    samples = resample::resample_mono(audio.samples, audio.sample_rate, output_rate);
  } catch (const std::exception& e) {
    diagnostics::warn("pipeline", "quick phrase resample failed: {}", e.what());
    co_return;
  }
  clip.send(std::move(samples));

  // The row is emitted only once the samples are in the clip, so a phrase that failed above shows
  // no row.
  CaptionEvent row;
  row.id = row_id;
  row.segment_id = row_id;
  row.direction = direction;
  row.source_text = std::move(label);
  row.translated_text = std::move(text);
  row.target_language = std::move(target_language);
  row.at = at;
  row.phase = Phase::Tts;
  row.timings.total_ms =
      static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
  row.translated_audio_path = text::utf8::to_lossy(audio.path.native());
  emit_caption(app, std::move(row));
}

rt::Task<void> speak_text(PipelineOneDefinite pipeline, platform::webview::AppHandle app, std::string text,
                          std::string source_language, std::string target_language, TypedTextProviders providers,
                          TranslationHistory history, SharedFlag running, Direction direction,
                          std::uint32_t output_rate, ClipTx clip) {
  auto row_id = text::new_uuid();
  const auto at = unix_now_ms();
  const auto started = Clock::now();
  try {
    if (!pipeline) throw OvError::other("the staged pipeline is not available in this build");
    // Copied in a statement of its own: row_id is moved from in the call below, where the order of
    // evaluating arguments is not fixed.
    auto segment_id = row_id;
    co_await pipeline(std::move(app), std::move(providers.providers), std::move(text), std::move(segment_id),
                      std::move(row_id), std::move(source_language), std::move(target_language),
                      std::move(providers.voice), 1.0f, output_rate, direction, std::move(clip), std::move(history),
                      std::move(running), started, at, std::nullopt);
  } catch (const std::exception& e) {
    if (cancelled()) throw;
    diagnostics::warn("pipeline", "{} typed text failed: {}", debug_name(direction), e.what());
  }
}

}  // namespace

void spawn_phrase(platform::webview::AppHandle app, PhraseTts tts, std::string label, std::string text,
                  std::string target_language, Direction direction, std::uint32_t output_rate, ClipTx clip) {
  rt::spawn_detached(play_phrase(std::move(app), std::move(tts), std::move(label), std::move(text),
                                 std::move(target_language), direction, output_rate, std::move(clip)));
}

void spawn_injected_text(const BridgeServices& services, platform::webview::AppHandle app, std::string text,
                         std::string source_language, std::string target_language, TypedTextProviders providers,
                         TranslationHistory history, SharedFlag running, Direction direction, std::uint32_t output_rate,
                         ClipTx clip) {
  rt::spawn_detached(speak_text(services.pipeline_one_definite, std::move(app), std::move(text),
                                std::move(source_language), std::move(target_language), std::move(providers),
                                std::move(history), std::move(running), direction, output_rate, std::move(clip)));
}

// Keeps the order and any duplicates. For example, " Hello " gives ("Hello", "Hello") and a text
// of spaces gives nothing.
std::vector<std::pair<std::string, std::string>> parse_quick_phrases(const std::vector<std::string>& texts) {
  std::vector<std::pair<std::string, std::string>> phrases;
  for (const auto& text : texts) {
    const auto trimmed = text::utf8::trim_if(text, text::utf8::is_white_space);
    if (trimmed.empty()) continue;
    phrases.emplace_back(std::string(trimmed), std::string(trimmed));
  }
  return phrases;
}

}  // namespace pipeline::orchestrator

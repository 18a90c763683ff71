/*
 * Carries one sentence through translation and synthesis in a single coroutine, emitting the same
 * caption row again as stages finish. Each speech chunk goes two ways: resampled into the playback
 * clip, and at the provider's rate into a buffer that becomes the WAV file. The running flag is
 * read at the start and after translation, but not once synthesis has begun. Failed translation,
 * synthesis or resampling is shown on the row and thrown, while a failed save is only logged. The
 * service function at the end adapts a positional argument list to the same coroutine.
 */
#include "pipeline/orchestrator/one_definite.hpp"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <limits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "diagnostics/log.hpp"
#include "error/ov_error.hpp"
#include "pipeline/orchestrator/audio_cache.hpp"
#include "pipeline/orchestrator/caption_event.hpp"
#include "pipeline/resample/resample.hpp"
#include "rt/attempt.hpp"
#include "text/utf8.hpp"

namespace pipeline::orchestrator {

namespace {

constexpr const char* kTarget = "pipeline";
constexpr std::uint32_t kResampleBlock = 1024;
constexpr std::size_t kBufferReserve = 120000;  // five seconds at 24 kHz

using Instant = std::chrono::steady_clock::time_point;

// Gives 0 when `to` is not after `from`, and clamps before narrowing so that a huge span cannot
// wrap to a small one.
std::uint32_t ms_between(Instant from, Instant to) {
  if (to <= from) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
  return static_cast<std::uint32_t>(std::min<long long>(ms, std::numeric_limits<std::uint32_t>::max()));
}

// Compares against the room left before adding, since the unsigned sum would wrap. With a =
// 4294967290 and b = 10 the room is 4294967285, so the result is the maximum.
std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
  return a > std::numeric_limits<std::uint32_t>::max() - b ? std::numeric_limits<std::uint32_t>::max() : a + b;
}

// Rethrows to recover the type: an OvError comes back as it was, while another exception keeps
// only its message. The pointer must not be null, so callers test it first.
OvError as_ov_error(std::exception_ptr e) {
  try {
    std::rethrow_exception(std::move(e));
  } catch (const OvError& err) {
    return err;
  } catch (const std::exception& err) {
    return OvError::other(err.what());
  } catch (...) {
    return OvError::other("unknown failure");
  }
}

}  // namespace

rt::Task<void> pipeline_one_definite(OneDefinite in) {
  // Taken first so that every way out below releases the slot.
  std::optional<ClipTx> clip = std::move(in.clip);
  // Moving from an optional leaves it engaged, so it is emptied here and the local `clip` is the
  // one to reset.
  in.clip.reset();
  const auto now = [&] { return in.now ? in.now() : std::chrono::steady_clock::now(); };
  // A missing flag counts as stopped, and the sentence then ends without emitting a row.
  const auto running = [&] { return in.running && in.running->load(std::memory_order_acquire); };
  const auto dir = debug_name(in.direction);
  if (!running()) co_return;

  Timings timings;
  timings.asr_ms = in.recognition_delay_ms;
  // Captures by reference, so each event carries the timings filled in so far. A timing must
  // therefore be set before the emit that should show it.
  const auto emit = [&](Phase phase, std::string translated, std::optional<std::string> audio_path,
                        std::optional<std::string> error) {
    CaptionEvent e;
    e.id = in.row_id;
    e.direction = in.direction;
    e.source_text = in.text;
    e.translated_text = std::move(translated);
    if (!in.source_language.empty()) e.source_language = in.source_language;
    e.target_language = in.target_language;
    e.at = in.at_ms;
    e.phase = phase;
    e.timings = timings;
    e.translated_audio_path = std::move(audio_path);
    e.source_audio_path = in.source_audio_path;
    e.segment_id = in.segment_id;
    e.source_audio_start_ms = in.start_ms;
    e.source_audio_end_ms = in.end_ms;
    e.error = std::move(error);
    emit_caption(in.app, std::move(e));
  };
  emit(Phase::Asr, {}, std::nullopt, std::nullopt);

  // Translation. The history is copied and the lock let go before the request.
  const Instant llm_start = now();
  std::vector<provider::HistoryPair> history;
  {
    auto guard = co_await in.history->lock();
    history.assign(guard->begin(), guard->end());
  }
  std::optional<std::string> hint;
  if (!in.source_language.empty()) hint = in.source_language;
  auto translation =
      co_await rt::attempt(in.llm->translate(in.text, in.target_language, hint, std::nullopt, std::move(history)));
  if (translation.error) {
    const OvError e = as_ov_error(translation.error);
    diagnostics::warn(kTarget, "{} LLM translate failed for {}: {}", dir, in.row_id, e.what());
    emit(Phase::Llm, {}, std::nullopt, fmt::format("LLM failed: {}", e.what()));
    throw e;
  }
  const std::string translated = std::move(*translation.value);
  const std::uint32_t llm_ms = ms_between(llm_start, now());
  // A blank translation or a stopped bridge ends quietly: the row stays in its Asr phase without
  // an error, and the history is not touched.
  if (text::utf8::trim_if(translated, text::utf8::is_white_space).empty() || !running()) co_return;
  {
    // Only a usable translation enters the history, which keeps the last three pairs: a fourth
    // pushes out the oldest. The lock was released during the request, so sentences running side
    // by side are added in the order their translations finish.
    auto guard = co_await in.history->lock();
    guard->emplace_back(in.text, translated);
    while (guard->size() > 3) guard->pop_front();
  }
  timings.llm_ms = llm_ms;
  emit(Phase::Llm, translated, std::nullopt, std::nullopt);

  // The failed row still carries the translation, so the text stays readable without its speech.
  const auto synthesis_failed = [&](const std::string& message) {
    emit(Phase::Tts, translated, std::nullopt, fmt::format("TTS failed: {}", message));
  };

  // Synthesis, streamed into the slot as it arrives.
  const Instant tts_start = now();
  auto synthesis = co_await rt::attempt(in.tts->synthesize(translated, in.voice, in.speed));
  if (synthesis.error) {
    const OvError e = as_ov_error(synthesis.error);
    diagnostics::warn(kTarget, "{} TTS synthesize failed for {}: {}", dir, in.row_id, e.what());
    synthesis_failed(e.what());
    throw e;
  }
  std::optional<provider::TtsStream> stream = std::move(synthesis.value);

  // Created at the first chunk that has samples, because the input rate is not known earlier.
  std::optional<resample::StreamResampler> resampler;
  std::uint32_t rate = 0;  // the input rate of `resampler`, and the rate of `buffer`
  std::vector<float> buffer;
  buffer.reserve(kBufferReserve);
  std::optional<std::uint32_t> first_byte_ms;
  while (auto item = co_await stream->recv()) {
    // Speech already sent to the slot is not taken back when the stream fails midway, but no file
    // is written for it.
    if (auto* error = std::get_if<OvError>(&*item)) {
      const OvError e = *error;
      diagnostics::warn(kTarget, "{} TTS stream chunk failed for {}: {}", dir, in.row_id, e.what());
      synthesis_failed(e.what());
      throw e;
    }
    auto& chunk = std::get<provider::TtsChunk>(*item);
    if (chunk.samples.empty()) continue;
    if (!first_byte_ms) first_byte_ms = ms_between(tts_start, now());
    std::optional<OvError> resample_error;
    try {
      // On a change of rate the old resampler is flushed first, so its tail precedes the new
      // samples in the slot. If the rate goes from 24000 to 48000, a buffer of 12000 samples
      // becomes about 24000, still half a second.
      if (resampler && chunk.sample_rate != rate) {
        try {
          auto tail = std::move(*resampler).finish();
          if (!tail.empty() && clip) clip->send(std::move(tail));
        } catch (const OvError&) {
          // What the old run still held is lost; the new run starts clean.
        }
        resampler.reset();
        // The file is written at one rate: the speech so far is brought to the new one, or it
        // would replay at the wrong speed.
        auto next = resample::StreamResampler::with_block(chunk.sample_rate, in.output_rate, kResampleBlock);
        // Needs the old `rate`, so that variable is updated only after this conversion.
        buffer = resample::resample_mono(buffer, rate, chunk.sample_rate);
        resampler.emplace(std::move(next));
        rate = chunk.sample_rate;
      }
      if (!resampler) {
        resampler.emplace(resample::StreamResampler::with_block(chunk.sample_rate, in.output_rate, kResampleBlock));
        rate = chunk.sample_rate;
      }
      // The file gets the samples before conversion to the output rate, so `rate`, not
      // in.output_rate, must go with this buffer.
      buffer.insert(buffer.end(), chunk.samples.begin(), chunk.samples.end());
      auto out = resampler->process(chunk.samples);
      // A closed slot (the bridge stopped) swallows the block; the stream is still read to its end.
      if (!out.empty() && clip) clip->send(std::move(out));
    } catch (const OvError& e) {
      resample_error = e;
    }
    if (resample_error) {
      diagnostics::warn(kTarget, "{} TTS resample failed for {}: {}", dir, in.row_id, resample_error->what());
      synthesis_failed(resample_error->what());
      throw *resample_error;
    }
  }
  stream.reset();
  // Sends what the resampler still holds. A failure here costs only the end of the live speech,
  // since the buffer for the file is complete, so the sentence goes on.
  if (resampler) {
    try {
      auto tail = std::move(*resampler).finish();
      if (!tail.empty() && clip) clip->send(std::move(tail));
    } catch (const OvError& e) {
      diagnostics::warn(kTarget, "{} TTS resampler flush failed for {}: {}", dir, in.row_id, e.what());
    }
  }
  // Playback of this sentence can complete while the file is written.
  clip.reset();

  // Covers synthesis, streaming and resampling, but not the file write that follows.
  const std::uint32_t tts_ms = ms_between(tts_start, now());
  timings.tts_first_byte_ms = first_byte_ms;
  timings.tts_ms = tts_ms;

  // True when no chunk held a sample. `rate` is then still 0, so this must be settled before a
  // file is written.
  if (buffer.empty()) {
    const std::string m =
        fmt::format("voice '{}' produced no audio \u2014 pick a voice that supports {}", in.voice, in.target_language);
    diagnostics::warn(kTarget, "{} TTS yielded 0 samples for {} (voice={}, target={}, dur={}ms)", dir, in.row_id,
                      in.voice, in.target_language, tts_ms);
    synthesis_failed(m);
    throw OvError::other(fmt::format("TTS yielded no samples: {}", m));
  }

  const std::filesystem::path path = audio_cache_dir() / fmt::format("{}-translated.wav", in.row_id);
  std::optional<std::string> audio_path;
  std::optional<std::string> write_error;
  // Separates an OvError from other failures of the blocking job; it changes only the wording of
  // the log line.
  bool task_failed = false;
  // A named callable: g++ destroys a moved-into lambda that is a temporary of co_await twice.
  auto write = [path, samples = std::move(buffer), rate] { write_wav_pcm16(path, samples, rate); };
  try {
    co_await rt::spawn_blocking(std::move(write));
    // Set only after a successful write. If saving failed, the final row still appears, without an
    // audio path or an error, as the speech has already gone to the slot.
    audio_path = text::utf8::to_lossy(path.string());
  } catch (const OvError& e) {
    write_error = e.what();
  } catch (const std::exception& e) {
    if (rt::is_cancellation(std::current_exception())) throw;
    write_error = e.what();
    task_failed = true;
  }
  if (write_error) {
    if (task_failed) {
      diagnostics::warn(kTarget, "save translated wav task failed: {}", *write_error);
    } else {
      diagnostics::warn(kTarget, "save translated wav failed: {}", *write_error);
    }
  }

  // Adds up the stages alone: 300 ms recognition, 800 ms translation and 1200 ms synthesis give
  // 2300. An unknown recognition time counts as 0. session_ms runs from segment_started instead,
  // so it also includes waits between stages and the file write.
  std::uint32_t total = saturating_add(timings.asr_ms.value_or(0), llm_ms);
  total = saturating_add(total, tts_ms);
  timings.total_ms = total;
  const std::uint32_t session_ms = ms_between(in.segment_started, now());
  const std::string asr_text = timings.asr_ms ? fmt::format("{}ms", *timings.asr_ms) : std::string("\u2014");
  diagnostics::info(kTarget,
                    "{} sub-utterance {} ASR={} LLM={}ms TTS_TTFB={}ms TTS_total={}ms processing={}ms session={}ms",
                    dir, in.row_id, asr_text, llm_ms, first_byte_ms.value_or(0), tts_ms, total, session_ms);
  emit(Phase::Tts, translated, std::move(audio_path), std::nullopt);
}

// The returned lambda is not itself a coroutine: it moves its arguments into a OneDefinite and
// returns the task of pipeline_one_definite, whose frame then owns them. `now` stays empty, so the
// steady clock is used.
PipelineOneDefinite pipeline_one_definite_service() {
  return [](platform::webview::AppHandle app, ProviderSet providers, std::string sentence, std::string segment_id,
            std::string row_id, std::string source_language, std::string target_language, std::string voice,
            float speed, std::uint32_t output_rate, Direction direction, ClipTx clip, TranslationHistory history,
            SharedFlag running, std::chrono::steady_clock::time_point started, std::uint64_t at_ms,
            std::optional<SourceAudio> source_audio) -> rt::Task<void> {
    OneDefinite in{.app = std::move(app)};
    in.row_id = std::move(row_id);
    in.text = std::move(sentence);
    in.segment_id = std::move(segment_id);
    in.source_language = std::move(source_language);
    in.target_language = std::move(target_language);
    in.voice = std::move(voice);
    // Without source audio, as for typed text, the path and both offsets stay unset on the row.
    if (source_audio) {
      in.source_audio_path = std::move(source_audio->path);
      in.start_ms = source_audio->start_ms;
      in.end_ms = source_audio->end_ms;
    }
    in.at_ms = at_ms;
    in.segment_started = started;
    in.llm = std::move(providers.llm);
    in.tts = std::move(providers.tts);
    in.history = std::move(history);
    in.running = std::move(running);
    in.clip.emplace(std::move(clip));
    in.speed = speed;
    in.output_rate = output_rate;
    in.direction = direction;
    return pipeline_one_definite(std::move(in));
  };
}

}  // namespace pipeline::orchestrator

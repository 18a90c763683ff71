#pragma once
// One finished sentence to the end: shown as recognised, translated, shown translated, synthesised
// into its playback slot as the speech arrives, kept as a WAV file, shown final with its timings.
//
// Each sentence runs as a task of its own, several at once; the slot, reserved by the caller
// before the call, keeps their speech in sentence order. The slot is released on every way out,
// so the playback writer never waits on a sentence that failed. No time-out is set here around the
// services: their clients bound their own waits.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "pipeline/orchestrator/modes.hpp"
#include "pipeline/orchestrator/playback_queue.hpp"
#include "pipeline/orchestrator/services.hpp"
#include "pipeline/provider/provider.hpp"
#include "platform/webview/app.hpp"
#include "rt/task.hpp"

namespace pipeline::orchestrator {

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

struct OneDefinite {
  platform::webview::AppHandle app;
  std::string row_id{};
  std::string text{};  // trimmed by the caller
  std::string segment_id{};
  std::string source_language{};  // empty when the caller has none
  std::string target_language{};
  std::string voice{};
  std::optional<std::string> source_audio_path{};
  std::optional<std::uint32_t> start_ms{};
  std::optional<std::uint32_t> end_ms{};
  std::optional<std::uint32_t> recognition_delay_ms{};  // the row's asrMs
  std::uint64_t at_ms = 0;                              // the "at" of every event of the row
  std::chrono::steady_clock::time_point segment_started{};
  provider::SharedLlm llm{};
  provider::SharedTts tts{};
  TranslationHistory history{};
  SharedFlag running{};
  std::optional<ClipTx> clip{};  // consumed: released on every way out
  float speed = 1.0f;
  std::uint32_t output_rate = 0;
  Direction direction = Direction::Outgoing;
  MonotonicClock now{};  // steady_clock when empty
};

// Throws the OvError of the stage that failed, after showing it on the row.
rt::Task<void> pipeline_one_definite(OneDefinite in);

// The same, in the shape of BridgeServices::pipeline_one_definite (no recognition delay).
PipelineOneDefinite pipeline_one_definite_service();

}  // namespace pipeline::orchestrator

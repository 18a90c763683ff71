#pragma once
// One push-to-talk segment of a staged engine: its audio goes to the recogniser, the growing
// partial transcript is shown as a live row, and every finished sentence gets its own task that
// translates and speaks it (pipeline_one_definite) while recognition goes on. Each sentence
// reserves its playback slot before its task starts, so speech plays in sentence order whichever
// synthesis finishes first.
//
// The histories outlive the segment and are shared with the bridge; like every value shared by
// the segment's tasks they are locked only for a copy or an update, never across a service call.
// Sentence tasks are detached: they end through the running flag or their closed slot.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pipeline/orchestrator/modes.hpp"
#include "pipeline/orchestrator/one_definite.hpp"
#include "pipeline/orchestrator/playback_queue.hpp"
#include "pipeline/orchestrator/services.hpp"
#include "pipeline/orchestrator/session_spawn.hpp"
#include "pipeline/provider/provider.hpp"
#include "platform/webview/app.hpp"
#include "rt/mutex.hpp"
#include "rt/task.hpp"

namespace pipeline::orchestrator {

// Accepted source sentences of the bridge run, newest first, at most kSourceHistoryLimit.
using SourceHistory = std::shared_ptr<rt::Mutex<std::deque<std::string>>>;
inline constexpr std::size_t kSourceHistoryLimit = 5;

struct SegmentInputs {
  platform::webview::AppHandle app;
  ProviderSet providers{};
  provider::AudioStream audio{};
  EndOfInput end_of_input{};  // set when the segment's audio was consumed to its end
  std::string segment_id{};
  std::string source_language{};
  std::string target_language{};
  std::string voice{};
  std::vector<std::string> context{};  // the source history when the segment began, newest first
  Direction direction = Direction::Outgoing;
  std::optional<PlaybackQueue> playback{};
  std::uint32_t output_rate = 0;
  SourceHistory source_history{};
  TranslationHistory translation_history{};
  SharedFlag running{};
  MonotonicClock now{};                      // steady_clock when empty
  std::function<std::uint64_t()> wall_ms{};  // unix_now_ms when empty
};

// Runs the segment to its end: recognition returned, the partial and sentence tasks drained, the
// end-of-segment row out. Throws the recognition error after showing it.
rt::Task<void> process_segment(SegmentInputs in);

// process_segment as a detached task that logs its failure.
void spawn_segment_processor(SegmentInputs in);

}  // namespace pipeline::orchestrator

#pragma once
// Captions the user's own voice in its own language while the microphone is in Original mode: one
// recognition session after another, rows of the outgoing direction in phase "transcript" with no
// translation. A streak of failed sessions warns the user once, at the third.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "pipeline/asr_captions/caption_sink.hpp"
#include "pipeline/asr_captions/text_rules.hpp"
#include "pipeline/live_audio/live_audio.hpp"
#include "pipeline/provider/provider.hpp"
#include "rt/task.hpp"

namespace pipeline::original_captions {

inline constexpr std::string_view kUnavailableWarning =
    "Your captions are unavailable. Your original voice is unaffected.";

// One visible row at a time; a row counts as final once a later event uses a new identifier.
class Rows {
 public:
  Rows(std::string language, asr_captions::SharedSink sink, std::shared_ptr<std::atomic<bool>> running,
       std::function<std::uint64_t()> wall_ms = {});

  // Shows the trimmed text as the current row, unless it is empty or already shown.
  void show(std::string_view text);
  // Finishes the current row with a definite utterance and starts a new one; with `reshow` the words
  // already spoken after it appear at once as the new row.
  void commit(const provider::DefiniteSegment& segment, bool reshow);
  // The session's partial transcript, reduced to its unsettled tail.
  std::string tail_of(std::string partial) { return tracker_.update(std::move(partial)); }

  const std::string& session_id() const { return session_id_; }
  const std::string& row_id() const { return row_id_; }

 private:
  std::string language_;
  std::string session_id_;
  std::string row_id_;
  std::string shown_;
  asr_captions::TailTracker tracker_;
  asr_captions::SharedSink sink_;
  std::shared_ptr<std::atomic<bool>> running_;
  std::function<std::uint64_t()> wall_ms_;
  std::uint64_t start_ms_ = 0;
};

// Timing of the task; tests shorten the waits and drive the clock.
struct Timing {
  std::function<std::chrono::steady_clock::time_point()> now;  // steady_clock when empty
  std::chrono::milliseconds tick{20};
  std::chrono::seconds rotate_after{240};
  // How long a recogniser whose audio ended may take to finish before the session counts as failed.
  std::chrono::milliseconds tail_wait{8000};
  std::chrono::milliseconds retry_pause{1000};
};

inline constexpr std::size_t kAudioSlots = 32;

// Ends once `running` or `active` turns false, or the input closes with nothing left to recognise.
rt::Task<void> run(std::string language, provider::SharedAsr recogniser, live_audio::Receiver input,
                   asr_captions::SharedSink sink, std::shared_ptr<std::atomic<bool>> running,
                   std::shared_ptr<std::atomic<bool>> active, Timing timing = {});

}  // namespace pipeline::original_captions

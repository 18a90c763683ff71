#pragma once
// Caption rows of a realtime speech session.
//
// A realtime session receives its captions as small pieces of the recognised source text and of
// the translation, interleaved and without sentence boundaries, and separately the translated
// speech. CaptionRows turns them into rows: it accumulates the pieces of the current row, sends the
// whole row as a "caption" event after every change, closes a row after a pause in the pieces (or
// when the session says so), keeps the row's translated speech as a replay recording, and warns the
// user when input audio was lost on a reconnection.
//
// One CaptionRows belongs to one session task for the task's whole life, across reconnections;
// only that task touches it, so it has no lock. No operation waits, but closing a row with speech
// writes its recording synchronously (a short write into the user's runtime folder).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pipeline/live_audio/live_audio.hpp"
#include "pipeline/orchestrator/caption_event.hpp"
#include "pipeline/orchestrator/modes.hpp"
#include "platform/webview/app.hpp"

namespace pipeline::s2s {

// Unix-epoch milliseconds at which a row's translated speech started and ended.
using SpokenWindow = std::pair<std::uint64_t, std::uint64_t>;

// A closed row still waiting for its translated speech.
struct PendingRow {
  std::optional<SpokenWindow> spoken_window;
  std::string row_id;
  std::string source_text;
  std::string translated_text;
  std::optional<std::uint32_t> lag_ms;
  std::uint64_t row_start = 0;
};

// The payload of "audio-warning" (keys sorted: "generation", "message").
platform::webview::Json audio_warning_payload(std::uint64_t generation, std::string_view message);
// The text shown when a realtime connection of `direction` lost input audio.
std::string_view input_gap_message(orchestrator::Direction direction) noexcept;

class CaptionRows {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  using Clock = std::function<Instant()>;

  // A pause this long between two pieces ends the row.
  static constexpr std::chrono::milliseconds kRowPause{2500};
  // Closed rows kept waiting for their speech; older ones are dropped.
  static constexpr std::size_t kMaxPendingRows = 8;
  // The rate of the translated speech the rows keep.
  static constexpr std::uint32_t kSpeechRate = 24000;

  // The first row's id is the segment id. `clock` is the monotonic clock of the pause rule
  // (steady_clock when empty).
  CaptionRows(std::uint64_t generation, platform::webview::AppHandle app, orchestrator::Direction direction,
              std::string segment_id, std::optional<std::string> source_audio_path, std::string target_language,
              Clock clock = {});

  // Replace or extend a text of the current row, then send the row ("llm").
  void set_source(std::string_view text);
  void set_translated(std::string_view text);
  void append_source(std::string_view text);
  void append_translated(std::string_view text);
  // A piece from a streaming session: after a pause the current row (if it has text) closes
  // first, so the piece opens the next row. An empty piece still counts as activity and is sent.
  void on_input_delta(std::string_view piece);
  void on_output_delta(std::string_view piece);

  // Translated speech (24 kHz) heard during the current row. Sends nothing.
  void push_row_audio(std::span<const float> samples);
  // Ends the current row ("tts", with its recording when it has speech, else it waits as a
  // pending row for attach_sentence_audio) and starts a new one.
  void close_row();
  // Gives the oldest pending row its speech: writes the recording and sends the row again with it.
  // Empty speech, or a recording that cannot be written, drops the row without an event.
  void attach_sentence_audio(std::span<const float> samples);
  // Sends the current row as one "caption" event.
  void emit_with_audio(orchestrator::Phase phase, std::optional<std::string> translated_audio_path);
  // Writes "<audio cache>/<row id>-translated.wav" at 24 kHz; the path, or none after a logged failure.
  std::optional<std::string> write_replay_wav(std::string_view row_id, std::span<const float> samples);

  // The lag the session reports for the current row; carried by the row's next events.
  void set_lag_ms(std::uint32_t ms);
  // Set by the session that knows when the row's speech was played.
  void set_spoken_window(std::optional<SpokenWindow> window) { spoken_window_ = window; }
  void log_subtitle_timing(std::string_view text);

  // Tells the user that input was lost (log line and "audio-warning").
  void warn_input_gap();
  // Empties the live queue of input that will never be sent and logs how much was thrown away.
  void log_discarded_input(live_audio::Receiver& input, std::string_view reason);
  // After a lost connection: closes a row with text, forgets pending rows and unheard speech.
  void reset_after_disconnect();

  // Set after warn_input_gap on a reconnection; the next input chunk reads and clears it.
  void set_gap_flag(bool on) { gap_flag_ = on; }
  bool take_gap_flag() { return std::exchange(gap_flag_, false); }

  const std::string& row_id() const { return row_id_; }
  const std::string& source_text() const { return source_text_; }
  const std::string& translated_text() const { return translated_text_; }
  bool has_text() const { return !source_text_.empty() || !translated_text_.empty(); }
  std::size_t pending_rows() const { return pending_.size(); }
  std::size_t row_audio_samples() const { return row_audio_.size(); }
  const std::string& segment_id() const { return segment_id_; }
  orchestrator::Direction direction() const { return direction_; }
  std::uint64_t generation() const { return generation_; }
  const platform::webview::AppHandle& app() const { return app_; }

 private:
  void apply_pause_rule();
  void touched() { last_delta_ = clock_(); }
  orchestrator::CaptionEvent base_event(orchestrator::Phase phase) const;

  std::uint64_t generation_;
  platform::webview::AppHandle app_;
  orchestrator::Direction direction_;
  std::string segment_id_;
  std::string target_language_;
  std::optional<std::string> source_audio_path_;
  Clock clock_;

  std::string row_id_;
  std::string source_text_;
  std::string translated_text_;
  std::vector<float> row_audio_;
  std::optional<SpokenWindow> spoken_window_;
  std::optional<std::uint32_t> lag_ms_;
  std::uint64_t row_start_ = 0;
  Instant last_delta_;
  std::deque<PendingRow> pending_;
  bool gap_flag_ = false;
};

// Shortens long silences in translated speech before it is played and kept: every quiet stretch
// (|x| < 0.004) keeps its first `max_run` samples and loses the rest. The count carries over from
// one block to the next, so a new connection starts with a new collapser.
class SilenceCollapser {
 public:
  // 400 ms at 24 kHz.
  static constexpr std::size_t kDefaultMaxRun = 9600;
  explicit SilenceCollapser(std::size_t max_run = kDefaultMaxRun) : max_run_(max_run) {}

  std::vector<float> process(std::span<const float> samples);

 private:
  std::size_t max_run_;
  std::size_t run_ = 0;
};

}  // namespace pipeline::s2s

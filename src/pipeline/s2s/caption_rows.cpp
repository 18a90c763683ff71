/*
 * Text pieces and translated speech become caption events here, each carrying the whole current
 * row, so a reader can replace what it showed under the same row id. Every text change stamps the
 * pause clock and is sent through base_event. Closing a row either writes the speech gathered so
 * far or queues a copy of the row, which attach_sentence_audio later sends again under its old id.
 * That queue is matched purely by order, so sentence audio must arrive in the order in which the
 * rows were closed.
 */
#include "pipeline/s2s/caption_rows.hpp"
#include "text/uuid.hpp"

#include <cmath>

#include "diagnostics/log.hpp"
#include "error/ov_error.hpp"
#include "pipeline/orchestrator/audio_cache.hpp"
#include "pipeline/orchestrator/bridge_handle.hpp"

namespace pipeline::s2s {

namespace {

using orchestrator::Direction;
using orchestrator::Phase;

}  // namespace

platform::webview::Json audio_warning_payload(std::uint64_t generation, std::string_view message) {
  platform::webview::Json payload = platform::webview::Json::object();
  payload["generation"] = generation;
  payload["message"] = message;
  return payload;
}

std::string_view input_gap_message(Direction direction) noexcept {
  return direction == Direction::Outgoing
             ? "Realtime outgoing connection unstable; some speech may be missing. Please repeat the last sentence."
             : "Realtime incoming connection unstable; some speech may be missing. Ask the other speaker to repeat.";
}

// Members initialise in declaration order, not list order. row_id_ copies segment_id_ and
// last_delta_ calls clock_, so both sources must stay declared before their users in the class.
CaptionRows::CaptionRows(std::uint64_t generation, platform::webview::AppHandle app, Direction direction,
                         std::string segment_id, std::optional<std::string> source_audio_path,
                         std::string target_language, Clock clock)
    : generation_(generation),
      app_(std::move(app)),
      direction_(direction),
      segment_id_(std::move(segment_id)),
      target_language_(std::move(target_language)),
      source_audio_path_(std::move(source_audio_path)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      row_id_(segment_id_),
      row_start_(orchestrator::unix_now_ms()),
      last_delta_(clock_()) {}

void CaptionRows::set_source(std::string_view text) {
  source_text_.assign(text);
  touched();
  emit_with_audio(Phase::Llm, std::nullopt);
}

void CaptionRows::set_translated(std::string_view text) {
  translated_text_.assign(text);
  touched();
  emit_with_audio(Phase::Llm, std::nullopt);
}

void CaptionRows::append_source(std::string_view text) {
  source_text_.append(text);
  touched();
  emit_with_audio(Phase::Llm, std::nullopt);
}

void CaptionRows::append_translated(std::string_view text) {
  translated_text_.append(text);
  touched();
  emit_with_audio(Phase::Llm, std::nullopt);
}

void CaptionRows::apply_pause_rule() {
  const Instant now = clock_();
  // Both kinds of piece share one activity time, so a translation following its source closely
  // stays in the source's row. A clock that went backwards counts as no pause.
  const auto elapsed = now > last_delta_ ? now - last_delta_ : Instant::duration::zero();
  // The limit is inclusive: with the last piece at 10.0 s, one at 12.5 s closes the row and one at
  // 12.4 s joins it. The text check keeps a long wait before the first piece from closing an empty
  // row.
  if (elapsed >= kRowPause && has_text()) close_row();
}

// The pause must be judged before the piece is added, because appending stamps last_delta_ and
// would make the measured pause almost zero.
void CaptionRows::on_input_delta(std::string_view piece) {
  apply_pause_rule();
  append_source(piece);
}

void CaptionRows::on_output_delta(std::string_view piece) {
  apply_pause_rule();
  append_translated(piece);
}

void CaptionRows::push_row_audio(std::span<const float> samples) {
  row_audio_.insert(row_audio_.end(), samples.begin(), samples.end());
}

void CaptionRows::close_row() {
  if (!row_audio_.empty()) {
    // Taking the samples out leaves the buffer empty, so the next row cannot inherit this row's
    // speech.
    std::vector<float> audio = std::exchange(row_audio_, {});
    // The recording is written before the event that names its path. If the write fails, the row
    // is still sent, without a path, and is not queued for later speech.
    auto path = write_replay_wav(row_id_, audio);
    emit_with_audio(Phase::Tts, std::move(path));
  } else {
    // The row's values are copied here because the live fields are cleared below while this row
    // may still be waiting for its speech.
    pending_.push_back(PendingRow{spoken_window_, row_id_, source_text_, translated_text_, lag_ms_, row_start_});
    // A ninth waiting row pushes out the oldest, which bounds the queue when speech does not come.
    if (pending_.size() > kMaxPendingRows) pending_.pop_front();
    emit_with_audio(Phase::Tts, std::nullopt);
  }
  // The new row. The pause clock is left alone: it measures the pieces, not the rows.
  row_id_ = text::new_uuid();
  row_start_ = orchestrator::unix_now_ms();
  // Texts, lag and spoken window all feed base_event, so one left uncleared would show up in the
  // next row's events.
  source_text_.clear();
  translated_text_.clear();
  lag_ms_.reset();
  spoken_window_.reset();
}

void CaptionRows::attach_sentence_audio(std::span<const float> samples) {
  if (pending_.empty()) return;
  // The row leaves the queue before the speech is looked at. A sentence with empty speech
  // therefore still uses up its row, and the following sentence meets the following row.
  PendingRow row = std::move(pending_.front());
  pending_.pop_front();
  if (samples.empty()) return;
  auto path = write_replay_wav(row.row_id, samples);
  if (!path) return;
  // The session-wide fields come from the current row's event; everything that belongs to the
  // older row is overwritten below.
  orchestrator::CaptionEvent event = base_event(Phase::Tts);
  event.id = std::move(row.row_id);
  event.source_text = std::move(row.source_text);
  event.translated_text = std::move(row.translated_text);
  event.at = row.row_start;
  event.timings.lag_ms = row.lag_ms;
  // Assigned even when the waiting row has no window; otherwise the current row's window, filled
  // in by base_event, would remain.
  event.spoken_start_at = row.spoken_window ? std::optional(row.spoken_window->first) : std::nullopt;
  event.spoken_end_at = row.spoken_window ? std::optional(row.spoken_window->second) : std::nullopt;
  event.translated_audio_path = std::move(path);
  orchestrator::emit_caption(app_, std::move(event));
}

orchestrator::CaptionEvent CaptionRows::base_event(Phase phase) const {
  orchestrator::CaptionEvent event;
  event.id = row_id_;
  event.direction = direction_;
  event.source_text = source_text_;
  event.translated_text = translated_text_;
  event.target_language = target_language_;
  event.at = row_start_;
  event.phase = phase;
  event.timings.lag_ms = lag_ms_;
  event.source_audio_path = source_audio_path_;
  event.segment_id = segment_id_;
  if (spoken_window_) {
    event.spoken_start_at = spoken_window_->first;
    event.spoken_end_at = spoken_window_->second;
  }
  return event;
}

void CaptionRows::emit_with_audio(Phase phase, std::optional<std::string> translated_audio_path) {
  orchestrator::CaptionEvent event = base_event(phase);
  event.translated_audio_path = std::move(translated_audio_path);
  orchestrator::emit_caption(app_, std::move(event));
}

std::optional<std::string> CaptionRows::write_replay_wav(std::string_view row_id, std::span<const float> samples) {
  const auto path = orchestrator::audio_cache_dir() / (std::string(row_id) + "-translated.wav");
  try {
    // Only OvError becomes a missing path; other exceptions reach the caller.
    orchestrator::write_wav_pcm16(path, samples, kSpeechRate);
  } catch (const OvError& e) {
    diagnostics::warn("s2s", "replay wav failed: {}", e.what());
    return std::nullopt;
  }
  return path.string();
}

void CaptionRows::set_lag_ms(std::uint32_t ms) {
  lag_ms_ = ms;
  diagnostics::info("realtime", "{} session={} translated_subtitle_lag_ms={}", orchestrator::debug_name(direction_),
                    segment_id_, ms);
}

void CaptionRows::log_subtitle_timing(std::string_view text) {
  diagnostics::info("realtime", "{} session={} subtitle_timing {}", orchestrator::debug_name(direction_), segment_id_,
                    text);
}

void CaptionRows::warn_input_gap() {
  diagnostics::warn("realtime", "{} session={} input gap shown to user", orchestrator::debug_name(direction_),
                    segment_id_);
  try {
    (void)app_.emit_json("audio-warning", audio_warning_payload(generation_, input_gap_message(direction_)));
  } catch (const std::exception&) {
    // A warning that cannot be shown is dropped; the session goes on.
  }
}

void CaptionRows::log_discarded_input(live_audio::Receiver& input, std::string_view reason) {
  input.discard_all();
  const std::uint64_t dropped = input.take_dropped();
  diagnostics::warn("realtime", "{} session={} reason={} discarded_input_ms={}", orchestrator::debug_name(direction_),
                    segment_id_, reason, live_audio::samples_to_ms(dropped));
}

void CaptionRows::reset_after_disconnect() {
  // Closing comes before clearing, since a row without speech is queued by close_row. In the other
  // order it would stay queued and take the first sentence of the next connection.
  if (has_text()) close_row();
  pending_.clear();
  // Speech without any text does not close the row, so its samples have to be dropped here.
  row_audio_.clear();
}

// With a limit of 9600, a block ending in 9000 quiet samples leaves room for 600 more, so a next
// block that opens with 1000 quiet samples loses 400 of them. One louder sample restarts the
// count.
std::vector<float> SilenceCollapser::process(std::span<const float> samples) {
  std::vector<float> out;
  out.reserve(samples.size());
  for (float x : samples) {
    if (std::fabs(x) < 0.004f) {  // false for NaN, which counts as sound
      ++run_;
      if (run_ <= max_run_) out.push_back(x);
    } else {
      run_ = 0;
      out.push_back(x);
    }
  }
  return out;
}

}  // namespace pipeline::s2s

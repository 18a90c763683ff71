/*
 * Collects counters for one connection attempt and formats them into log lines. All times come
 * from the queue's own clock, so a replaced clock drives them too. Both summary lines take a queue
 * snapshot first, which also drops stale audio, and combine it with what the session noted.
 */
#include "pipeline/live_audio/diagnostics.hpp"
#include "text/debug_quoted.hpp"
#include "text/uuid.hpp"

#include <algorithm>

namespace pipeline::live_audio {

namespace {

constexpr std::string_view kTarget = "realtime";

}  // namespace

// The parameter is moved into the member before the body runs, so the body must use `shared`;
// `queue` is null by then.
Diagnostics::Diagnostics(std::string_view direction, std::string_view label, std::shared_ptr<Shared> queue)
    : context(fmt::format("{} {} attempt={}", direction, label, text::new_uuid())), shared(std::move(queue)) {
  started_at = shared->now();
  // Until the first message arrives, the idle time therefore counts from the start of the attempt.
  last_receive_at = started_at;
  shared->begin_attempt();
}

Diagnostics::~Diagnostics() {
  // The snapshot is taken even when Info is off: like every queue look, it drops stale audio.
  std::string line = ended_line();
  diagnostics::info(kTarget, "{}", line);
}

// Failed sends are counted and timed as well. A send that succeeds in 249 ms only updates the
// counters; at 250 ms it also gets a line.
void Diagnostics::finish_step(std::string_view phase, Instant start, bool ok) {
  const std::uint64_t elapsed = elapsed_ms(start, shared->now());
  if (phase == "send") {
    ++send_count;
    max_send_ms = std::max(max_send_ms, elapsed);
  }
  if (!ok || elapsed >= 250 || phase == "connect") {
    diagnostics::info(kTarget, "{} phase={} elapsed_ms={} ok={}", context, phase, elapsed, ok);
  }
}

void Diagnostics::report() {
  std::string line = report_line();
  diagnostics::info(kTarget, "{}", line);
}

void Diagnostics::received_audio() {
  if (first_audio_ms) return;
  first_audio_ms = elapsed_ms(started_at, shared->now());
  diagnostics::info(kTarget, "{} first_audio_ms={}", context, *first_audio_ms);
}

// Taking a chunk moves the queue's drop count into chunk.dropped, so it has to be added up here or
// it would be lost.
void Diagnostics::note_chunk(const ReceivedChunk& chunk) {
  max_input_age_ms = std::max(max_input_age_ms, chunk.age_ms);
  dropped_input_samples += chunk.dropped;
  input_samples += chunk.samples.size();
}

void Diagnostics::note_message() {
  const Instant now = shared->now();
  if (!first_receive_ms) first_receive_ms = elapsed_ms(started_at, now);
  ++recv_frames;
  last_receive_at = now;
}

std::string Diagnostics::report_line() {
  // Dropped audio is the sum of what came with received chunks and what the queue has counted
  // since; as the count moves from one to the other, no sample is included twice.
  const QueueSnapshot q = shared->snapshot();
  const Instant now = shared->now();
  return fmt::format(
      "{} elapsed_ms={} input_audio_ms={} sent_audio_ms={} first_receive_ms={} first_audio_ms={} send_count={} "
      "recv_frames={} recv_idle_ms={} max_send_ms={} max_input_age_ms={} dropped_input_ms={} queued_ms={} "
      "oldest_ms={} high_water_ms={}",
      context, elapsed_ms(started_at, now), samples_to_ms(input_samples), samples_to_ms(sent_samples),
      text::some_or_none(first_receive_ms), text::some_or_none(first_audio_ms), send_count, recv_frames,
      elapsed_ms(last_receive_at, now), max_send_ms, max_input_age_ms,
      samples_to_ms(dropped_input_samples) + q.dropped_ms, q.queued_ms, q.oldest_ms, q.high_water_ms);
}

std::string Diagnostics::ended_line() {
  const QueueSnapshot q = shared->snapshot();
  const Instant now = shared->now();
  return fmt::format(
      "{} ended elapsed_ms={} input_audio_ms={} recv_frames={} max_send_ms={} max_input_age_ms={} dropped_input_ms={} "
      "queued_ms={} oldest_ms={} high_water_ms={}",
      context, elapsed_ms(started_at, now), samples_to_ms(input_samples), recv_frames, max_send_ms, max_input_age_ms,
      samples_to_ms(dropped_input_samples) + q.dropped_ms, q.queued_ms, q.oldest_ms, q.high_water_ms);
}

}  // namespace pipeline::live_audio

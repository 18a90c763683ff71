/*
 * Turns the audio of one segment into caption rows and speech clips. process_segment runs the
 * recogniser beside two tasks: one shows the growing partials, the other takes finished sentences,
 * drops noise, reserves a clip for each remaining one and starts a detached task to translate and
 * speak it. They share a SegmentState, where committed tells how much of a partial to hide and
 * current_row names the row being filled. The recogniser is given both senders; once it is done
 * and the tasks are joined, a closing row is emitted if recognition failed or left only partial
 * text.
 */
#include "pipeline/orchestrator/segment_processor.hpp"

#include <atomic>
#include <exception>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "diagnostics/log.hpp"
#include "error/ov_error.hpp"
#include "pipeline/noise/noise.hpp"
#include "pipeline/orchestrator/audio_cache.hpp"
#include "pipeline/orchestrator/bridge_handle.hpp"
#include "pipeline/orchestrator/caption_event.hpp"
#include "rt/channel.hpp"
#include "text/utf8.hpp"
#include "text/uuid.hpp"

namespace pipeline::orchestrator {

namespace {

constexpr const char* kTarget = "pipeline";
using Instant = std::chrono::steady_clock::time_point;

// What the segment's three tasks share; each value has its own lock.
struct SegmentState {
  // Wall-clock time for the caption rows; `started` is the steady-clock reading handed to the
  // sentences.
  std::uint64_t started_ms = 0;
  Instant started{};
  std::string source_path{};
  rt::Mutex<std::string> latest_partial{};
  rt::Mutex<std::string> committed{};  // finished sentences, noise too, joined by single blanks
  // The row that partials are shown in: the segment's id at first, a new UUID after each accepted
  // sentence.
  rt::Mutex<std::string> current_row{};
  std::atomic<std::uint32_t> accepted{0};
};

std::string_view trim(std::string_view s) { return text::utf8::trim_if(s, text::utf8::is_white_space); }

// `s` without its first `n` Unicode scalar values.
std::string_view drop_chars(std::string_view s, std::size_t n) {
  // A lead byte and the continuation bytes after it (10xxxxxx) count as one character, so dropping
  // one three-byte character advances i by 3. If n exceeds the length, the result is empty.
  std::size_t i = 0;
  while (i < s.size() && n > 0) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    --n;
  }
  return s.substr(i);
}

// trim yields a view into s, so the distance between the two data pointers is the number of
// leading blank bytes. Trailing blanks are kept.
std::string_view trim_start(std::string_view s) {
  const auto trimmed = trim(s);
  return trimmed.empty() ? trimmed : s.substr(static_cast<std::size_t>(trimmed.data() - s.data()));
}

// The pointer must hold an exception, since rethrowing a null one is undefined; the callers test
// it first.
std::string describe(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& err) {
    return err.what();
  } catch (...) {
    return "unknown failure";
  }
}

CaptionEvent segment_row(const SegmentInputs& in, const SegmentState& st, std::string id, Phase phase) {
  CaptionEvent e;
  e.id = std::move(id);
  e.direction = in.direction;
  e.target_language = in.target_language;
  e.at = st.started_ms;
  e.phase = phase;
  e.source_audio_path = st.source_path;
  e.segment_id = in.segment_id;
  return e;
}

rt::Task<void> partial_task(const SegmentInputs* in, std::shared_ptr<SegmentState> st, rt::Receiver<std::string> rx) {
  while (auto partial = co_await rx.recv()) {
    {
      auto latest = co_await st->latest_partial.lock();
      *latest = *partial;
    }
    // Counted in characters, not bytes, to match drop_chars. With "Hello there." committed, 12
    // characters are dropped from "Hello there. How" and the row shows "How".
    std::size_t committed_chars = 0;
    {
      auto committed = co_await st->committed.lock();
      committed_chars = text::utf8::char_count(*committed);
    }
    // Partials grow over the whole segment: what was already committed is not shown again.
    const auto tail = trim_start(drop_chars(*partial, committed_chars));
    if (tail.empty()) continue;
    std::string row;
    {
      auto current = co_await st->current_row.lock();
      row = *current;
    }
    auto e = segment_row(*in, *st, std::move(row), Phase::Partial);
    e.source_text = std::string(tail);
    e.source_language = in->source_language;
    emit_caption(in->app, std::move(e));
  }
}

rt::Task<void> sentence_task(OneDefinite sentence, std::function<std::uint64_t()> wall_ms, Direction direction) {
  // Read when the task starts, so the sentence carries its own time and not the segment's.
  sentence.at_ms = wall_ms ? wall_ms() : unix_now_ms();
  try {
    co_await pipeline_one_definite(std::move(sentence));
  } catch (const OvError& e) {
    // The task is detached and nobody awaits it, so the failure is logged here and does not affect
    // the segment's other sentences.
    diagnostics::warn(kTarget, "{} sub-sentence pipeline failed: {}", debug_name(direction), e.what());
  }
}

rt::Task<void> definite_task(SegmentInputs* in, std::shared_ptr<SegmentState> st,
                             rt::Receiver<provider::DefiniteSegment> rx) {
  const auto now = [&] { return in->now ? in->now() : std::chrono::steady_clock::now(); };
  const auto dir = debug_name(in->direction);
  while (auto definite = co_await rx.recv()) {
    const std::string t(trim(definite->text));
    if (t.empty()) continue;
    if (pipeline::noise::is_noise(t)) {
      {
        // Committed all the same, so the next partial does not show it again.
        auto committed = co_await st->committed.lock();
        if (!committed->empty()) committed->push_back(' ');
        committed->append(t);
      }
      diagnostics::info(kTarget, "{} noise filter dropped sub-sentence: {}", dir, t);
      continue;
    }
    {
      auto history = co_await in->source_history->lock();
      // The newest sentence is at the front, so trimming from the back drops the oldest.
      history->push_front(t);
      while (history->size() > kSourceHistoryLimit) history->pop_back();
    }
    st->accepted.fetch_add(1, std::memory_order_relaxed);
    // The sentence keeps the row its partials were shown in; the new UUID set below gives later
    // partials a row of their own.
    std::string row;
    {
      auto current = co_await st->current_row.lock();
      row = *current;
    }
    {
      auto committed = co_await st->committed.lock();
      if (!committed->empty()) committed->push_back(' ');
      committed->append(t);
    }
    {
      auto current = co_await st->current_row.lock();
      *current = text::new_uuid();
    }
    std::optional<std::uint32_t> delay;
    if (in->end_of_input) {
      if (const auto ended = in->end_of_input->get()) {
        const auto at = now();
        // An end at 2000 ms and a clock at 2350 ms give 350; a clock not past the end gives 0, and
        // the cast below is capped at the 32-bit maximum. The delay stays empty while the input
        // has not ended.
        const auto ms = at > *ended ? std::chrono::duration_cast<std::chrono::milliseconds>(at - *ended).count() : 0;
        delay = static_cast<std::uint32_t>(std::min<long long>(ms, std::numeric_limits<std::uint32_t>::max()));
      }
    }
    // The slot is taken here, in sentence order; a closed queue means the bridge is stopping.
    auto clip = in->playback ? in->playback->reserve_slot(false) : std::nullopt;
    // Without a slot the sentence could not be heard, so neither it nor later ones are translated.
    if (!clip) co_return;
    // The fields are copied or shared, because the detached task may outlive both `in` and this
    // segment.
    OneDefinite sentence{.app = in->app};
    sentence.row_id = std::move(row);
    sentence.text = t;
    sentence.segment_id = in->segment_id;
    sentence.source_language = in->source_language;
    sentence.target_language = in->target_language;
    sentence.voice = in->voice;
    sentence.source_audio_path = st->source_path;
    sentence.start_ms = definite->start_ms;
    sentence.end_ms = definite->end_ms;
    sentence.recognition_delay_ms = delay;
    sentence.segment_started = st->started;
    sentence.llm = in->providers.llm;
    sentence.tts = in->providers.tts;
    sentence.history = in->translation_history;
    sentence.running = in->running;
    // The sentence owns its clip, so if its pipeline fails the clip ends with it and the writer
    // moves on instead of waiting.
    sentence.clip = std::move(clip);
    sentence.speed = 1.0f;
    sentence.output_rate = in->output_rate;
    sentence.direction = in->direction;
    sentence.now = in->now;
    // Sentences are translated and spoken concurrently; the slots reserved above keep the playback
    // in order.
    rt::spawn_detached(sentence_task(std::move(sentence), in->wall_ms, in->direction));
  }
}

rt::Task<void> segment_task(SegmentInputs in) {
  // Taken before `in` is moved away, for the log line below.
  const auto dir = debug_name(in.direction);
  try {
    co_await process_segment(std::move(in));
  } catch (const OvError& e) {
    diagnostics::warn(kTarget, "{} segment failed: {}", dir, e.what());
  }
}

}  // namespace

rt::Task<void> process_segment(SegmentInputs in) {
  auto st = std::make_shared<SegmentState>();
  st->started_ms = in.wall_ms ? in.wall_ms() : unix_now_ms();
  st->started = in.now ? in.now() : std::chrono::steady_clock::now();
  st->source_path = text::utf8::to_lossy((audio_cache_dir() / fmt::format("{}-source.wav", in.segment_id)).string());
  {
    // The first row reuses the segment's id, so the early partials and the first accepted sentence
    // share it.
    auto row = co_await st->current_row.lock();
    *row = in.segment_id;
  }
  auto [partial_tx, partial_rx] = rt::unbounded_channel<std::string>();
  auto [definite_tx, definite_rx] = rt::unbounded_channel<provider::DefiniteSegment>();
  // The inner tasks read `in` through a pointer: this frame outlives them, since it joins both.
  auto partials = rt::spawn(partial_task(&in, st, std::move(partial_rx)));
  auto definites = rt::spawn(definite_task(&in, st, std::move(definite_rx)));

  // An empty source language is passed as none, not as an empty string.
  std::optional<std::string> language;
  if (!in.source_language.empty()) language = in.source_language;
  std::exception_ptr failure;
  try {
    (void)co_await in.providers.asr->transcribe(std::move(in.audio), language, in.context, std::move(partial_tx),
                                                std::move(definite_tx));
  } catch (...) {
    // Kept instead of handled here: the tasks must be joined first, and co_await is not allowed
    // inside a catch handler. Only a cancellation leaves at once.
    failure = std::current_exception();
    if (rt::is_cancellation(failure)) {
      partials.abort();
      definites.abort();
      throw;
    }
  }
  // Joining comes before the shared state is read, so the values below are final and no partial
  // row can follow the closing one. A task's own failure is only logged.
  std::exception_ptr inner;
  try {
    co_await partials.join();
  } catch (...) {
    inner = std::current_exception();
  }
  if (inner) diagnostics::error(kTarget, "partial transcription task failed: {}", describe(inner));
  // Cleared so that a failure of the first task is not logged again for the second.
  inner = nullptr;
  try {
    co_await definites.join();
  } catch (...) {
    inner = std::current_exception();
  }
  if (inner) diagnostics::error(kTarget, "translation/synthesis task failed: {}", describe(inner));

  std::string last;
  {
    auto latest = co_await st->latest_partial.lock();
    last = std::string(trim(*latest));
  }
  std::string row;
  {
    auto current = co_await st->current_row.lock();
    row = *current;
  }
  const bool failed = static_cast<bool>(failure);
  const auto accepted = st->accepted.load(std::memory_order_relaxed);
  // With nothing accepted, leftover text "hm" gives a row without an error, and no text and no
  // failure give no row. With two sentences accepted, only a failure adds a row, since the
  // sentences have their own.
  if ((accepted == 0 && (!last.empty() || failed)) || (accepted > 0 && failed)) {
    auto e = segment_row(in, *st, std::move(row), Phase::Asr);
    e.source_text = last;
    if (!in.source_language.empty()) e.source_language = in.source_language;
    if (failed) e.error = fmt::format("ASR failed: {}", describe(failure));
    emit_caption(in.app, std::move(e));
  }
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const OvError&) {
      throw;
    } catch (const std::exception& e) {
      // Wrapped because segment_task catches only OvError.
      throw OvError::other(e.what());
    }
  }
}

// The caller gets no result back; an OvError ends as a warning in segment_task.
void spawn_segment_processor(SegmentInputs in) { rt::spawn_detached(segment_task(std::move(in))); }

}  // namespace pipeline::orchestrator

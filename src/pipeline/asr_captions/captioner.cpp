/*
 * Turns a growing transcript into caption rows, each translated by its own task. on_tail feeds the
 * live row and hands finished text to cut_row, which files the row under its id, marks it pending
 * and starts translate_row; the outcome returns through a channel to on_translated. A cut row
 * waits for two events in either order: its translation outcome, and a definite segment or flush
 * that ends its pending state. It stays in rows_ until both have happened, so neither side may
 * erase it alone.
 */
#include "pipeline/asr_captions/captioner.hpp"
#include "text/uuid.hpp"

#include <algorithm>
#include <exception>

#include "diagnostics/log.hpp"
#include "rt/task.hpp"
#include "text/utf8.hpp"

namespace pipeline::asr_captions {

namespace {

constexpr std::string_view kTarget = "captions";

std::string_view trim(std::string_view s) { return text::utf8::trim_if(s, text::utf8::is_white_space); }

std::string opt_ms(const std::optional<std::uint32_t>& v) { return v ? std::to_string(*v) : "none"; }

// Runs detached and may outlive the captioner, so everything it needs comes by value or shared
// pointer and lives in the coroutine's frame.
rt::Task<void> translate_row(provider::SharedLlm translator, std::string text, std::string target, std::string source,
                             std::vector<provider::HistoryPair> history, std::string id, rt::Sender<Translated> tx,
                             std::function<Instant()> now) {
  const Instant started = now();
  Translated message;
  message.id = std::move(id);
  try {
    std::string reply = co_await translator->translate(std::move(text), std::move(target), std::move(source),
                                                       std::nullopt, std::move(history));
    message.result = provider::sanitize_llm_output(reply);
  } catch (const std::exception& e) {
    // A cancellation has to travel on; caught here, it would show up as a failed translation. A
    // cancelled task therefore reports nothing.
    if (rt::is_cancellation(std::current_exception())) throw;
    message.result = TranslationError{e.what()};
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now() - started).count();
  message.llm_ms = static_cast<std::uint32_t>(std::clamp<long long>(elapsed, 0, UINT32_MAX));
  (void)tx.try_send(std::move(message));
}

}  // namespace

Captioner::Captioner(std::string source_language, std::string target_language, std::string session_id,
                     provider::SharedAsr recogniser, provider::SharedLlm translator, SharedSink sink,
                     rt::Sender<Translated> translated_tx, Clocks clocks)
    : source_language_(std::move(source_language)),
      target_language_(std::move(target_language)),
      session_id_(std::move(session_id)),
      clocks_(std::move(clocks)),
      recogniser_(std::move(recogniser)),
      translator_(std::move(translator)),
      sink_(std::move(sink)),
      translated_tx_(std::move(translated_tx)) {
  if (!clocks_.now) clocks_.now = [] { return std::chrono::steady_clock::now(); };
  if (!clocks_.wall_ms) {
    clocks_.wall_ms = [] {
      const auto ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
              .count();
      return ms < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(ms);
    };
  }
  // Must come after the clock defaults: new_live_row calls wall_ms, and calling an empty
  // std::function throws.
  live_ = new_live_row();
}

Instant Captioner::now() const { return clocks_.now(); }

LiveRow Captioner::new_live_row() { return LiveRow{text::new_uuid(), {}, std::nullopt, clocks_.wall_ms()}; }

orchestrator::CaptionEvent Captioner::event(const std::string& id, std::uint64_t start_ms, const std::string& text,
                                            orchestrator::Phase phase) const {
  orchestrator::CaptionEvent e;
  e.id = id;
  e.direction = orchestrator::Direction::Incoming;
  e.source_text = text;
  e.source_language = source_language_;
  e.target_language = target_language_;
  e.at = start_ms;
  e.phase = phase;
  e.segment_id = session_id_;
  return e;
}

// One call can cut several rows. If both full stops of "One. Two. Thr" count as sentence ends, the
// loop cuts two rows and leaves "Thr" as the live text.
void Captioner::on_tail(std::string_view partial_tail) {
  std::string tail = tracker_.update(std::string(partial_tail));
  for (;;) {
    const auto ends = sentence_ends(tail);
    const auto clause = clause_end(tail);
    std::optional<std::size_t> cut;
    if (!ends.empty()) {
      // The earlier boundary wins: a sentence end at byte 90 and a clause end at byte 40 cut at
      // 40.
      cut = ends.front();
      if (clause && *clause < *cut) cut = clause;
    } else {
      cut = clause;
    }
    if (!cut) {
      const std::string_view shown = strip_lead(tail);
      if (!shown.empty() && shown != live_.text) {
        // The row was created at the previous cut, perhaps long before anyone spoke, so its start
        // is set anew when its first text appears.
        if (!live_.first_partial) {
          live_.first_partial = now();
          live_.start_ms = clocks_.wall_ms();
        }
        live_.text = std::string(shown);
        sink_->caption(event(live_.id, live_.start_ms, live_.text, orchestrator::Phase::Partial));
      }
      return;
    }
    // The tracker settles the piece as it stood in the tail, while the row gets it without its
    // lead. Each pass has to shorten the tail, or the loop would not end.
    const std::string piece = tail.substr(0, *cut);
    tracker_.settle(piece);
    tail = tracker_.tail();
    cut_row(std::string(strip_lead(piece)));
  }
}

void Captioner::cut_row(std::string text) {
  if (text.empty()) return;
  // The cut row keeps the live row's id, so its events update the line already on show; the text
  // that follows grows under a new id.
  LiveRow old = std::exchange(live_, new_live_row());
  const Instant at = now();
  Row row;
  row.text = text;
  // A row cut before any partial of it was shown, such as the second of two cuts in one call,
  // counts from the cut itself.
  row.first_partial = old.first_partial.value_or(at);
  row.cut_at = at;
  row.start_ms = old.start_ms;
  rows_.insert_or_assign(old.id, std::move(row));
  pending_.push_back(old.id);
  emit_row(old.id);
  // A snapshot: translations that finish after this cut give this row no context. The pairs stand
  // in the order the translations came back, which may differ from the order of the rows.
  std::vector<provider::HistoryPair> history(history_.begin(), history_.end());
  rt::spawn_detached(translate_row(translator_, std::move(text), target_language_, source_language_, std::move(history),
                                   old.id, translated_tx_, clocks_.now));
}

void Captioner::emit_row(const std::string& id) {
  const auto it = rows_.find(id);
  if (it == rows_.end()) return;
  const Row& row = it->second;
  // A failed translation finishes the row just as a successful one does; the error field tells
  // them apart.
  const bool done = row.translation || row.error;
  auto e = event(id, row.start_ms, row.text, done ? orchestrator::Phase::Tts : orchestrator::Phase::Asr);
  e.translated_text = row.translation.value_or(std::string());
  e.error = row.error;
  e.timings.llm_ms = row.llm_ms;
  sink_->caption(std::move(e));
}

void Captioner::on_translated(Translated message) {
  const auto it = rows_.find(message.id);
  if (it == rows_.end()) return;
  Row& row = it->second;
  row.llm_ms = message.llm_ms;
  if (auto* error = std::get_if<TranslationError>(&message.result)) {
    diagnostics::warn(kTarget, "asr caption translation failed: {}", error->text);
    row.error = error->text;
  } else {
    auto& translation = std::get<std::string>(message.result);
    // Pairs the translation with the row's present text, which a definite segment may have
    // replaced since the request. Failed rows never enter the history.
    history_.emplace_back(row.text, translation);
    while (history_.size() > kHistory) history_.pop_front();
    row.translation = std::move(translation);
  }
  const Instant at = now();
  diagnostics::info(kTarget,
                    "Incoming session={} asr_caption_timing first_partial={} cut={} translated={} llm_ms={} chars={}",
                    session_id_, stream_ms(stream_start_, row.first_partial), stream_ms(stream_start_, row.cut_at),
                    stream_ms(stream_start_, at), message.llm_ms, text::utf8::char_count(row.text));
  emit_row(message.id);
  // Erased only after emit_row, which looks the row up by id. A row still pending stays, because
  // on_definite needs its word count and may replace its text.
  if (std::find(pending_.begin(), pending_.end(), message.id) == pending_.end()) rows_.erase(message.id);
}

void Captioner::on_definite(const provider::DefiniteSegment& segment) {
  const std::string text(trim(segment.text));
  if (text.empty()) return;

  std::vector<std::string> sentences;
  {
    std::size_t from = 0;
    auto take = [&](std::size_t to) {
      const auto piece = trim(std::string_view(text).substr(from, to - from));
      if (!piece.empty()) sentences.emplace_back(piece);
      from = to;
    };
    for (const auto end : sentence_ends(text)) take(end);
    // Takes what follows the last sentence end; if nothing does, the piece is empty and is
    // skipped.
    take(text.size());
  }

  const std::vector<std::string> taken = std::exchange(pending_, {});
  diagnostics::info(kTarget, "Incoming session={} asr_caption_definite spoken={}-{}ms definite={} rows={} sentences={}",
                    session_id_, opt_ms(segment.start_ms), opt_ms(segment.end_ms), stream_ms(stream_start_, now()),
                    taken.size(), sentences.size());

  const std::size_t n = taken.size();
  std::vector<std::size_t> own(n), cumulative(n), assigned_end(n, 0);
  std::vector<std::vector<std::string>> assigned(n);
  std::size_t total = 0;
  // Running word totals place each row within the utterance: rows of 5 and 6 words give 5 and 11.
  // A row no longer in rows_ counts as 0 words.
  for (std::size_t j = 0; j < n; ++j) {
    const auto it = rows_.find(taken[j]);
    own[j] = it == rows_.end() ? 0 : word_count(it->second.text);
    total += own[j];
    cumulative[j] = total;
  }

  std::vector<std::string> extra;
  std::size_t running = 0;
  // A sentence belongs to the first row whose running total exceeds the words before that
  // sentence. With totals 5 and 11, sentences of 5, 6 and 4 words start at 0, 5 and 11: the first
  // two go to the two rows, the third is extra.
  for (auto& sentence : sentences) {
    const std::size_t before = running;
    running += word_count(sentence);
    std::size_t j = 0;
    while (j < n && !(before < cumulative[j])) ++j;
    if (j < n) {
      assigned[j].push_back(sentence);
      assigned_end[j] = running;
    } else {
      extra.push_back(sentence);
    }
  }

  for (std::size_t j = 0; j < n; ++j) {
    // A row takes its sentences only if they end near where it ends: within a fifth of its own
    // words, at least one. A 6-word row ending at 11 accepts an end at 12 but not at 13, and then
    // keeps its old text.
    const std::size_t tolerance = std::max<std::size_t>(1, own[j] / 5);
    const std::size_t diff =
        assigned_end[j] > cumulative[j] ? assigned_end[j] - cumulative[j] : cumulative[j] - assigned_end[j];
    if (diff > tolerance) assigned[j].clear();
  }

  for (std::size_t j = 0; j < n; ++j) {
    if (assigned[j].empty()) continue;
    const auto it = rows_.find(taken[j]);
    if (it == rows_.end()) continue;
    std::string joined = join_sentences(assigned[j]);
    if (joined == it->second.text) continue;
    // Only the source text changes; the translation requested at the cut stands.
    it->second.text = std::move(joined);
    emit_row(taken[j]);
  }

  // Catches speech that no row holds when no sentence starts beyond the rows. With one 5-word row,
  // a single 9-word sentence starts at 0, is rejected for ending 4 words off, and leaves nothing
  // extra; as 9 exceeds 5, the live text is cut as it is.
  if (extra.empty() && !live_.text.empty() && word_count(text) > total) extra.push_back(live_.text);

  for (const auto& id : taken) {
    // Rows still in translation stay; on_translated finds them no longer pending and erases them.
    const auto it = rows_.find(id);
    if (it != rows_.end() && (it->second.translation || it->second.error)) rows_.erase(it);
  }

  tracker_.reset();
  if (!extra.empty()) {
    // The first piece takes over the live row's id, the others get new ones.
    for (auto& piece : extra) cut_row(std::move(piece));
  } else {
    live_ = new_live_row();
  }
  // Rows cut just above already hold definite text, so they must not wait for the next segment or
  // be matched against it.
  pending_.clear();

  recent_definites_.push_front(text);
  while (recent_definites_.size() > kRecentDefinites) recent_definites_.pop_back();
}

// With no live text nothing is cut and the live row keeps its id. Rows still in translation
// survive the flush and go when their result arrives.
void Captioner::flush() {
  std::string text = std::exchange(live_.text, std::string());
  cut_row(std::move(text));
  // A row translated while still pending waited only for this: nothing else would remove it.
  for (const auto& id : pending_) {
    const auto it = rows_.find(id);
    if (it != rows_.end() && (it->second.translation || it->second.error)) rows_.erase(it);
  }
  pending_.clear();
  tracker_.reset();
}

}  // namespace pipeline::asr_captions

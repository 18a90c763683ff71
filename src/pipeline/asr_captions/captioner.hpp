#pragma once
// The row captioner of the meeting side: keeps one live row growing with the streaming
// transcript, cuts finished rows off at the first sentence end (or an earlier clause end of a long
// text), translates each cut row once with the last three translated rows as context, re-texts
// cut rows with the recogniser's definite sentences when their word counts line up, and sends
// every row change to its sink.
//
// All operations run on the owning session task, one at a time. Translations run as their own
// tasks and report on `translated_tx`; the owner feeds the results back through on_translated.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "pipeline/asr_captions/caption_sink.hpp"
#include "pipeline/asr_captions/text_rules.hpp"
#include "pipeline/orchestrator/caption_event.hpp"
#include "pipeline/provider/provider.hpp"
#include "rt/channel.hpp"

namespace pipeline::asr_captions {

// The clocks the captioner reads; tests replace them.
struct Clocks {
  std::function<Instant()> now;            // monotonic; steady_clock when empty
  std::function<std::uint64_t()> wall_ms;  // Unix-epoch milliseconds; system_clock when empty
};

struct TranslationError {
  std::string text;
  bool operator==(const TranslationError&) const = default;
};

// What a translation task reports.
struct Translated {
  std::variant<std::string, TranslationError> result;
  std::string id;
  std::uint32_t llm_ms = 0;
};

struct LiveRow {
  std::string id;
  std::string text;
  std::optional<Instant> first_partial;
  std::uint64_t start_ms = 0;
};

struct Row {
  std::string text;
  std::optional<std::string> translation;
  std::optional<std::string> error;
  std::optional<std::uint32_t> llm_ms;
  Instant first_partial;
  Instant cut_at;
  std::uint64_t start_ms = 0;
};

class Captioner {
 public:
  static constexpr std::size_t kRecentDefinites = 5;
  static constexpr std::size_t kHistory = 3;

  Captioner(std::string source_language, std::string target_language, std::string session_id,
            provider::SharedAsr recogniser, provider::SharedLlm translator, SharedSink sink,
            rt::Sender<Translated> translated_tx, Clocks clocks = {});

  // The unsettled tail of the latest partial transcript.
  void on_tail(std::string_view partial_tail);
  // A finished utterance of the recogniser.
  void on_definite(const provider::DefiniteSegment& segment);
  void on_translated(Translated message);
  // Ends the live row at the end of a recognition session.
  void flush();

  // Newest first; context for the next recognition session.
  const std::deque<std::string>& recent_definites() const { return recent_definites_; }
  const std::optional<Instant>& stream_start() const { return stream_start_; }
  void set_stream_start(std::optional<Instant> start) { stream_start_ = start; }
  const provider::SharedAsr& recogniser() const { return recogniser_; }

  const LiveRow& live() const { return live_; }
  const std::map<std::string, Row>& rows() const { return rows_; }
  const std::vector<std::string>& pending() const { return pending_; }
  const std::deque<provider::HistoryPair>& history() const { return history_; }

 private:
  LiveRow new_live_row();
  void cut_row(std::string text);
  void emit_row(const std::string& id);
  orchestrator::CaptionEvent event(const std::string& id, std::uint64_t start_ms, const std::string& text,
                                   orchestrator::Phase phase) const;
  Instant now() const;

  std::string source_language_;
  std::string target_language_;
  std::string session_id_;
  std::deque<std::string> recent_definites_;
  std::deque<provider::HistoryPair> history_;
  Clocks clocks_;
  LiveRow live_;
  TailTracker tracker_;
  std::vector<std::string> pending_;
  std::optional<Instant> stream_start_;
  provider::SharedAsr recogniser_;
  provider::SharedLlm translator_;
  SharedSink sink_;
  std::map<std::string, Row> rows_;
  rt::Sender<Translated> translated_tx_;
};

}  // namespace pipeline::asr_captions

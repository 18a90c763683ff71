#pragma once
// One record per spoken sentence of a Doubao AST connection, oldest first: source subtitle events
// (650/651/652) stamp the newest record, translation events (653/654/655) the oldest, because the
// translation of a sentence trails its source.

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "pipeline/ast_proto/ast_proto.hpp"

namespace pipeline::s2s {

using Instant = std::chrono::steady_clock::time_point;

struct SegmentTiming {
  std::optional<ast_proto::ast::TranslateResponse> room_source;  // room mode: this sentence's 652
  std::optional<Instant> source_start;
  std::optional<Instant> source_first;
  std::optional<Instant> source_last;
  std::optional<Instant> source_end;
  std::optional<Instant> translation_start;
  std::optional<Instant> translation_first;
  std::uint32_t source_count = 0;
  std::uint32_t translation_count = 0;
};

class SubtitleTimeline {
 public:
  // Records one response event; events other than 650 to 655 are ignored.
  void on_event(std::int32_t event, Instant t);

  // The room source sentence that belongs to a finished translation spanning [start_ms, end_ms] of
  // the audio stream. Records whose source ended before the translation began are dropped.
  std::optional<ast_proto::ast::TranslateResponse> take_room_source(std::int32_t start_ms, std::int32_t end_ms);

  // Closes the oldest record and formats its timing line relative to the audio origin; nothing when
  // the origin is unknown (the record is removed all the same).
  std::optional<std::string> finish(Instant now, std::optional<Instant> origin, std::int32_t start_ms,
                                    std::int32_t end_ms);

  // Room mode trims the queue and stores room sources on the newest record directly.
  std::deque<SegmentTiming>& segments() noexcept { return segments_; }
  const std::deque<SegmentTiming>& segments() const noexcept { return segments_; }

 private:
  std::deque<SegmentTiming> segments_;
};

}  // namespace pipeline::s2s

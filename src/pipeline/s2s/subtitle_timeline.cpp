/*
 * Tracks when the subtitle events of each sentence arrive and pairs translations with their
 * sources. on_event opens records at the back of the queue, while take_room_source and finish
 * remove them from the front. Both removals act on the same queue, so calling both for one
 * sentence would consume two records.
 */
#include "pipeline/s2s/subtitle_timeline.hpp"

#include <fmt/format.h>

namespace pipeline::s2s {

namespace {

// Writes whole milliseconds with the sign added by hand: 250 ms before the origin gives "-250",
// and less than 1 ms before it gives "-0".
std::string relative(const std::optional<Instant>& t, Instant origin) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  if (!t) return "none";
  if (*t >= origin) return fmt::format("{}", duration_cast<milliseconds>(*t - origin).count());
  return fmt::format("-{}", duration_cast<milliseconds>(origin - *t).count());
}

}  // namespace

void SubtitleTimeline::on_event(std::int32_t event, Instant t) {
  switch (event) {
    case 650:
    case 651:
    case 652: {
      // 650 always opens a record; 651 and 652 do so only when there is none to stamp.
      if (segments_.empty() || event == 650) segments_.emplace_back();
      SegmentTiming& s = segments_.back();
      if (event == 650) {
        s.source_start = t;
      } else if (event == 651) {
        if (!s.source_first) s.source_first = t;
        s.source_last = t;
        ++s.source_count;
      } else {
        s.source_end = t;
      }
      return;
    }
    case 653:
    case 654:
    case 655: {
      if (segments_.empty()) segments_.emplace_back();
      SegmentTiming& s = segments_.front();
      // 655 stamps nothing here, because finish reports its own `now` as tr_end.
      if (event == 653) {
        s.translation_start = t;
      } else if (event == 654) {
        if (!s.translation_first) s.translation_first = t;
        ++s.translation_count;
      }
      return;
    }
    default:
      return;
  }
}

std::optional<ast_proto::ast::TranslateResponse> SubtitleTimeline::take_room_source(std::int32_t start_ms,
                                                                                    std::int32_t end_ms) {
  while (!segments_.empty()) {
    SegmentTiming& oldest = segments_.front();
    if (!oldest.room_source) {
      // The only record is kept, as its source may still be stored. One with a newer record behind
      // it is dropped.
      if (segments_.size() == 1) return std::nullopt;
      segments_.pop_front();
      continue;
    }
    const auto& source = *oldest.room_source;
    // A source that begins after the translation ended belongs to a later translation.
    if (end_ms > 0 && source.start_time >= end_ms) return std::nullopt;
    // A source end of 0 or less counts as unknown and matches. With start_ms = 3000, a source
    // ending at 2800 is dropped and one ending at 3200 is returned.
    if (source.end_time <= 0 || source.end_time > start_ms) {
      auto out = std::move(oldest.room_source);
      segments_.pop_front();
      return out;
    }
    segments_.pop_front();
  }
  return std::nullopt;
}

std::optional<std::string> SubtitleTimeline::finish(Instant now, std::optional<Instant> origin, std::int32_t start_ms,
                                                    std::int32_t end_ms) {
  // With an empty queue the line shows "none" and zero counts.
  SegmentTiming s;
  if (!segments_.empty()) {
    s = std::move(segments_.front());
    segments_.pop_front();
  }
  if (!origin) return std::nullopt;
  return fmt::format(
      "spoken={}-{}ms src_start={} src_first={} src_last={} src_end={} src_n={} tr_start={} tr_first={} "
      "tr_end={} tr_n={} open_segments={}",
      start_ms, end_ms, relative(s.source_start, *origin), relative(s.source_first, *origin),
      relative(s.source_last, *origin), relative(s.source_end, *origin), s.source_count,
      relative(s.translation_start, *origin), relative(s.translation_first, *origin), relative(now, *origin),
      s.translation_count, segments_.size());
}

}  // namespace pipeline::s2s

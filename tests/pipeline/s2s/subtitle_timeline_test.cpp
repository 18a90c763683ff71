/*
 * Drives SubtitleTimeline with numbered events at chosen instants and checks the queue of segment
 * records it keeps, oldest first. Source events fill the newest record and translation events the
 * oldest, so a translation may lag behind newer speech. finish() formats and removes the oldest
 * record, and take_room_source() searches the queue for the source that overlaps a translation.
 * Each test or case builds its own timeline.
 */
#include "pipeline/s2s/subtitle_timeline.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using pipeline::s2s::Instant;
using pipeline::s2s::SubtitleTimeline;

// An hour past the clock's zero leaves room for instants before the origin, such as kOrigin -
// 250400us.
const Instant kOrigin = Instant{} + 1h;

pipeline::ast_proto::ast::TranslateResponse source(std::int32_t start, std::int32_t end) {
  pipeline::ast_proto::ast::TranslateResponse r;
  r.event = 652;
  r.start_time = start;
  r.end_time = end;
  return r;
}

TEST(SubtitleTimeline, EventsStampNewestSourceAndOldestTranslation) {
  SubtitleTimeline tl;
  tl.on_event(651, kOrigin + 10ms);  // no 650 yet: a record whose start stays empty
  ASSERT_EQ(tl.segments().size(), 1u);
  EXPECT_FALSE(tl.segments()[0].source_start);
  EXPECT_EQ(tl.segments()[0].source_first, kOrigin + 10ms);
  EXPECT_EQ(tl.segments()[0].source_count, 1u);

  // 650 opens a new record although one exists already, so the two 651 events after it are counted
  // there and give 2, not 3.
  tl.on_event(650, kOrigin + 20ms);
  tl.on_event(651, kOrigin + 30ms);
  tl.on_event(651, kOrigin + 40ms);
  tl.on_event(652, kOrigin + 50ms);
  tl.on_event(653, kOrigin + 60ms);
  tl.on_event(654, kOrigin + 70ms);
  tl.on_event(654, kOrigin + 80ms);
  // An unknown event changes nothing: there are still two records afterwards.
  tl.on_event(999, kOrigin + 90ms);
  ASSERT_EQ(tl.segments().size(), 2u);
  const auto& oldest = tl.segments()[0];
  const auto& newest = tl.segments()[1];
  EXPECT_EQ(oldest.translation_start, kOrigin + 60ms);
  EXPECT_EQ(oldest.translation_first, kOrigin + 70ms);
  EXPECT_EQ(oldest.translation_count, 2u);
  EXPECT_EQ(newest.source_start, kOrigin + 20ms);
  EXPECT_EQ(newest.source_first, kOrigin + 30ms);
  EXPECT_EQ(newest.source_last, kOrigin + 40ms);
  EXPECT_EQ(newest.source_end, kOrigin + 50ms);
  EXPECT_EQ(newest.source_count, 2u);
  EXPECT_FALSE(newest.translation_start);
}

TEST(SubtitleTimeline, TranslationEventsOnAnEmptyTimelineCreateARecord) {
  // 655 sets neither the start nor the first text and adds nothing to the count, but it still
  // creates the record.
  for (int e : {653, 654, 655}) {
    SCOPED_TRACE(e);
    SubtitleTimeline tl;
    tl.on_event(e, kOrigin);
    ASSERT_EQ(tl.segments().size(), 1u);
    const auto& s = tl.segments()[0];
    EXPECT_EQ(s.translation_start.has_value(), e == 653);
    EXPECT_EQ(s.translation_first.has_value(), e == 654);
    EXPECT_EQ(s.translation_count, e == 654 ? 1u : 0u);
  }
}

TEST(SubtitleTimeline, FinishFormatsRelativeToTheOrigin) {
  SubtitleTimeline tl;
  // Times are cut toward zero to whole milliseconds: -250.4 prints as -250, not -251, and the end
  // at 2000.9 prints as 2000, not 2001.
  tl.on_event(650, kOrigin - 250400us);
  tl.on_event(651, kOrigin + 100ms);
  tl.on_event(652, kOrigin + 1500ms);
  tl.on_event(654, kOrigin + 1700ms);
  tl.on_event(650, kOrigin + 1800ms);  // the next sentence stays open
  auto line = tl.finish(kOrigin + 2000ms + 900us, kOrigin, -20, 1500);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line,
            "spoken=-20-1500ms src_start=-250 src_first=100 src_last=100 src_end=1500 src_n=1 tr_start=none "
            "tr_first=1700 tr_end=2000 tr_n=1 open_segments=1");
  // An unknown origin formats nothing but still closes the oldest record.
  EXPECT_FALSE(tl.finish(kOrigin, std::nullopt, 0, 0));
  EXPECT_TRUE(tl.segments().empty());
  // On an empty timeline an empty record is closed.
  EXPECT_EQ(*tl.finish(kOrigin, kOrigin, 0, 0),
            "spoken=0-0ms src_start=none src_first=none src_last=none src_end=none src_n=0 tr_start=none "
            "tr_first=none tr_end=0 tr_n=0 open_segments=0");
}

// A source that ended before the translation starts is dropped, and one that starts after the
// translation ends stays queued; an end of 0 means unknown and skips its test. In the last row the
// translation runs from 500 to 1000: the sources ending at 100 and 300 are dropped, the one from
// 400 to 900 is returned, and nothing is left.
TEST(SubtitleTimeline, RoomSourcePairing) {
  struct Case {
    const char* name;
    std::vector<std::optional<std::pair<int, int>>> queue;  // room sources, oldest first
    int start, end;
    std::optional<int> returned_start;
    std::size_t left;
  };
  const Case cases[] = {
      {"drops a record without source, returns the next", {std::nullopt, std::pair{1000, 3000}}, 2000, 5000, 1000, 0},
      {"source ended before the translation", {std::nullopt, std::pair{1000, 3000}}, 3500, 6000, std::nullopt, 0},
      {"source after the translation is kept", {std::pair{1000, 3000}}, 0, 900, std::nullopt, 1},
      {"unknown translation end skips the start test", {std::pair{1000, 3000}}, 0, 0, 1000, 0},
      {"unknown source end matches", {std::pair{1000, 0}}, 5000, 6000, 1000, 0},
      {"a lone record without source is kept", {std::nullopt}, 0, 100, std::nullopt, 1},
      {"empty", {}, 0, 100, std::nullopt, 0},
      {"stale sources are passed over",
       {std::pair{0, 100}, std::pair{200, 300}, std::pair{400, 900}},
       500,
       1000,
       400,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SubtitleTimeline tl;
    for (const auto& src : c.queue) {
      auto& rec = tl.segments().emplace_back();
      if (src) rec.room_source = source(src->first, src->second);
    }
    // A record without a source is dropped when another follows it, but stays queued when it is
    // alone.
    auto got = tl.take_room_source(c.start, c.end);
    // Both sides have to agree before going on, or the dereference below would read an empty
    // optional.
    ASSERT_EQ(got.has_value(), c.returned_start.has_value());
    if (got) {
      EXPECT_EQ(got->start_time, *c.returned_start);
    }
    EXPECT_EQ(tl.segments().size(), c.left);
  }
}

}  // namespace

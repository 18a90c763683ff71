/*
 * Feeds PointerTracker hand-made samples with their own times and positions, so the results depend
 * on no real clock or window. The first test checks which events produce a report, the second what
 * a report contains and when the release callback runs. Reports are collected by a callback that
 * has run by the time each tracker call returns.
 */
#include "platform/webview/pointer.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace platform::webview {
namespace {

enum class Ev { Enter, Move, Leave };

// One event and whether it must produce a report. Times are in milliseconds and may wrap past 32
// bits.
struct Step {
  Ev ev;
  std::uint32_t time;
  bool reported;
};

TEST(PointerTracker, ThrottlesMovesOnEventTime) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::uint32_t wrap = 0xFFFFFFF0u;  // 16 ms before the clock wraps
  for (const Case& c : {
           // If the dropped move at 1030 became the reference in the second case, 1050 would be
           // only 20 ms later and would be dropped too. In the last case unsigned subtraction
           // carries over the wrap: 0x10 is 32 ms after the start and is dropped, 0x22 is 50 ms
           // after and is reported.
           Case{"40 ms dropped, 50 ms reported",
                {{Ev::Enter, 1000, true}, {Ev::Move, 1040, false}, {Ev::Move, 1050, true}, {Ev::Move, 1099, false}}},
           Case{"a dropped move keeps the reference",
                {{Ev::Enter, 1000, true}, {Ev::Move, 1030, false}, {Ev::Move, 1050, true}}},
           Case{"leave is always reported and keeps the reference",
                {{Ev::Enter, 1000, true}, {Ev::Leave, 1040, true}, {Ev::Move, 1050, true}}},
           Case{"enter is never throttled and sets the reference",
                {{Ev::Move, 5000, true}, {Ev::Enter, 5001, true}, {Ev::Move, 5040, false}, {Ev::Move, 5051, true}}},
           Case{"across the clock's wrap", {{Ev::Enter, wrap, true}, {Ev::Move, 0x10, false}, {Ev::Move, 0x22, true}}},
       }) {
    std::vector<PointerReport> got;
    {
      PointerTracker tracker([&](const PointerReport& r) { got.push_back(r); }, {});
      for (const Step& s : c.steps) {
        const std::size_t was = got.size();
        PointerSample sample{s.time, 10, 10, 100, 100};
        if (s.ev == Ev::Enter) tracker.entered(sample);
        if (s.ev == Ev::Move) tracker.moved(sample);
        if (s.ev == Ev::Leave) tracker.left(sample);
        EXPECT_EQ(got.size() > was, s.reported) << c.name << " at " << s.time;
        if (got.size() > was) {
          EXPECT_EQ(got.back().inside, s.ev != Ev::Leave) << c.name;
        }
      }
    }
  }
}

TEST(PointerTracker, ReportsFractionsOfTheViewAndReleasesOnce) {
  int released = 0;
  std::vector<PointerReport> got;
  {
    PointerTracker tracker([&](const PointerReport& r) { got.push_back(r); }, [&] { ++released; });
    // Position over size gives the fraction: 150 / 600 = 0.25 and 95 / 190 = 0.5. The next sample
    // gives -60 / 600 = -0.1 and 209 / 190 = 1.1.
    tracker.entered({1, 150, 95, 600, 190, true, false});
    tracker.left({2, -60, 209, 600, 190});
    // With zero width and height the fractions are reported as 0 instead of being divided.
    tracker.entered({3, 5, 5, 0, 0});             // a view without extent
    tracker.menu_ended({4, 599, 189, 600, 190});  // still inside
    tracker.menu_ended({5, 600, 10, 600, 190});   // just past the right edge
    // Release happens when the tracker is destroyed, hence the inner scope.
    EXPECT_EQ(released, 0);
  }
  EXPECT_EQ(released, 1);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_TRUE(got[0].inside && got[0].key_window && !got[0].app_active && !got[0].menu_ended);
  EXPECT_DOUBLE_EQ(got[0].x, 0.25);
  EXPECT_DOUBLE_EQ(got[0].y, 0.5);
  EXPECT_FALSE(got[1].inside);
  EXPECT_DOUBLE_EQ(got[1].x, -0.1);  // not clamped
  EXPECT_DOUBLE_EQ(got[1].y, 1.1);
  EXPECT_EQ(got[2].x, 0.0);
  EXPECT_EQ(got[2].y, 0.0);
  EXPECT_TRUE(got[3].inside && got[3].menu_ended);
  EXPECT_TRUE(!got[4].inside && got[4].menu_ended);
}

}  // namespace
}  // namespace platform::webview

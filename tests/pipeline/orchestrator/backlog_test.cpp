/*
 * Tests the reporter that turns queued, unplayed audio into window events, warnings and log lines.
 * The fixture feeds it a hand-moved time and a real playback queue, and report_at sets both before
 * each report. At 1000 samples per second, pending samples read directly as milliseconds. Events
 * depend on the time and amount of the last one sent, so the order of calls within a test matters.
 */
#include "pipeline/orchestrator/backlog.hpp"

#include <gtest/gtest.h>

#include "diagnostics/capture_log.hpp"
#include "support/app_fixture.hpp"

namespace {

using namespace pipeline::orchestrator;
using namespace std::chrono_literals;

struct BacklogTest : test_support::AppFixture {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  std::vector<platform::webview::Json> events;
  std::pair<PlaybackQueue, rt::Receiver<ClipRx>> queue = PlaybackQueue::create();
  std::optional<ClipTx> clip;
  std::pair<rt::RingProducer<float>, rt::RingConsumer<float>> ring = rt::SpscRing<float>::make(4096);
  std::optional<BacklogReporter> reporter;
  diagnostics::testing::CaptureLog log;

  // The listener must be registered before the first report, since the tests count the events it
  // collects.
  void SetUp() override {
    auto app_handle = build();
    app_handle.listen("playback-backlog", [this](const platform::webview::Json& p) { events.push_back(p); });
    // 1000 Hz makes one queued sample one millisecond.
    reporter.emplace(app_handle, 7, Direction::Incoming, 1000, [this] { return now; });
    clip = queue.first.reserve_slot(false);
  }

  // Sets the queued amount to `seconds` and reports after `after` has passed.
  float report_at(float seconds, std::chrono::milliseconds after, float speed = 1.0f) {
    now += after;
    const auto want = static_cast<std::uint64_t>(std::lround(seconds * 1000));
    const auto have = queue.first.pending_samples();
    // Adjusts the queue by the difference, because earlier samples are still pending: from 0.6 s
    // to 1.2 s adds 600 samples.
    if (want > have) clip->send(Chunk(want - have, 0.1f));
    if (want < have) queue.first.take_pending(have - want);
    return reporter->report(queue.first, ring.first, speed);
  }
};

TEST_F(BacklogTest, EventsFollowTheThrottle) {
  report_at(0.4f, 0ms);
  EXPECT_TRUE(events.empty()) << "a backlog below 0.5 s sends nothing";
  report_at(0.6f, 10ms);
  ASSERT_EQ(events.size(), 1u) << "the first report of 0.5 s or more is sent at once";
  EXPECT_EQ(events[0].dump(), R"({"generation":7,"direction":"incoming","seconds":0.6})");

  report_at(1.2f, 500ms);
  EXPECT_EQ(events.size(), 1u) << "within a second of the last event";
  // Exactly 1000 ms after the event that carried 0.6, so the one-second limit is inclusive.
  report_at(1.2f, 500ms);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1]["seconds"], 1.2);

  report_at(2.0f, 1000ms);
  ASSERT_EQ(events.size(), 3u);
  report_at(1.6f, 1500ms);
  // Compared with the last event, not the last report: 1.6 and 2.4 are each 0.4 from 2.0, while
  // 1.5 is 0.5 away and is sent.
  report_at(2.4f, 100ms);
  EXPECT_EQ(events.size(), 3u) << "moves under 0.5 s are not sent";
  report_at(1.5f, 100ms);
  EXPECT_EQ(events.size(), 4u);

  report_at(0.4f, 2000ms);
  report_at(0.0f, 2000ms);
  EXPECT_EQ(events.size(), 5u) << "falling from 0.4 s to 0 is not news";
}

TEST_F(BacklogTest, WarnsOncePerExcursionPastFiveSeconds) {
  auto warnings = [&] {
    std::size_t n = 0;
    for (const auto& line : log.messages("pipeline")) n += line.find("behind live") != std::string::npos;
    return n;
  };
  report_at(5.0f, 0ms);
  report_at(6.0f, 10ms);
  EXPECT_EQ(warnings(), 1u);
  EXPECT_TRUE(log.contains(
      "Incoming translated audio is 5.0s behind live: that much synthesised audio is queued and unheard. A pause in "
      "speaking lets it drain; catch-up acceleration is active."));
  // Dipping below 5 s arms the warning again; at 6 s, without a dip, it stayed silent.
  report_at(4.9f, 10ms);
  report_at(5.0f, 10ms);
  EXPECT_EQ(warnings(), 2u);
}

TEST_F(BacklogTest, CatchUpEngagesAboveTwoPercentAndStatisticsEveryFiveSeconds) {
  report_at(3.5f, 0ms, 1.02f);
  EXPECT_FALSE(log.contains("catch-up engaged"));
  report_at(3.5f, 10ms, 1.04f);
  EXPECT_TRUE(log.contains("Incoming playback catch-up engaged: backlog=3.5s speed=1.04x"));
  report_at(1.0f, 10ms, 1.0f);
  EXPECT_TRUE(log.contains("Incoming playback catch-up settled: backlog=1.0s speed=1.00x"));

  EXPECT_FALSE(log.contains("queued_ms="));
  // Samples in the ring count too: 1000 pending plus 250 in the ring make 1250 ms.
  ring.first.push(std::vector<float>(250, 0.1f));
  report_at(1.0f, 5000ms);
  EXPECT_TRUE(log.contains("Incoming playback queued_ms=1250 pending_samples=1000 ring_samples=250 speed=1.00x"));
}

}  // namespace

/*
 * Tests the guard that races an awaited step against a stop flag and a time-out, and the
 * per-attempt record that times steps and builds the log lines. The guard tests use real time with
 * wide margins. The record tests move a clock by hand, and the queue and steps share its counter,
 * so the expected milliseconds are exact. Audio counts at 16 samples per millisecond throughout.
 */
#include "pipeline/live_audio/diagnostics.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "diagnostics/capture_log.hpp"
#include "rt/task.hpp"

namespace {

using namespace pipeline::live_audio;
using namespace std::chrono_literals;
using diagnostics::testing::CaptureLog;
using testing::HasSubstr;

// Copies share one counter through the shared pointer, so a copy passed by value into a coroutine
// still moves the time that the queue sees.
struct ManualClock {
  std::shared_ptr<std::atomic<Instant::rep>> ticks = std::make_shared<std::atomic<Instant::rep>>(1'000'000'000'000);
  Clock clock() const {
    return [t = ticks] { return Instant(Instant::duration(t->load())); };
  }
  void advance(std::chrono::nanoseconds d) {
    ticks->fetch_add(std::chrono::duration_cast<Instant::duration>(d).count());
  }
};

// The error text of an awaited call, or "ok".
template <class T>
std::string outcome(rt::Task<T> task) {
  // The task is passed as a parameter because a coroutine keeps its parameters in its frame, while
  // captures would stay in the closure.
  return rt::block_on([](rt::Task<T> t) -> rt::Task<std::string> {
    std::string text = "ok";
    try {
      co_await std::move(t);
    } catch (const OvError& e) {
      text = e.what();
    }
    co_return text;
  }(std::move(task)));
}

rt::Task<int> advance_then(ManualClock clock, std::chrono::milliseconds d, bool fail) {
  // Runs when the step is awaited, inside the timed span, so d becomes the measured duration.
  clock.advance(d);
  if (fail) throw OvError::other("boom");
  co_return 7;
}

TEST(Guarded, StoppedFlagNeverStartsTheStep) {
  std::atomic<bool> running{false};
  bool started = false;
  auto step = [](bool& s) -> rt::Task<void> {
    s = true;
    co_return;
  };
  EXPECT_EQ(outcome(guarded(running, 1s, step(started))), "bridge stopped");
  EXPECT_FALSE(started);
}

TEST(Guarded, StopDuringAStepEndsItPromptly) {
  std::atomic<bool> running{true};
  std::thread stopper([&] {
    std::this_thread::sleep_for(30ms);
    running.store(false, std::memory_order_release);
  });
  const auto start = std::chrono::steady_clock::now();
  // The time-out is far away, so only the stop can end this.
  EXPECT_EQ(outcome(guarded(running, 60s, rt::sleep(60s))), "bridge stopped");
  const auto took = std::chrono::steady_clock::now() - start;
  // The thread writes to a local, so it must end before the test returns; destroying a joinable
  // std::thread would terminate the process.
  stopper.join();
  EXPECT_LT(took, 5s);
}

TEST(Guarded, TimeOutAndStepResults) {
  std::atomic<bool> running{true};
  EXPECT_EQ(outcome(guarded(running, 30ms, rt::sleep(60s))), "operation timed out after 30ms");
  // A failing step ends the race at once with its own error, not at the time-out.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(outcome(guarded(running, 60s, advance_then({}, 0ms, true))), "boom");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(rt::block_on(guarded(running, 1s, advance_then({}, 0ms, false))), 7);
}

class DiagnosticsTest : public testing::Test {
 protected:
  ManualClock clock;
  // Must follow clock: members initialise in declaration order, and the channel takes its time
  // from that clock.
  std::pair<Sender, Receiver> q = channel(clock.clock());
  std::atomic<bool> running{true};
  CaptureLog log;
};

TEST_F(DiagnosticsTest, StepsAreLoggedWhenFailedSlowOrConnecting) {
  {
    Diagnostics d("Outgoing", "openai", q.second.shared());
    EXPECT_EQ(rt::block_on(d.io("send", running, 2s, advance_then(clock, 40ms, false))), 7);
    EXPECT_TRUE(log.messages("realtime").empty());
    EXPECT_EQ(d.send_count, 1u);
    EXPECT_EQ(d.max_send_ms, 40u);

    rt::block_on(d.io("send", running, 2s, advance_then(clock, 250ms, false)));
    EXPECT_EQ(outcome(d.io("send", running, 2s, advance_then(clock, 10ms, true))), "boom");
    EXPECT_EQ(outcome(d.io("connect", running, 10s, advance_then(clock, 5ms, false))), "ok");
    // A failed send counts but connect does not: 40, 250 and 10 ms make three sends with a maximum
    // of 250.
    EXPECT_EQ(d.send_count, 3u);
    EXPECT_EQ(d.max_send_ms, 250u);
    const auto lines = log.messages("realtime");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], d.context + " phase=send elapsed_ms=250 ok=true");
    EXPECT_EQ(lines[1], d.context + " phase=send elapsed_ms=10 ok=false");
    EXPECT_EQ(lines[2], d.context + " phase=connect elapsed_ms=5 ok=true");
  }
  EXPECT_THAT(log.messages("realtime").back(), HasSubstr(" ended elapsed_ms="));
}

TEST_F(DiagnosticsTest, ReportLineAndFirstTimes) {
  Diagnostics d("Incoming", "soniox", q.second.shared());
  EXPECT_TRUE(std::regex_match(
      d.context,
      std::regex("Incoming soniox attempt=[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_THAT(d.report_line(), HasSubstr(" first_receive_ms=None first_audio_ms=None "));

  // These hold 200, 100 and 2500 ms. The third keeps its last 32000 samples, so 3200 + 1600 + 8000
  // = 12800 samples, or 800 ms, are lost.
  q.first.send(std::vector<float>(3200));
  q.first.send(std::vector<float>(1600));
  q.first.send(std::vector<float>(40000));  // drops 8000 beyond the bound and both earlier chunks
  clock.advance(850ms);
  d.note_message();
  auto chunk = rt::block_on(q.second.recv());
  d.note_chunk(*chunk);
  d.note_sent(16000);
  // Still queued at the report, 250 ms later: 50 ms of audio, 250 ms old. The last message also
  // came at 850 ms, hence recv_idle_ms=250.
  q.first.send(std::vector<float>(800));
  clock.advance(150ms);
  d.received_audio();
  clock.advance(100ms);
  d.received_audio();
  rt::block_on(d.io("send", running, 2s, advance_then(clock, 0ms, false)));

  EXPECT_EQ(d.report_line(),
            d.context +
                " elapsed_ms=1100 input_audio_ms=2000 sent_audio_ms=1000 first_receive_ms=Some(850) "
                "first_audio_ms=Some(1000) send_count=1 recv_frames=1 recv_idle_ms=250 max_send_ms=0 "
                "max_input_age_ms=850 dropped_input_ms=800 queued_ms=50 oldest_ms=250 high_water_ms=2000");
  EXPECT_EQ(log.messages("realtime"), std::vector<std::string>{d.context + " first_audio_ms=1000"});
  EXPECT_EQ(d.ended_line(),
            d.context +
                " ended elapsed_ms=1100 input_audio_ms=2000 recv_frames=1 max_send_ms=0 max_input_age_ms=850 "
                "dropped_input_ms=800 queued_ms=50 oldest_ms=250 high_water_ms=2000");
}

TEST_F(DiagnosticsTest, EachAttemptStartsFromWhatIsQueued) {
  std::string first_context;
  {
    Diagnostics d("Outgoing", "gemini", q.second.shared());
    first_context = d.context;
    // The peak here is 20000 samples, or 1250 ms. The receive empties the queue and 4800 samples
    // follow, so the next attempt's high-water mark must start at 300 ms.
    q.first.send(std::vector<float>(20000));
    rt::block_on(q.second.recv());
    q.first.send(std::vector<float>(4800));
  }
  Diagnostics again("Outgoing", "gemini", q.second.shared());
  EXPECT_NE(again.context, first_context);
  EXPECT_EQ(again.context.substr(0, again.context.find('=')), first_context.substr(0, first_context.find('=')));
  EXPECT_EQ(q.second.snapshot().high_water_ms, 300u);
}

}  // namespace

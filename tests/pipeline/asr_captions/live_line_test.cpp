/*
 * Runs run_live_line against a fake recogniser and checks the text it sends as "caption-live"
 * events. The listener set up by start_app collects the lines under a mutex, because tests that
 * spawn the task read them while it is still running. Time limits are tested by moving the atomic
 * tick counter by hand, while the short waits between steps use real time. A test sets the script,
 * and on_line where it uses it, before the task starts, then ends the task through the running
 * flag or by dropping the audio sender.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics/capture_log.hpp"
#include "pipeline/asr_captions/live_line.hpp"
#include "support/providers/fake_providers.hpp"
#include "support/app_fixture.hpp"

namespace pipeline::asr_captions {
namespace {

using namespace std::chrono_literals;
using platform::webview::Json;
using Instant = std::chrono::steady_clock::time_point;

struct LiveLine : test_support::AppFixture {
  std::mutex mu;
  std::vector<std::string> lines;
  std::function<void(const std::string&, std::size_t)> on_line;  // (text, how many seen so far)
  std::atomic<Instant::rep> ticks{0};
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<test_support::FakeAsr> asr = std::make_shared<test_support::FakeAsr>();
  diagnostics::testing::CaptureLog log;

  platform::webview::AppHandle start_app() {
    auto app = build();
    app.listen("caption-live", [this](const Json& p) {
      EXPECT_EQ(p["generation"], 9);
      EXPECT_EQ(p["direction"], "incoming");
      const auto text = p["text"].get<std::string>();
      std::size_t n;
      {
        std::lock_guard lock(mu);
        lines.push_back(text);
        n = lines.size();
      }
      // Called after the lock is released, so that a callback may call seen(), which takes the
      // same non-recursive mutex.
      if (on_line) on_line(text, n);
    });
    return app;
  }
  void advance(std::chrono::milliseconds d) { ticks += std::chrono::duration_cast<Instant::duration>(d).count(); }
  LiveLineTiming timing() {
    // The clock reads ticks through this fixture, so the task must end before the fixture is
    // destroyed.
    return LiveLineTiming{[this] { return Instant(Instant::duration(ticks.load())); }, 1ms, 1ms};
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mu);
    return lines;
  }
  // Waits (briefly, in real time) until `n` lines were sent.
  bool wait_for(std::size_t n) {
    // Gives up after 3000 sleeps of at least 1 ms, so a missing line costs about three seconds or
    // more and then returns false.
    for (int i = 0; i < 3000; ++i) {
      if (seen().size() >= n) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
};

TEST_F(LiveLine, SendsChangedLinesOnlyAndClearsWhenStopped) {
  // The third partial repeats the second, so a task that resent unchanged text would produce an
  // extra "hello world".
  asr->set_script({{{0, "hello", {}}, {1, "hello world", {}}, {2, "hello world", {}}}, {}, {}});
  auto app = start_app();
  auto [tx, rx] = live_audio::channel();
  for (int i = 0; i < 3; ++i) tx.send(std::vector<float>(160, 0.f));
  // The sender stays open in this test, so clearing the flag is what lets the blocking call below
  // return.
  on_line = [this](const std::string& text, std::size_t) {
    if (text == "hello world") running->store(false);
  };
  rt::block_on(run_live_line(app, 9, "en", std::move(rx), running, asr, timing()));
  EXPECT_EQ(seen(), (std::vector<std::string>{"hello", "hello world", ""}));
  EXPECT_TRUE(log.contains("live caption line finished"));
  ASSERT_EQ(asr->calls().size(), 1u);
  EXPECT_EQ(asr->calls()[0].language, "en");
  EXPECT_TRUE(asr->calls()[0].context.empty());
  // The queue was closed for the feeder.
  EXPECT_TRUE(tx.send(std::vector<float>(160, 0.f)));
}

TEST_F(LiveLine, SilenceClearsTheLineAndTheNextSessionStartsEmpty) {
  asr->set_script({{{0, "good morning", {}}}, {}, {}});
  auto app = start_app();
  auto [tx, rx] = live_audio::channel();
  // The lines arrive as "good morning", the clearing "", then "good morning" from the second
  // session. Stopping at the third leaves one more "" to come, sent when the task ends.
  on_line = [this](const std::string&, std::size_t n) {
    if (n == 3) running->store(false);
  };
  auto task = rt::spawn(run_live_line(app, 9, "en", std::move(rx), running, asr, timing()));
  ASSERT_TRUE(wait_for(1));
  // The clock stands at 3.9 s here and at 4.1 s after the next advance, one step on each side of
  // the 4 s limit. The real sleep gives the 1 ms ticks time to clear the line too early, if they
  // were going to.
  advance(3900ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(seen().size(), 1u);  // under 4 s: still shown
  advance(200ms);
  task.wait_blocking();
  // Cleared, then the new session shows its first partial alone (not joined to the old line).
  EXPECT_EQ(seen(), (std::vector<std::string>{"good morning", "", "good morning", ""}));
  EXPECT_EQ(asr->calls().size(), 2u);
}

TEST_F(LiveLine, FailedSessionKeepsTheLineAndEndsWithTheInput) {
  asr->set_script({{{0, "good morning", {}}}, {}, OvError::other("boom")});
  auto app = start_app();
  auto [tx, rx] = live_audio::channel();
  auto task = rt::spawn(run_live_line(app, 9, "en", std::move(rx), running, asr, timing()));
  ASSERT_TRUE(wait_for(1));
  { auto closed = std::move(tx); }  // the feeder goes away
  // The running flag is still true, so the closed input alone has to end the task.
  task.wait_blocking();
  // The failure adds no empty line of its own. The single "" at the end comes from the task
  // finishing.
  EXPECT_EQ(seen(), (std::vector<std::string>{"good morning", ""}));
  bool warned = false;
  for (const auto& m : log.messages("captions"))
    warned |= m.starts_with("live caption line error (") && m.ends_with(") — reconnecting in 1s") &&
              m.find("boom") != std::string::npos;
  EXPECT_TRUE(warned);
}

TEST_F(LiveLine, QuietSessionSendsNothingButRotatesAfterAMinute) {
  auto app = start_app();
  auto [tx, rx] = live_audio::channel();
  auto task = rt::spawn(run_live_line(app, 9, "en", std::move(rx), running, asr, timing()));
  // The first session must be open before the clock jumps, or its age would be counted from the
  // later time and no rotation would be due.
  for (int i = 0; i < 3000 && asr->calls().empty(); ++i) std::this_thread::sleep_for(1ms);
  advance(61s);
  bool rotated = false;
  for (int i = 0; i < 3000 && !rotated; ++i) {
    rotated = asr->calls().size() >= 2;
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(rotated);
  running->store(false);
  task.wait_blocking();
  // Nothing was ever shown, yet the end still sends one clearing line. The rotation itself sends
  // none.
  EXPECT_EQ(seen(), (std::vector<std::string>{""}));
  EXPECT_FALSE(log.contains("live caption line error"));
}

TEST_F(LiveLine, EveryInputChunkReachesTheRecogniserInOrder) {
  // A tick of zero makes the timer win nearly every race against a queued chunk.
  constexpr int kChunks = 3000;
  auto app = start_app();
  const Instant fixed{};
  auto [tx, rx] = live_audio::channel([fixed] { return fixed; });  // nothing ever goes stale
  // The sample value is the chunk's index, so front() later tells which chunk arrived. A false
  // result means that the queue still takes input.
  for (int i = 0; i < kChunks; ++i) ASSERT_FALSE(tx.send(std::vector<float>(10, static_cast<float>(i))));
  auto t = timing();
  t.tick = 0ms;
  auto task = rt::spawn(run_live_line(app, 9, "en", std::move(rx), running, asr, t));
  auto received = [&] {
    std::vector<float> firsts;
    // Gathers the chunks over all sessions in call order, so the check holds even if the input is
    // spread over more than one session.
    for (const auto& call : asr->calls())
      for (const auto& chunk : call.chunks) firsts.push_back(chunk.front());
    return firsts;
  };
  for (int i = 0; i < 10000 && received().size() < kChunks; ++i) std::this_thread::sleep_for(1ms);
  running->store(false);
  task.wait_blocking();
  const auto got = received();
  // Must hold before the loop below, which indexes got up to kChunks - 1.
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kChunks));
  for (int i = 0; i < kChunks; ++i) ASSERT_EQ(got[i], static_cast<float>(i)) << "chunk " << i;
}

TEST_F(LiveLine, NotRunningAtStartOnlyClears) {
  running->store(false);
  auto app = start_app();
  auto [tx, rx] = live_audio::channel();
  rt::block_on(run_live_line(app, 9, "en", std::move(rx), running, asr, timing()));
  // A task that starts with the flag already cleared still sends the clearing line, but opens no
  // recogniser session.
  EXPECT_EQ(seen(), (std::vector<std::string>{""}));
  EXPECT_TRUE(asr->calls().empty());
}

}  // namespace
}  // namespace pipeline::asr_captions

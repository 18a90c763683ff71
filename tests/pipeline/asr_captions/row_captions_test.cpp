/*
 * Runs run_asr_captions with a fake recogniser, a fake translator and a hand-set clock, and checks
 * caption rows, warnings, log lines and the sessions that were opened. Tests feed chunks through a
 * channel, wait until the fake has received them, and only then move the clock or stop the task,
 * so that an event cannot overtake the state it depends on. The listeners fill shared vectors
 * under one mutex, which the helpers take when they read. Replacing asr or its script has to
 * happen before start(), which hands the current one to the task.
 */
#include "pipeline/asr_captions/row_captions.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics/capture_log.hpp"
#include "support/app_fixture.hpp"
#include "support/providers/fake_providers.hpp"
#include "support/task_scope.hpp"

namespace pipeline::asr_captions {
namespace {

using namespace std::chrono_literals;
using platform::webview::Json;
using Instant = std::chrono::steady_clock::time_point;
using Script = test_support::FakeAsr::Script;

struct RowCaptions : test_support::AppFixture {
  std::mutex mu;
  std::vector<Json> captions;
  std::vector<std::string> warnings;
  std::atomic<Instant::rep> ticks{0};
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<test_support::FakeAsr> asr = std::make_shared<test_support::FakeAsr>();
  std::shared_ptr<test_support::FakeLlm> llm = std::make_shared<test_support::FakeLlm>();
  diagnostics::testing::CaptureLog log;
  std::optional<platform::webview::AppHandle> app;
  // Declared last and so destroyed first, while the members used by its tasks still exist.
  test_support::TaskScope scope;

  platform::webview::AppHandle start_app() {
    // Tests with several cases call start() more than once on one fixture. Returning the first
    // handle avoids a second pair of listeners, which would record each warning twice.
    if (app) return *app;
    app = build();
    app->listen("caption", [this](const Json& p) {
      std::lock_guard lock(mu);
      captions.push_back(p);
    });
    app->listen("audio-warning", [this](const Json& p) {
      EXPECT_EQ(p["generation"], 4);
      std::lock_guard lock(mu);
      warnings.push_back(p["message"].get<std::string>());
    });
    return *app;
  }
  // Sets an absolute time, so a test can also go back to zero before its next case.
  void set_clock(std::chrono::milliseconds at) { ticks = std::chrono::duration_cast<Instant::duration>(at).count(); }
  SessionTiming timing() {
    SessionTiming t;
    t.now = [this] { return Instant(Instant::duration(ticks.load())); };
    t.tick = 1ms;
    // The pause is 1 ms here, although the log line checked further down says "reconnecting in
    // 1s": that text does not follow this setting.
    t.reconnect_pause = 1ms;
    // Bounds how long the end of the task waits for translations that are still open.
    t.finish_wait = 50ms;
    return t;
  }
  rt::JoinHandle<void> start(Input input) {
    return scope.spawn(
        run_asr_captions(start_app(), 4, "run-1", "en", "zh", std::move(input), running, asr, llm, timing()));
  }
  static bool eventually(const std::function<bool()>& done) {
    // Polls in real time, because the task runs beside the test. The condition is tested once more
    // after the last sleep, so a result that arrives during it still counts. The mutex is not held
    // here, so a condition that reads the shared vectors has to lock it itself.
    for (int i = 0; i < 3000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(1ms);
    }
    return done();
  }
  std::vector<std::string> warned() {
    std::lock_guard lock(mu);
    return warnings;
  }
  // The last event of a row that reached phase "tts".
  std::optional<Json> finished_row(const std::string& text) {
    std::lock_guard lock(mu);
    // Overwritten at each match, so the latest event wins when several carry the same text. Stays
    // empty when the row never reached that phase.
    std::optional<Json> found;
    for (const auto& c : captions)
      if (c["sourceText"] == text && c["phase"] == "tts") found = c;
    return found;
  }
  bool logged(const std::string& line) { return log.contains(line); }
};

std::vector<float> chunk() { return std::vector<float>(1600, 0.f); }

TEST_F(RowCaptions, StopDuringSpeechReconcilesFlushesAndWaitsForTranslations) {
  // The definite utterance only arrives when the audio ends, as a real recogniser's last one does.
  Script script;
  // The last partial repeats the finished sentence and adds "And welcome". The finished part has
  // to be taken off, or the row made from the rest would hold "Good morning everyone." a second
  // time.
  script.steps = {{0, "good morning every", {}},
                  {1000, {}, provider::DefiniteSegment{"Good morning everyone.", 0, 900}},
                  {1000, "Good morning everyone. And welcome", {}}};
  asr->set_script(script);
  auto [tx, rx] = live_audio::channel();
  tx.send(chunk());
  tx.send(chunk());
  auto task = start(std::move(rx));
  // Both chunks must have reached the recogniser before the stop, or the session could end without
  // them.
  ASSERT_TRUE(eventually([&] { return !asr->calls().empty() && asr->calls()[0].chunks.size() == 2; }));
  running->store(false);
  task.wait_blocking();

  // Stopping closes the running session and must not open another one to replace it.
  EXPECT_EQ(asr->calls().size(), 1u);
  auto first = finished_row("Good morning everyone.");
  ASSERT_TRUE(first);
  // The fake translator answers with the target language in brackets followed by the source text,
  // which shows both what was sent and for which language.
  EXPECT_EQ((*first)["translatedText"], "[zh] Good morning everyone.");
  // What was still live at the end became a row of its own and was translated in the finish wait.
  EXPECT_TRUE(finished_row("And welcome"));
  EXPECT_TRUE(warned().empty());
  EXPECT_TRUE(logged("asr caption session opened (en \u2192 zh)"));
  EXPECT_TRUE(logged("asr caption session run-1 finished"));
}

TEST_F(RowCaptions, RotatesBusySessionsAtFourMinutesAndQuietOnesAtOne) {
  // A case without a partial is a silent session. not_yet is a time at which the session must
  // still be the first one, and due is the second at which it must be replaced.
  struct Case {
    const char* name;
    std::optional<std::string> partial;
    std::chrono::seconds not_yet;
    std::chrono::seconds due;
  };
  const Case cases[] = {
      {"speech", "still talking", 239s, 240s},
      {"silence", std::nullopt, 59s, 60s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    running->store(true);
    // A new fake per case lets the session count start from zero again.
    asr = std::make_shared<test_support::FakeAsr>();
    if (c.partial) {
      Script script;
      script.steps = {{0, c.partial, {}}};
      asr->set_script(script);
    }
    // Without this, a line logged by the previous case could satisfy the check for this one.
    log.clear();
    // Back to zero before the task starts, so that the session's age equals the value set later:
    // 240 s for speech, 60 s for silence.
    set_clock(0ms);
    auto [tx, rx] = live_audio::channel();
    tx.send(chunk());
    auto task = start(std::move(rx));
    ASSERT_TRUE(eventually([&] { return asr->calls().size() == 1 && asr->calls()[0].chunks.size() == 1; }));
    // The live row must be showing before time moves, or the session would look idle.
    if (c.partial) {
      // captions is not emptied between cases, so this check means something only while the case
      // with a partial runs before any other that fills the vector.
      ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mu);
        return !captions.empty();
      }));
    }
    set_clock(c.not_yet);
    // Many 1 ms ticks pass in this time, so a rotation that came a second early would show up in
    // the count below.
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(asr->calls().size(), 1u);
    set_clock(c.due);
    ASSERT_TRUE(eventually([&] { return asr->calls().size() == 2; }));
    EXPECT_TRUE(logged("asr caption session rotating after " + std::to_string(c.due.count()) + "s"));
    // A planned rotation is not a fault and must not reach the user as a warning.
    EXPECT_TRUE(warned().empty());
    running->store(false);
    task.wait_blocking();
  }
}

TEST_F(RowCaptions, ARecogniserEndingMidStreamWarnsAndReconnects) {
  // A session can end without an error or with one. Both count as a failure while audio is still
  // coming in, and differ only in the cause that is logged.
  struct Case {
    const char* name;
    std::optional<OvError> error;
    std::string logged;
  };
  const Case cases[] = {
      {"ended", std::nullopt, "asr session ended mid-stream"},
      {"failed", OvError::other("socket reset"), "socket reset"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    running->store(true);
    asr = std::make_shared<test_support::FakeAsr>();
    Script early;
    early.error = c.error;
    // The script covers the first session only. The second one stays up, which keeps the number of
    // warnings at one.
    asr->set_scripts({early}, {{1, false}});
    log.clear();
    {
      // The listeners outlive a single case, so the previous case's warning has to be removed
      // under the same lock they use.
      std::lock_guard lock(mu);
      warnings.clear();
    }
    // One chunk only: the end must be seen while the audio sender is still open, not as a failed send.
    auto [tx, rx] = live_audio::channel();
    tx.send(chunk());
    auto task = start(std::move(rx));
    ASSERT_TRUE(eventually([&] { return asr->calls().size() == 2; }));
    // Waited for separately, so the test does not depend on whether the warning or the new session
    // comes first.
    ASSERT_TRUE(eventually([&] { return !warned().empty(); }));
    EXPECT_EQ(warned(), std::vector<std::string>{std::string(kIncomingUnstableWarning)});
    bool found = false;
    for (const auto& m : log.messages("captions"))
      found |= m.starts_with("asr caption session error (") && m.find(c.logged) != std::string::npos &&
               m.ends_with(") \u2014 reconnecting in 1s");
    EXPECT_TRUE(found);
    running->store(false);
    task.wait_blocking();
  }
}

TEST_F(RowCaptions, ANeverClosingSessionIsCutAtTheDeadlineAndTheNextGetsItsDefinites) {
  Script first;
  // Six finished sentences are one more than the next session is given. Its context holds the
  // newest five, latest first, so "Sentence 1." is the one dropped.
  for (int i = 1; i <= 6; ++i)
    first.steps.push_back({0, {}, provider::DefiniteSegment{"Sentence " + std::to_string(i) + ".", {}, {}}});
  asr->set_scripts({first}, {{std::nullopt, true}});
  auto [tx, rx] = live_audio::channel();
  tx.send(chunk());
  auto task = start(std::move(rx));
  ASSERT_TRUE(eventually([&] { return asr->calls().size() == 1 && asr->calls()[0].chunks.size() == 1; }));
  set_clock(240s);
  ASSERT_TRUE(eventually([&] { return logged("asr caption session rotating after 240s"); }));
  // Rotation begins at 240 s and the old session may take 8 s to close. At 247 s the wait is still
  // on, and at 248 s it is cut and the next session opens.
  set_clock(247s);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(asr->calls().size(), 1u);
  set_clock(248s);
  ASSERT_TRUE(eventually([&] { return asr->calls().size() == 2; }));
  EXPECT_TRUE(logged("asr caption session close timed out"));
  // Running out of closing time gets its own log line. It is neither a session error nor a reason
  // to warn the user.
  EXPECT_FALSE(logged("asr caption session error"));
  EXPECT_TRUE(warned().empty());
  EXPECT_EQ(asr->calls()[1].context,
            (std::vector<std::string>{"Sentence 6.", "Sentence 5.", "Sentence 4.", "Sentence 3.", "Sentence 2."}));
  EXPECT_TRUE(asr->calls()[0].context.empty());
  running->store(false);
  task.wait_blocking();
}

// A sentence the recogniser finalises only while the rotated session closes is still captioned,
// and the next session gets it as context.
TEST_F(RowCaptions, AResultDuringTheCloseWaitIsCaptionedAndCarriedOver) {
  Script first;
  // The second step carries an extra true, which holds it back until release() is called.
  first.steps = {{0, {}, provider::DefiniteSegment{"Sentence one.", {}, {}}},
                 {0, {}, provider::DefiniteSegment{"Sentence two.", {}, {}}, true}};
  asr->set_scripts({first}, {{std::nullopt, true}});
  auto [tx, rx] = live_audio::channel();
  tx.send(chunk());
  auto task = start(std::move(rx));
  // The first sentence has to be finished before the rotation, so that the order of the two in the
  // later context is certain.
  ASSERT_TRUE(eventually([&] { return finished_row("Sentence one.").has_value(); }));
  set_clock(240s);
  ASSERT_TRUE(eventually([&] { return logged("asr caption session rotating after 240s"); }));
  // Three seconds into the eight-second closing wait, so results from the old session are still
  // accepted.
  set_clock(243s);
  asr->release();
  ASSERT_TRUE(eventually([&] { return finished_row("Sentence two.").has_value(); }));
  EXPECT_EQ((*finished_row("Sentence two."))["translatedText"], "[zh] Sentence two.");
  // The late result does not end the wait. This session is still not closed, so the next one opens
  // only when the clock reaches 248 s.
  EXPECT_EQ(asr->calls().size(), 1u);
  set_clock(248s);
  ASSERT_TRUE(eventually([&] { return asr->calls().size() == 2; }));
  EXPECT_EQ(asr->calls()[1].context, (std::vector<std::string>{"Sentence two.", "Sentence one."}));
  EXPECT_TRUE(warned().empty());
  running->store(false);
  task.wait_blocking();
}

TEST_F(RowCaptions, AClosedInputEndsTheTaskWithoutAWarning) {
  // Both kinds: the live queue marked closed by its feeder, and a channel whose senders are gone
  // (whose closed flag is only set once a receive finds it so).
  for (bool live : {true, false}) {
    SCOPED_TRACE(live ? "live" : "channel");
    asr = std::make_shared<test_support::FakeAsr>();
    log.clear();
    // The senders are kept outside the branches below. Left in the inner block, they would be
    // destroyed at its brace and close the input before the task had started.
    std::optional<live_audio::Sender> live_tx;
    std::optional<rt::Sender<Samples>> channel_tx;
    std::optional<Input> input;
    if (live) {
      auto [tx, rx] = live_audio::channel();
      tx.send(chunk());
      live_tx.emplace(std::move(tx));
      input.emplace(std::move(rx));
    } else {
      auto [tx, rx] = rt::unbounded_channel<Samples>();
      (void)tx.try_send(chunk());
      channel_tx.emplace(std::move(tx));
      input.emplace(std::move(rx));
    }
    auto task = start(std::move(*input));
    ASSERT_TRUE(eventually([&] { return asr->calls().size() == 1 && asr->calls()[0].chunks.size() == 1; }));
    // One of the two is already empty and its reset does nothing. The other destroys the sender,
    // which ends the input while the running flag is still true.
    live_tx.reset();
    channel_tx.reset();
    task.wait_blocking();
    // The end of the input must not be taken for a failed recogniser, which would reconnect and
    // warn.
    EXPECT_EQ(asr->calls().size(), 1u);
    EXPECT_TRUE(warned().empty());
    EXPECT_FALSE(logged("asr caption session error"));
    EXPECT_TRUE(logged("asr caption session run-1 finished"));
  }
}

}  // namespace
}  // namespace pipeline::asr_captions

/*
 * Exercises the live captions of the original audio: Rows, which turns recogniser text into
 * caption events, and run, which keeps recognition sessions going over a live audio channel. The
 * fixture starts run in a task with a recording sink, shared running and active flags, and a clock
 * that the test moves by hand. The tests follow a row from partial to committed text, count failed
 * sessions up to the warning, and check both ways a run ends: leaving the original and closing the
 * input.
 */
#include "pipeline/original_captions/original_captions.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics/capture_log.hpp"
#include "support/providers/fake_providers.hpp"
#include "support/task_scope.hpp"

namespace pipeline::original_captions {
namespace {

using namespace std::chrono_literals;
using Instant = std::chrono::steady_clock::time_point;

// Collects what the task under test reports. Getters return copies made under the lock, so a test
// can read them while the task is still writing.
class RecordingSink final : public asr_captions::CaptionSink {
 public:
  void caption(orchestrator::CaptionEvent event) override {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
  }
  void warn(std::string message) override {
    std::lock_guard lock(mu_);
    warnings_.push_back(std::move(message));
  }
  std::vector<orchestrator::CaptionEvent> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::string> texts() {
    std::vector<std::string> out;
    // Takes no lock itself: events() does, and the mutex is not recursive.
    for (const auto& e : events()) out.push_back(e.source_text);
    return out;
  }
  std::vector<std::string> warnings() {
    std::lock_guard lock(mu_);
    return warnings_;
  }

 private:
  std::mutex mu_;
  std::vector<orchestrator::CaptionEvent> events_;
  std::vector<std::string> warnings_;
};

// Polls up to 3000 times with a 1 ms sleep, so a failure takes at least three seconds. The last
// check catches a change made during the final sleep.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 3000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

std::vector<float> chunk() { return std::vector<float>(320, 0.f); }

struct Fixture : ::testing::Test {
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<std::atomic<bool>> active = std::make_shared<std::atomic<bool>>(true);
  // The test clock's reading, atomic because the test sets it while the task reads it.
  std::atomic<Instant::rep> ticks{0};
  diagnostics::testing::CaptureLog log;
  // Declared last and so destroyed first, before the clock that timing() reaches through this.
  test_support::TaskScope scope;

  // Sets an absolute reading counted from zero; it does not add to the current one.
  void set_clock(std::chrono::milliseconds at) { ticks = std::chrono::duration_cast<Instant::duration>(at).count(); }
  Timing timing() {
    Timing t;
    t.now = [this] { return Instant(Instant::duration(ticks.load())); };
    t.tick = 1ms;
    // No pause between sessions, so a run of failures takes hardly any time.
    t.retry_pause = 0ms;
    return t;
  }
  rt::JoinHandle<void> start(provider::SharedAsr asr, live_audio::Receiver input) {
    // Takes the sink and flags as they are now, so a test that replaces one has to do it before
    // calling start().
    return scope.spawn(run("fr", std::move(asr), std::move(input), sink, running, active, timing()));
  }
};

using RowsTest = Fixture;

TEST_F(RowsTest, ShowsEachTextOnceAsAnOutgoingTranscriptRow) {
  Rows rows("fr", sink, running, [] { return std::uint64_t{1234}; });
  rows.show("bonjour ");
  // The first text was trimmed to the same "bonjour", so this is a repeat and adds no event. The
  // blank one after it adds none either.
  rows.show("bonjour");
  rows.show("  ");
  ASSERT_EQ(sink->events().size(), 1u);
  const auto e = sink->events()[0];
  EXPECT_EQ(e.source_text, "bonjour");
  EXPECT_EQ(e.id, rows.row_id());
  EXPECT_EQ(e.segment_id, rows.session_id());
  EXPECT_EQ(e.direction, orchestrator::Direction::Outgoing);
  EXPECT_EQ(e.phase, orchestrator::Phase::Transcript);
  EXPECT_EQ(e.source_language, "fr");
  EXPECT_EQ(e.target_language, "fr");
  EXPECT_TRUE(e.translated_text.empty());
  EXPECT_EQ(e.at, 1234u);
  // Once running is cleared even a new text is withheld.
  running->store(false);
  rows.show("bonjour tout le monde");
  EXPECT_EQ(sink->events().size(), 1u);
}

TEST_F(RowsTest, ADefiniteWhileThePartialRunsAheadStartsTheNextRowWithTheRest) {
  Rows rows("fr", sink, running);
  // Nothing has been committed yet, so the tail is the whole text.
  rows.show(rows.tail_of("bonjour à tous comment"));
  const auto first = rows.row_id();
  // The partial had already gone on to "comment" when this sentence came. It closes the first row,
  // and the rest belongs to a new one.
  rows.commit({"Bonjour à tous.", {}, {}}, true);
  // The committed part is recognised despite its capital letter and full stop, which leaves
  // "comment allez".
  rows.show(rows.tail_of("bonjour à tous comment allez"));
  const auto events = sink->events();
  // The number of events in between is left open; only the first two and the last are checked.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[0].source_text, "bonjour à tous comment");
  EXPECT_EQ(events[1].source_text, "Bonjour à tous.");
  EXPECT_EQ(events[1].id, first);
  EXPECT_NE(events.back().id, first);
  EXPECT_EQ(events.back().source_text, "comment allez");
  // A blank utterance neither ends the row nor shows anything.
  const auto row = rows.row_id();
  rows.commit({" ", {}, {}}, true);
  EXPECT_EQ(rows.row_id(), row);
}

// Fails every call; a call marked `true` first reports a partial transcript.
class FailingAsr final : public provider::AsrProvider {
 public:
  FailingAsr(std::vector<bool> results, std::shared_ptr<std::atomic<bool>> active)
      : results_(std::move(results)), active_(std::move(active)) {}
  rt::Task<provider::Transcript> transcribe(provider::AudioStream, std::optional<std::string>, std::vector<std::string>,
                                            std::optional<provider::PartialSender> partial,
                                            std::optional<provider::DefiniteSender>) override {
    const auto call = calls_++;
    // With the planned failures used up, it clears active and returns normally. That lets run
    // finish, so wait_blocking in the streak test can return.
    if (call >= results_.size()) {
      active_->store(false);
      co_return provider::Transcript{};
    }
    if (results_[call]) {
      (void)partial->try_send("salut");
      co_await rt::sleep(20ms);  // lets the session take the partial before the failure
    }
    throw OvError::other("down");
  }

 private:
  std::vector<bool> results_;
  std::shared_ptr<std::atomic<bool>> active_;
  std::atomic<std::size_t> calls_{0};
};

using Streak = Fixture;

TEST_F(Streak, TheThirdFailureInARowWarnsOnce) {
  struct Case {
    const char* name;
    std::vector<bool> results;  // per failed session: whether it reported anything first
    std::vector<int> counts;    // the streak logged after each failure
    std::size_t warnings;
  };
  // In the third case the third session reports a partial before it fails, so its failure counts
  // as 1 and the next two as 2 and 3. The warning comes on reaching three, and a fourth failure
  // does not repeat it.
  const Case cases[] = {
      {"three", {false, false, false}, {1, 2, 3}, 1},
      {"four", {false, false, false, false}, {1, 2, 3, 4}, 1},
      {"a result restarts at one", {false, false, true, false, false}, {1, 2, 1, 2, 3}, 1},
      {"two", {false, false}, {1, 2}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Warnings pile up in a sink, so each case gets its own.
    sink = std::make_shared<RecordingSink>();
    // The previous case's recogniser left this false.
    active->store(true);
    log.clear();
    // The sender stays open for the whole pass, so the run does not end because its input closed.
    auto [tx, rx] = live_audio::channel();
    auto task = start(std::make_shared<FailingAsr>(c.results, active), std::move(rx));
    task.wait_blocking();
    std::vector<int> counts;
    for (const auto& m : log.messages("original_captions")) {
      int n = 0;
      // Messages of another kind do not match and are left out of the streak.
      if (std::sscanf(m.c_str(), "recognition connection interrupted (%d in a row); original playback unaffected",
                      &n) == 1)
        counts.push_back(n);
    }
    EXPECT_EQ(counts, c.counts);
    // Builds a list of zero or one copies of the warning text.
    EXPECT_EQ(sink->warnings(), std::vector<std::string>(c.warnings, std::string(kUnavailableWarning)));
  }
}

using OriginalRun = Fixture;

TEST_F(OriginalRun, LeavingOriginalShowsOnlyDefinitesAndEndsAtTheTailDeadline) {
  auto asr = std::make_shared<test_support::FakeAsr>();
  test_support::FakeAsr::Script script;
  // Partials come after chunks 1 and 3 with a definite between them. Since active is cleared
  // before any audio is sent, only the definite may be shown.
  script.steps = {{1, "on parle", {}}, {2, {}, provider::DefiniteSegment{"On parle.", {}, {}}}, {3, "encore", {}}};
  asr->set_script(script);
  auto [tx, rx] = live_audio::channel();
  auto task = start(asr, std::move(rx));
  // Waits until a session is open, so that clearing active falls in the middle of it.
  ASSERT_TRUE(eventually([&] { return asr->calls().size() == 1; }));
  active->store(false);
  for (int i = 0; i < 3; ++i) tx.send(chunk());
  ASSERT_TRUE(eventually([&] { return asr->calls()[0].chunks.size() == 3; }));
  ASSERT_TRUE(eventually([&] { return !sink->events().empty(); }));
  // The clock stood at zero when active was cleared, so 7.9 s is just short of the 8 s at which
  // the run must end.
  set_clock(7900ms);
  // Real time for the task to see the new reading; it must still be running afterwards.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(sink->texts(), std::vector<std::string>{"On parle."});
  EXPECT_FALSE(task.is_finished());
  // The sender is still open, so only the deadline can end the task here.
  set_clock(8s);
  task.wait_blocking();
  // Reaching the deadline neither opens another session nor counts as a failure.
  EXPECT_EQ(asr->calls().size(), 1u);
  EXPECT_TRUE(sink->warnings().empty());
}

TEST_F(OriginalRun, AClosedInputEndsTheTaskOnceItsAudioIsRecognised) {
  for (bool with_audio : {false, true}) {
    SCOPED_TRACE(with_audio ? "with audio" : "empty");
    auto asr = std::make_shared<test_support::FakeAsr>();
    auto [tx, rx] = live_audio::channel();
    // Queued before the sender is destroyed, so the chunk must still reach the recogniser after
    // the close.
    if (with_audio) tx.send(chunk());
    { auto closed = std::move(tx); }
    auto task = start(asr, std::move(rx));
    task.wait_blocking();
    // An input that closes without audio never opens a session.
    ASSERT_EQ(asr->calls().size(), with_audio ? 1u : 0u);
    if (with_audio) {
      EXPECT_EQ(asr->calls()[0].chunks.size(), 1u);
    }
    // The end of the input must not be taken for a lost connection.
    EXPECT_FALSE(log.contains("recognition connection interrupted"));
  }
}

}  // namespace
}  // namespace pipeline::original_captions

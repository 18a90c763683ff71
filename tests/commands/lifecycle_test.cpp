/*
 * Checks how the bridge moves between idle, waiting, starting, running, stopping and error, what
 * each command returns and which events the windows get. A prepare hands out a generation that a
 * start must present, and a successful start moves on to the next one. Commands that change the
 * phase take turns on the lifecycle lock, while status reads answer without it. The fixture's
 * starter can be told to fail or block, and its journal records audio steps in order, so the tests
 * can check that cleanup comes before the final status. Revisions rise with each published change
 * and tie the events to it.
 */
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "commands/bridge_fixture.hpp"

namespace {

using namespace commands_test;
using state::Phase;

// One text for each way a generation can fail to match: never handed out, cancelled, already used
// or no longer waiting.
constexpr const char* kSuperseded = "Connection attempt was cancelled or superseded.";
constexpr const char* kBusy = "A connection operation is already in progress.";

using LifecycleTest = BridgeCommands;

TEST_F(LifecycleTest, PrepareHandsOutAGenerationOnceAndCancelOnlyMatchesIt) {
  auto g = prepare();
  auto waiting = ok("bridge_status");
  EXPECT_EQ(waiting, Json::parse(R"({"phase":"waiting","message":"Waiting for meeting audio.","lastError":null,
                                     "revision":1,"generation":1,"roomMicrophone":false})"));
  EXPECT_EQ(g, 1u);
  // Counts taken before a step let the test check how many events that step added.
  auto seen = events().size();

  // A prepare while another is waiting is refused instead of replacing the waiting generation.
  EXPECT_EQ(invoke("bridge_prepare").error, kBusy);
  // With g at 1 these cancel 0 and 2. Neither matches, so the waiting status comes back unchanged,
  // without an error and without an event.
  EXPECT_EQ(ok("bridge_cancel_wait", {{"generation", g - 1}}), waiting);
  EXPECT_EQ(ok("bridge_cancel_wait", {{"generation", g + 1}}), waiting);
  EXPECT_EQ(events().size(), seen);

  auto idle = ok("bridge_cancel_wait", {{"generation", g}});
  EXPECT_EQ(idle["phase"], "idle");
  EXPECT_EQ(idle["message"], "Orvenna stopped.");
  EXPECT_EQ(idle["generation"], g);
  // The cancel publishes one change as two events, one for the microphone control and one for the
  // status.
  EXPECT_EQ(events().size(), seen + 2);
  // The generation is spent: a start with it is refused.
  EXPECT_EQ(invoke("bridge_start", {{"settings", Json::object()}, {"generation", g}}).error, kSuperseded);
  // The refused start must also have let go of the lock, or later commands would hang.
  EXPECT_FALSE(st->lifecycle.is_locked());
}

TEST_F(LifecycleTest, StartChecksTheGenerationThenThePermissionAndRunsTheBridge) {
  auto g = prepare();
  auto waiting = ok("bridge_status");
  EXPECT_EQ(invoke("bridge_start", {{"settings", Json::object()}, {"generation", g + 1}}).error, kSuperseded);

  // Refused before the starting status: the same generation stays usable.
  world.privacy().set_microphone_status(platform::audio::mic_status::kDenied);
  EXPECT_EQ(invoke("bridge_start", {{"settings", Json::object()}, {"generation", g}}).error,
            "Microphone permission is required before starting translation.");
  // The whole status is compared, revision included, so the refusal published nothing. The starter
  // wasn't called either.
  EXPECT_EQ(ok("bridge_status"), waiting);
  EXPECT_TRUE(starter->generations.empty());

  world.privacy().set_microphone_status(platform::audio::mic_status::kAuthorized);
  auto seen = events().size();
  auto started = start(g);
  EXPECT_EQ(started["phase"], "running");
  EXPECT_EQ(started["message"], "Orvenna running.");
  // The running bridge gets the generation after the one that was prepared, so commands still
  // carrying the old number can't act on it.
  EXPECT_EQ(started["generation"], g + 1);
  EXPECT_EQ(started["micRevision"], started["revision"]);
  // Collects the keys in the order they are sent. micRevision appears only in the reply to the
  // start, after the fields of the plain status.
  EXPECT_EQ(std::vector<std::string>(
                {"phase", "message", "lastError", "revision", "generation", "roomMicrophone", "micRevision"}),
            [&] {
              std::vector<std::string> keys;
              for (auto& [k, v] : started.items()) keys.push_back(k);
              return keys;
            }());
  EXPECT_EQ(starter->generations, std::vector<std::uint64_t>{g + 1});
  EXPECT_TRUE(st->has_bridge());

  // starting, then running, each as a mic-control-state / bridge-status-changed pair.
  auto all = events();
  ASSERT_EQ(all.size(), seen + 4);
  EXPECT_EQ(all[seen + 1]["payload"]["message"], "Opening audio devices\u2026");
  // The first event of the running pair. Waiting was revision 1 and starting 2, so running is 3,
  // and the generation has gone from 1 to 2.
  EXPECT_EQ(all[seen + 2]["payload"], Json::parse(R"({"mode":"mute","running":true,"revision":3,"generation":2})"));

  // Even the current generation can't start again: the bridge is running, not waiting.
  EXPECT_EQ(invoke("bridge_start", {{"settings", Json::object()}, {"generation", g + 1}}).error, kSuperseded);
  EXPECT_EQ(invoke("bridge_prepare").error, kBusy);
}

TEST_F(LifecycleTest, StartDecodingFailsWithoutAnOperationAndRegistersTheCredentials) {
  // The settings fail while they are decoded, before the command begins. That is why the command
  // log checked below is still empty.
  auto r = invoke("bridge_start", {{"settings", {{"incomingMode", "loud"}}}, {"generation", 1}});
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.error.starts_with("invalid args `settings` for command `bridge_start`: unknown variant `loud`"))
      << r.error;
  EXPECT_EQ(invoke("bridge_start", {{"settings", Json::object()}}).error,
            "command bridge_start missing required key generation");
  EXPECT_TRUE(log.messages("command").empty());

  // Refused, but the key it carried is already masked in what the failure logs.
  r = invoke("bridge_start", {{"settings", {{"openaiApiKey", "start-key-5d81f0"}}}, {"generation", 9}});
  // Generation 9 was not handed out, so the start is refused, but its settings had already been
  // decoded by then.
  EXPECT_EQ(r.error, kSuperseded);
  // An unrelated message containing the key comes out masked, which shows that the key was
  // registered despite the refusal.
  diagnostics::error("test", "echo start-key-5d81f0");
  EXPECT_EQ(log.messages("test"), std::vector<std::string>{"echo [redacted]"});
}

TEST_F(LifecycleTest, FailedStartSetsTheErrorOnlyAfterTheReleaseWait) {
  struct Case {
    bool wait_fails;
    std::string text;
  };
  // In the second case the cleanup fails as well. Its message goes in front and the original cause
  // stays behind it, so neither is lost.
  const Case cases[] = {
      {false, "audio device error: no mic"},
      {true, "Audio cleanup failed: engine stuck; audio device error: no mic"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    fail_wait = c.wait_fails;
    log.clear();
    auto g = prepare();
    starter->then(Outcome::Fail, "no mic");
    // The journal grows over both rounds, so only the entries after this point belong to the
    // failing start.
    auto before = journal->entries().size();
    auto r = invoke("bridge_start", {{"settings", Json::object()}, {"generation", g}});
    EXPECT_EQ(r.error, c.text);

    auto journal_tail = journal->entries();
    journal_tail.erase(journal_tail.begin(), journal_tail.begin() + static_cast<std::ptrdiff_t>(before));
    // The wait for the release ran while the phase was still starting, so the error status came
    // after it. Shown earlier, it would invite a new attempt while the microphone was still held.
    EXPECT_EQ(journal_tail, (std::vector<std::string>{"open mic", "stop mic", "wait for release in starting"}));
    auto status = ok("bridge_status");
    EXPECT_EQ(status["phase"], "error");
    EXPECT_EQ(status["message"], c.text);
    EXPECT_EQ(status["lastError"], c.text);
    EXPECT_FALSE(st->has_bridge());

    auto lines = log.messages("pipeline");
    ASSERT_FALSE(lines.empty());
    // The cause is logged before the cleanup, so it is on record even if the cleanup hangs or
    // fails.
    EXPECT_EQ(lines[0], "startup failed before cleanup: audio device error: no mic");
    EXPECT_EQ(lines.size(), c.wait_fails ? 2u : 1u);
    if (c.wait_fails) {
      EXPECT_EQ(lines[1], "startup audio cleanup task failed");
    }
    EXPECT_TRUE(log.contains("command=bridge_start failed"));

    // The page's cancel finds the error and leaves it; a new attempt may begin.
    EXPECT_EQ(ok("bridge_cancel_wait", {{"generation", g}})["phase"], "error");
    // The next number doesn't help either: after an error, a start needs a new prepare.
    EXPECT_EQ(invoke("bridge_start", {{"settings", Json::object()}, {"generation", g + 1}}).error, kSuperseded);
  }
  // Switches the simulated failure off, so the last start shows that two failed attempts leave
  // nothing in the way.
  fail_wait = false;
  EXPECT_EQ(start(prepare())["phase"], "running");
}

TEST_F(LifecycleTest, StopWithoutABridgeReportsIdleAndTheModeTheStateHeld) {
  // Puts the mode directly into the state, with no bridge involved. The lock guard is a temporary
  // and is released at the end of the statement.
  st->inner.lock()->mode = orch::MicMode::Original;
  auto seen = events().size();
  auto stopped = ok("bridge_stop");
  // Generation 0 because nothing was prepared. The stop still publishes a new revision, and it
  // reports the mode from before the stop, which it then resets: the second stop below finds mute.
  EXPECT_EQ(stopped, Json::parse(R"({"phase":"idle","message":"Orvenna stopped.","lastError":null,"revision":1,
                                     "generation":0,"roomMicrophone":false,"previousMicMode":"original"})"));
  auto all = events();
  ASSERT_EQ(all.size(), seen + 2);
  EXPECT_EQ(all[seen]["event"], "mic-control-state");
  EXPECT_EQ(all[seen + 1]["event"], "bridge-status-changed");
  EXPECT_EQ(ok("bridge_stop")["previousMicMode"], "mute");
  // Without a bridge there is nothing to release, so no wait for the engines is run.
  EXPECT_TRUE(journal->entries().empty());
}

TEST_F(LifecycleTest, StopReleasesTheBridgeThenWaitsForTheEngines) {
  for (bool wait_fails : {false, true}) {
    SCOPED_TRACE(wait_fails);
    fail_wait = false;
    log.clear();
    auto g = start(prepare())["generation"].get<std::uint64_t>();
    ok("bridge_set_mic_mode", {{"mode", "translate"}, {"generation", g}});
    auto before = journal->entries().size();
    // Turned on only after the start, so the failure hits the stop alone.
    fail_wait = wait_fails;

    auto r = invoke("bridge_stop");
    auto journal_tail = journal->entries();
    journal_tail.erase(journal_tail.begin(), journal_tail.begin() + static_cast<std::ptrdiff_t>(before));
    // The devices are released before the wait. In the other order the wait would be for engines
    // that the bridge still keeps in use.
    EXPECT_EQ(journal_tail,
              (std::vector<std::string>{"stop mic", "close virtual-mic", "wait for release in stopping"}));
    // The bridge is gone and nothing stays open even when the wait failed. The failure changes the
    // reported status, not what was released.
    EXPECT_FALSE(st->has_bridge());
    EXPECT_EQ(journal->live(), 0);
    auto status = ok("bridge_status");
    if (wait_fails) {
      EXPECT_EQ(r.error, "Audio cleanup failed: engine stuck");
      EXPECT_EQ(status["phase"], "error");
      EXPECT_EQ(status["lastError"], "Audio cleanup failed: engine stuck");
      EXPECT_TRUE(log.messages("pipeline").empty() || !log.contains("bridge stopped;"));
    } else {
      ASSERT_TRUE(r.ok) << r.error;
      EXPECT_EQ(r.value["phase"], "idle");
      // The stop returns the mode that was set before it, so the page can restore it later.
      EXPECT_EQ(r.value["previousMicMode"], "translate");
      EXPECT_EQ(status["message"], "Orvenna stopped.");
      auto lines = log.messages("pipeline");
      ASSERT_EQ(lines.size(), 2u);  // the mode change, then the stop
      EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(bridge stopped; audio cleanup completed in \d+ ms)")))
          << lines[1];
    }
  }
}

TEST_F(LifecycleTest, StopQueuedBehindABlockedStartStopsTheBridgeItStarted) {
  auto g = prepare();
  starter->then(Outcome::Block);
  platform::webview::headless::Reply started, stopped;
  std::thread starting([&] {
    started = backend->invoke("main", "bridge_start", {{"settings", Json::object()}, {"generation", g}});
  });
  // Only once the starter blocks is it certain that the start holds the lock. The stop is launched
  // after that, and the waiting count confirms that it is queued before the start is released.
  ASSERT_TRUE(eventually([&] { return starter->blocked.load(); }));
  std::thread stopping([&] { stopped = backend->invoke("main", "bridge_stop"); });
  ASSERT_TRUE(eventually([&] { return st->lifecycle.waiting() == 1; }));

  // The synchronous reads answer while the start holds the lifecycle lock.
  EXPECT_EQ(ok("bridge_status")["phase"], "starting");
  EXPECT_EQ(ok("bridge_mic_control_state")["running"], false);
  starter->release.notify_one();
  starting.join();
  stopping.join();

  ASSERT_TRUE(started.ok) << started.error;
  // The start still reports its own success, although the stop behind it ends the bridge at once.
  EXPECT_EQ(started.value["phase"], "running");
  ASSERT_TRUE(stopped.ok) << stopped.error;
  EXPECT_EQ(stopped.value["phase"], "idle");
  // The stop publishes two changes, stopping and then idle, and no other command comes between it
  // and the start.
  EXPECT_EQ(stopped.value["revision"], started.value["revision"].get<std::uint64_t>() + 2);
  EXPECT_EQ(journal->live(), 0);
  EXPECT_FALSE(st->has_bridge());
}

TEST_F(LifecycleTest, EventsOfConcurrentCommandsReachBothWindowsInRevisionOrder) {
  constexpr int kRounds = 20;
  // Both threads compete for prepare and the loser gets an error, so the block runs only for the
  // winner. Replies to the other calls are ignored, because the other thread may change the state
  // between any two of them.
  auto run = [&](int who) {
    for (int i = 0; i < kRounds; ++i) {
      auto r = backend->invoke("main", "bridge_prepare");
      if (r.ok) {
        auto g = r.value["generation"].get<std::uint64_t>();
        if (who == 0) {
          backend->invoke("main", "bridge_start", {{"settings", Json::object()}, {"generation", g}});
          backend->invoke("overlay", "bridge_set_mic_mode", {{"generation", g + 1}});
        }
        // After a start with g this cancel no longer matches and changes nothing. In the thread
        // that doesn't start, it ends the waiting unless a stop got there first.
        backend->invoke("overlay", "bridge_cancel_wait", {{"generation", g}});
      }
      backend->invoke("overlay", "bridge_stop");
    }
  };
  std::thread a(run, 0), b(run, 1);
  a.join();
  b.join();

  auto main_events = backend->events("main");
  // Both windows must get the same events in the same order, whichever window sent the command.
  EXPECT_EQ(main_events, backend->events("overlay"));
  std::uint64_t last = 0;
  for (const auto& e : main_events) {
    auto revision = e["payload"]["revision"].get<std::uint64_t>();
    // A status change sends its two events with one revision; anything else is a new one.
    if (e["event"] == "bridge-status-changed") {
      EXPECT_EQ(revision, last);
    } else {
      // An event other than a status change opens a new revision, and the status event that
      // follows repeats it. A pair torn apart by the other thread would break one of the two
      // checks.
      EXPECT_GT(revision, last);
    }
    last = revision;
  }
  // The last event carries the revision of the final status, so no change went unannounced.
  EXPECT_EQ(last, st->status().revision);
  // Guards against a run in which almost nothing happened. Two threads with 20 stops each and a
  // pair of events per stop give 80, which is 4 times kRounds, and a successful prepare adds more.
  EXPECT_GT(main_events.size(), 4u * kRounds);
}

}  // namespace

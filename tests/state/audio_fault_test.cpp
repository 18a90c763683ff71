/*
 * Checks how an audio fault stops a running bridge and what the user and the log are told about
 * it. A fault carries the generation it belongs to, takes its turn on the lifecycle lock and acts
 * only if that generation still has a bridge. It then publishes Stopping, releases the streams,
 * waits for the engine's release and ends in the Error phase. The tests follow this through the
 * journal, the window events and the captured log. A final table checks how raw reasons turn into
 * user messages.
 */
#include "state/audio_fault.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "diagnostics/capture_log.hpp"
#include "diagnostics/redact.hpp"
#include "state/app_state.hpp"
#include "support/eventually.hpp"
#include "support/fake_audio_parts.hpp"
#include "support/app_fixture.hpp"

namespace {

using namespace std::chrono_literals;
namespace orch = pipeline::orchestrator;
using orch::MicMode;
using platform::webview::Json;
using state::AppState;
using state::Phase;

using test_support::eventually;

struct AudioFaultTest : test_support::AppFixture {
  platform::webview::AppHandle app = build();
  // The journal and the flag are declared before the state because its release callback uses both
  // through this; members are built in declaration order and destroyed in reverse.
  std::shared_ptr<fakes::AudioJournal> journal = std::make_shared<fakes::AudioJournal>();
  std::atomic<bool> fail_wait{false};
  // The callback stands for the engine's release wait. Its journal entry shows where the wait
  // falls among the stream closings, and fail_wait makes it throw.
  std::shared_ptr<AppState> st = std::make_shared<AppState>([this] {
    journal->record("wait for release");
    if (fail_wait) throw std::runtime_error("engine stuck");
  });
  diagnostics::testing::CaptureLog log;

  // The fault functions receive only the application handle, so the state has to be managed there
  // for them to find it.
  AudioFaultTest() { app.manage(st); }

  // Starts a bridge the way the start command does; returns its generation.
  std::uint64_t start_bridge() {
    st->set_status(app, {"Waiting for meeting audio.", std::nullopt, Phase::Waiting});
    st->set_status(app, {"Opening audio devices…", std::nullopt, Phase::Starting});
    auto [tx, rx] = rt::unbounded_channel<orch::Injected>();
    auto h = std::make_unique<orch::BridgeHandle>(orch::BridgeCells::make(), std::move(tx));
    h->mic_capture = std::make_unique<fakes::FakeCaptureStream>(journal, "mic");
    h->virtual_mic_output = std::make_unique<fakes::FakePlaybackStream>(journal, "virtual-mic");
    {
      auto g = st->inner.lock();
      AppState::store_bridge(g, std::move(h));
    }
    st->set_status(app, {"Orvenna running.", std::nullopt, Phase::Running});
    // Gives the fault an active mode to reset, so that a Mute seen afterwards is the work of the
    // stop. Running alone would leave the mode at Mute.
    st->inner.lock()->mode = MicMode::Translate;
    return st->status().generation;
  }

  // Runs the stop to its end on the calling thread, so a test can check the outcome straight away.
  // stop_on_audio_fault, used further down, returns before the work is done.
  void fault(std::uint64_t generation, std::string reason) {
    rt::block_on(state::run_audio_fault_stop(app, generation, std::move(reason)));
  }
  std::size_t events() { return backend->events("main").size(); }
};

TEST_F(AudioFaultTest, FaultOfAnOlderGenerationOrWithoutBridgeChangesNothing) {
  auto generation = start_bridge();
  auto before = st->status();
  auto seen = events();

  // The start went through Waiting and Starting and returned 2, so this fault carries generation 1
  // and must leave both streams of the running bridge alone.
  fault(generation - 1, "No microphone capture callbacks in the last 3s.");
  EXPECT_TRUE(st->has_bridge());
  EXPECT_EQ(journal->live(), 2);

  // The user stopped it meanwhile.
  std::unique_ptr<orch::BridgeHandle> stopped;
  {
    auto g = st->inner.lock();
    stopped = AppState::take_bridge(g);
  }
  // Taking and releasing the bridge directly sends no events and keeps the generation. The second
  // fault therefore has the right number but finds no bridge.
  stopped.reset();
  before = st->status();
  fault(generation, "No microphone capture callbacks in the last 3s.");

  EXPECT_EQ(st->status(), before);
  EXPECT_EQ(events(), seen);
  EXPECT_TRUE(log.messages("audio").empty());
  // An ignored fault must still give back the lifecycle lock, or the next command would wait
  // forever.
  EXPECT_FALSE(st->lifecycle.is_locked());
}

TEST_F(AudioFaultTest, StopsTheBridgeWaitsForTheReleaseAndLeavesTheErrorStatus) {
  diagnostics::register_secret("fault-secret-71c3a9");
  auto generation = start_bridge();
  auto room = st->status().room_microphone;
  auto seen = events();
  const std::string reason = "No microphone capture callbacks in the last 3s. device=fault-secret-71c3a9";

  // A command holds the lifecycle lock: both faults queue behind it, the watchdog's first and then
  // a monitor's, which finds the slot empty once its turn comes.
  auto command = st->lifecycle.try_lock();
  ASSERT_TRUE(command);
  state::stop_on_audio_fault(app, generation, reason);
  // Waiting for the first fault to queue before sending the second fixes their order; otherwise
  // either could get the lock first.
  ASSERT_TRUE(eventually([&] { return st->lifecycle.waiting() == 1; }));
  state::stop_on_audio_fault(app, generation, "Selected audio device identity or playback route changed.");
  ASSERT_TRUE(eventually([&] { return st->lifecycle.waiting() == 2; }));
  // Nothing may change while the command holds the lock: the bridge stays stored and the phase
  // stays Running.
  EXPECT_TRUE(st->has_bridge());
  EXPECT_EQ(st->status().phase, Phase::Running);
  command->unlock();
  // Both conditions are needed: an empty queue alone would also be true while the last fault is
  // still working under the lock.
  ASSERT_TRUE(eventually([&] { return !st->lifecycle.is_locked() && st->lifecycle.waiting() == 0; }));

  // The microphone stops before the output it feeds is closed, and the release wait follows once
  // both are gone. Its single entry also shows that the second fault stopped nothing.
  EXPECT_EQ(journal->entries(), (std::vector<std::string>{"open mic", "open virtual-mic", "stop mic",
                                                          "close virtual-mic", "wait for release"}));
  auto status = st->status();
  EXPECT_FALSE(st->has_bridge());
  EXPECT_EQ(status.phase, Phase::Error);
  EXPECT_EQ(status.message, reason);
  EXPECT_EQ(status.last_error, diagnostics::redact(reason));
  EXPECT_EQ(status.last_error->find("fault-secret"), std::string::npos);
  EXPECT_EQ(status.room_microphone, room);
  // The stop raises the revision but keeps the generation, which only a new start moves on.
  EXPECT_EQ(st->mic_control(), (state::MicControlState{MicMode::Mute, false, status.revision, generation}));

  // Exactly one stop: stopping, then error, each as a mic-control-state/bridge-status-changed pair.
  auto all = backend->events("main");
  // Two status changes of two events each. From seen on, the order is microphone, stopping,
  // microphone, error, so the statuses sit at offsets 1 and 3.
  ASSERT_EQ(all.size(), seen + 4);
  EXPECT_EQ(all[seen + 1]["payload"]["phase"], "stopping");
  EXPECT_EQ(all[seen + 1]["payload"]["message"], "Stopping");
  EXPECT_EQ(all[seen + 1]["payload"]["lastError"], nullptr);
  EXPECT_EQ(all[seen + 2]["payload"]["running"], false);
  EXPECT_EQ(all[seen + 3]["payload"]["phase"], "error");

  auto lines = log.messages("audio");
  // One line when the stop begins and one when it is complete; the second fault adds none.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            fmt::format("audio fault; stopping bridge generation={}: {}", generation, diagnostics::redact(reason)));
  EXPECT_TRUE(lines[1].starts_with(fmt::format("audio fault shutdown complete generation={} cleanup_ms=", generation)))
      << lines[1];
  EXPECT_GE(log.flushes(), 1u);
  EXPECT_FALSE(st->lifecycle.is_locked());
}

// An exception from the release wait must not end the stop halfway. It replaces the completion
// line with a failure line, and the bridge still reaches Error with its streams released.
TEST_F(AudioFaultTest, FailedReleaseWaitIsLoggedAndTheErrorStatusIsSetAnyway) {
  fail_wait = true;
  auto generation = start_bridge();
  fault(generation, "Selected audio device identity or playback route changed. input=USB");

  auto lines = log.messages("audio");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], fmt::format("audio fault cleanup task failed generation={}: engine stuck", generation));
  auto status = st->status();
  EXPECT_EQ(status.phase, Phase::Error);
  EXPECT_EQ(status.message,
            "Audio route changed or became unavailable. Bridge stopped. Check audio devices and start again.");
  EXPECT_EQ(journal->live(), 0);
}

// Some reasons pass through whole, some are cut down to a known sentence, some become the route
// text, and the rest get the general message.
TEST(AudioFaultMessage, ReasonsMapToTheUserMessage) {
  const std::string route =
      "Audio route changed or became unavailable. Bridge stopped. Check audio devices and start again.";
  struct Case {
    std::string reason;
    std::string message;
  };
  // Matching is exact about case and wording: "Room captions stopped: quota" passes but "Room
  // captionsX" does not, nor does the callback text with a small n. The access-denied and route
  // sentences are also found inside a longer text; "refresh: " and " status=-1" are dropped from
  // around the former. An empty reason gets the general message.
  const Case cases[] = {
      {"audio device error: Microphone permission is required before starting translation.",
       "audio device error: Microphone permission is required before starting translation."},
      {"idle_timeout: Translation stopped after 10 minutes of silence.",
       "idle_timeout: Translation stopped after 10 minutes of silence."},
      // Only the exact idle text passes; inside a longer text the later rules decide.
      {"doubao: idle_timeout: Translation stopped after 10 minutes of silence.", "Audio capture interrupted."},
      {std::string(state::kSessionRejected), std::string(state::kSessionRejected)},
      {"No microphone capture callbacks in the last 3s. last=12ms",
       "No microphone capture callbacks in the last 3s. last=12ms"},
      {"Room captions stopped: quota", "Room captions stopped: quota"},
      {"Room captionsX", "Audio capture interrupted."},
      {"refresh: Meeting audio capture access denied. status=-1", "Meeting audio capture access denied."},
      {"Selected audio device identity or playback route changed.", route},
      {"x The selected audio device is unavailable. y", route},
      {"no microphone capture callbacks", "Audio capture interrupted."},
      {"", "Audio capture interrupted."},
  };
  for (const auto& c : cases) EXPECT_EQ(state::fault_user_message(c.reason), c.message) << c.reason;
}

}  // namespace

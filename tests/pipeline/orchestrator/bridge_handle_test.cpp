/*
 * Tests the handle that owns a running audio bridge, above all what its destruction does: clear
 * the running flag, cancel the tasks, stop the captures, then close the outputs. Fake devices
 * write each open, stop and close to a shared journal, which shows the order, while copied task
 * handles let the tests watch cancellation after the handle is gone. The rest covers microphone
 * modes, time conversion and a consumer without data.
 */
#include "pipeline/orchestrator/bridge_handle.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/eventually.hpp"
#include "support/fake_audio_parts.hpp"

namespace {

using namespace std::chrono_literals;
namespace orch = pipeline::orchestrator;
using orch::MicMode;

using test_support::eventually;

// A task that only ends when it is cancelled.
rt::AbortHandle endless_task() {
  // The coroutine lambda captures nothing, so its frame does not depend on the closure, which is
  // gone once this returns.
  return rt::spawn([]() -> rt::Task<void> { co_await rt::sleep(1h); }()).abort_handle();
}

bool all_finished(const std::vector<rt::AbortHandle>& tasks) {
  for (const auto& t : tasks) {
    if (!t.is_finished()) return false;
  }
  return true;
}

// The handle is declared last and so destroyed first, while the receiver and the task copies still
// exist.
struct Bridge {
  std::shared_ptr<fakes::AudioJournal> journal = std::make_shared<fakes::AudioJournal>();
  std::vector<rt::AbortHandle> spawned;  // copies of every task the handle holds
  rt::Receiver<orch::Injected> injected_rx;
  std::unique_ptr<orch::BridgeHandle> handle;
};

// A full bridge: microphone, meeting tap, both outputs, both feeders and the auxiliary tasks. The
// microphone's stop (where the real capture waits for its callbacks) records what it saw.
std::unique_ptr<Bridge> full_bridge(std::function<void()> on_mic_stop) {
  auto b = std::make_unique<Bridge>();
  auto [tx, rx] = rt::unbounded_channel<orch::Injected>();
  b->injected_rx = std::move(rx);
  b->handle = std::make_unique<orch::BridgeHandle>(orch::BridgeCells::make(), std::move(tx));
  auto& h = *b->handle;
  h.mic_capture = std::make_unique<fakes::FakeCaptureStream>(b->journal, "mic", 16000, std::move(on_mic_stop));
  h.meeting_capture = std::make_shared<fakes::FakeProcessGuard>(b->journal, "meeting");
  h.translation_output = std::make_unique<fakes::FakePlaybackStream>(b->journal, "translation");
  h.virtual_mic_output = std::make_unique<fakes::FakePlaybackStream>(b->journal, "virtual-mic");
  for (int i = 0; i < 6; ++i) b->spawned.push_back(endless_task());
  h.outgoing_feeder = b->spawned[0];
  h.incoming_feeder = b->spawned[1];
  // Six tasks: the first two are the feeders, and the other four go into the auxiliary list.
  h.tasks.assign(b->spawned.begin() + 2, b->spawned.end());
  return b;
}

TEST(BridgeRelease, ClearsRunningCancelsTasksThenStopsCaptureBeforeOutputs) {
  // The starting values are the failing ones, so the test also fails if the callback does not run.
  struct Seen {
    bool running = true;
    bool tasks_ended = false;
  } seen;
  // Filled in after the bridge exists; the callback reads both by reference, and it does not run
  // until the reset below.
  orch::SharedFlag running_clone;
  std::vector<rt::AbortHandle>* tasks = nullptr;
  auto b = full_bridge([&] {
    // The capture stop comes after every task was asked to cancel, so they can all end meanwhile.
    seen.running = running_clone->load();
    // Waits while the release is held up in the microphone's stop. If the tasks were cancelled
    // after that stop, they could not end here and this would give false.
    seen.tasks_ended = eventually([&] { return all_finished(*tasks); });
  });
  tasks = &b->spawned;
  running_clone = b->handle->running;
  // Weak references show that the release frees the shared objects instead of leaving them with
  // another owner.
  std::weak_ptr<orch::ProcessGuard> monitor_ref = b->handle->meeting_capture;
  std::weak_ptr<std::atomic<MicMode>> mode_cell = b->handle->mic_mode;
  ASSERT_TRUE(b->handle->is_running());
  ASSERT_EQ(b->journal->live(), 4);

  b->handle.reset();

  EXPECT_FALSE(seen.running);
  EXPECT_TRUE(seen.tasks_ended);
  EXPECT_EQ(b->journal->entries(),
            (std::vector<std::string>{"open mic", "open meeting", "open translation", "open virtual-mic", "stop mic",
                                      "stop meeting", "close translation", "close virtual-mic"}));
  EXPECT_EQ(b->journal->live(), 0);
  EXPECT_TRUE(monitor_ref.expired()) << "a monitor's weak reference must not keep the tap alive";
  EXPECT_TRUE(mode_cell.expired());
  EXPECT_FALSE(running_clone->load()) << "tasks holding a clone see the bridge stopped";
}

TEST(BridgeRelease, QueuedInjectedSpeechIsDroppedAndTheQueueCloses) {
  auto b = full_bridge({});
  ASSERT_EQ(b->handle->injected_tx.try_send(orch::InjectedText{"hello"}), rt::SendResult::Ok);
  EXPECT_FALSE(b->injected_rx.is_closed());
  b->handle.reset();
  // The feeder that would have spoken it is cancelled; whatever is left only drains to the end.
  while (b->injected_rx.try_recv()) {
  }
  // Checked after draining, so a message still buffered at the release does not matter.
  EXPECT_TRUE(b->injected_rx.is_closed());
}

TEST(BridgeRelease, RoomMicrophoneBridgeStopsItsMicrophoneAndBothTasks) {
  auto journal = std::make_shared<fakes::AudioJournal>();
  auto [tx, rx] = rt::unbounded_channel<orch::Injected>();
  rx.close();  // the room variant drops the receiver at once
  auto h = std::make_unique<orch::BridgeHandle>(orch::BridgeCells::make(), std::move(tx));
  h->mic_capture = std::make_unique<fakes::FakeCaptureStream>(journal, "room-mic");
  std::vector<rt::AbortHandle> feeders{endless_task(), endless_task()};
  h->outgoing_feeder = feeders[0];
  h->incoming_feeder = feeders[1];
  EXPECT_TRUE(h->is_room_microphone());
  EXPECT_EQ(h->injected_tx.try_send(orch::InjectedText{"x"}), rt::SendResult::Closed);

  h.reset();
  EXPECT_EQ(journal->entries(), (std::vector<std::string>{"open room-mic", "stop room-mic"}));
  // Cancelling is a request, so the tasks may end slightly after the reset returns.
  EXPECT_TRUE(eventually([&] { return all_finished(feeders); }));
}

TEST(BridgeModes, EveryChangeAdvancesTheGenerationAndSetsTheActiveFlag) {
  auto [tx, rx] = rt::unbounded_channel<orch::Injected>();
  orch::BridgeHandle h(orch::BridgeCells::make(), std::move(tx));
  EXPECT_EQ(h.current_mic_mode(), MicMode::Mute);
  EXPECT_FALSE(h.mic_active->load());
  EXPECT_EQ(h.mode_generation->load(), 0u);

  struct Step {
    MicMode mode;
    bool active;
  };
  // Mute comes twice: setting the mode already in force must still advance the generation, ending
  // at 4.
  const Step steps[] = {
      {MicMode::Translate, true}, {MicMode::Original, true}, {MicMode::Mute, false}, {MicMode::Mute, false}};
  std::uint64_t generation = 0;
  for (const auto& s : steps) {
    h.set_mic_mode(s.mode);
    ++generation;
    EXPECT_EQ(h.current_mic_mode(), s.mode);
    EXPECT_EQ(h.mic_active->load(), s.active);
    EXPECT_EQ(h.mode_generation->load(), generation);
  }
}

TEST(BridgeHelpers, UnixMillisecondsTruncateAndClampBeforeTheEpoch) {
  using std::chrono::system_clock;
  struct Case {
    system_clock::duration since_epoch;
    std::uint64_t ms;
  };
  // Partial milliseconds are cut, so 1999999 us gives 1999. The explicit casts keep the table
  // compiling whatever tick the system clock uses.
  const Case cases[] = {
      {-std::chrono::duration_cast<system_clock::duration>(1s), 0},
      {system_clock::duration::zero(), 0},
      {std::chrono::duration_cast<system_clock::duration>(1999999us), 1999},
      {std::chrono::duration_cast<system_clock::duration>(1'700'000'000'123ms), 1'700'000'000'123},
  };
  for (const auto& c : cases) EXPECT_EQ(orch::unix_ms(system_clock::time_point(c.since_epoch)), c.ms);

  auto before = orch::unix_ms(system_clock::now());
  auto now = orch::unix_now_ms();
  EXPECT_GE(now, before);
  // Wide enough for a slow machine, yet it would catch a result in a finer unit such as
  // microseconds.
  EXPECT_LT(now - before, 60'000u);
}

TEST(BridgeHelpers, DummyConsumerNeverYields) {
  auto cons = orch::dummy_cons();
  // The consumer is a valid object, not an empty one, so callers can pop from it and get nothing.
  ASSERT_TRUE(cons);
  float out[4] = {};
  EXPECT_EQ(cons.available(), 0u);
  EXPECT_EQ(cons.pop(std::span<float>(out)), 0u);
}

}  // namespace

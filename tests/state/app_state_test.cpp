/*
 * Drives AppState through phase changes and bridge swaps and checks the status, the microphone
 * control state and the events that result. Each set_status call raises the revision, returns the
 * new microphone state and sends every window a pair of events, microphone first and status
 * second. Storing or taking a bridge needs the guard of the inner lock, and the handle that comes
 * out is released by the caller after the lock is gone. Fake streams write to a shared journal,
 * which shows when a bridge's audio is really released.
 */
#include "state/app_state.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "support/fake_audio_parts.hpp"
#include "support/app_fixture.hpp"

namespace {

namespace orch = pipeline::orchestrator;
using orch::MicMode;
using platform::webview::Json;
using state::AppState;
using state::Phase;

// The only difference between the two kinds is the virtual microphone output: a room bridge lacks
// it. The journal therefore counts one live stream for a room bridge and two for the other kind.
std::unique_ptr<orch::BridgeHandle> make_bridge(bool room, const std::shared_ptr<fakes::AudioJournal>& journal) {
  auto [tx, rx] = rt::unbounded_channel<orch::Injected>();
  auto h = std::make_unique<orch::BridgeHandle>(orch::BridgeCells::make(), std::move(tx));
  h->mic_capture = std::make_unique<fakes::FakeCaptureStream>(journal, "mic");
  if (!room) h->virtual_mic_output = std::make_unique<fakes::FakePlaybackStream>(journal, "virtual-mic");
  return h;
}

// The state is not managed by the application here; the handle is passed to set_status so that
// events reach the windows.
struct AppStateTest : test_support::AppFixture {
  platform::webview::AppHandle app = build();
  AppState st;
};

// The last two numbers are revision and generation. Every call raises the revision, but only
// Waiting and Starting raise the generation, so a start through both phases reaches generation 2
// and Running keeps it.
TEST_F(AppStateTest, StatusChangesDriveCountersModeAndRunning) {
  auto mic = st.set_status(app, {"Waiting for meeting audio.", std::nullopt, Phase::Waiting});
  EXPECT_EQ(mic, (state::MicControlState{MicMode::Mute, false, 1, 1}));
  mic = st.set_status(app, {"Opening audio devices…", std::nullopt, Phase::Starting});
  EXPECT_EQ(mic, (state::MicControlState{MicMode::Mute, false, 2, 2}));
  mic = st.set_status(app, {"Orvenna running.", std::nullopt, Phase::Running});
  EXPECT_EQ(mic, (state::MicControlState{MicMode::Mute, true, 3, 2}));

  // A mode published by the microphone command stays through another running status...
  st.inner.lock()->mode = MicMode::Translate;
  mic = st.set_status(app, {"Orvenna running.", std::nullopt, Phase::Running});
  EXPECT_EQ(mic, (state::MicControlState{MicMode::Translate, true, 4, 2}));
  // ...and every other phase mutes and stops it without a new generation.
  for (Phase p : {Phase::Stopping, Phase::Error, Phase::Idle}) {
    st.inner.lock()->mode = MicMode::Original;
    mic = st.set_status(app, {"x", "boom", p});
    EXPECT_EQ(mic.mode, MicMode::Mute);
    EXPECT_FALSE(mic.running);
    EXPECT_EQ(mic.generation, 2u);
  }
  auto status = st.status();
  // Three calls for the start, one repeated Running and three in the loop make 7.
  EXPECT_EQ(status.revision, 7u);
  EXPECT_EQ(status.phase, Phase::Idle);
  EXPECT_EQ(status.last_error, std::optional<std::string>("boom"));
}

// The byte 0xFF is never valid in UTF-8. It must arrive as the replacement character, without
// losing that event or the ones after it. Two changes give four events, with the statuses at
// indexes 1 and 3.
TEST_F(AppStateTest, AStatusWithABadByteStillReachesEveryWindow) {
  st.set_status(app, {"Opening \xff device", std::nullopt, Phase::Starting});
  st.set_status(app, {"Orvenna running.", std::nullopt, Phase::Running});
  for (const char* label : {"main", "overlay"}) {
    ASSERT_TRUE(backend->wait_events(label, 4, std::chrono::seconds(5))) << label;
    const auto events = backend->events(label);
    ASSERT_EQ(events.size(), 4u) << label;
    EXPECT_EQ(events[1]["payload"]["message"], "Opening \uFFFD device") << label;
    EXPECT_EQ(events[3]["payload"]["phase"], "running") << label;
  }
}

TEST_F(AppStateTest, RoomMicrophoneNeverHasLiveMicControlAndOutlivesItsBridge) {
  auto journal = std::make_shared<fakes::AudioJournal>();
  st.set_status(app, {"", std::nullopt, Phase::Starting});
  std::unique_ptr<orch::BridgeHandle> old;
  {
    // The inner block ends the guard's life before has_bridge() and set_status() are called on the
    // same state.
    auto g = st.inner.lock();
    old = AppState::store_bridge(g, make_bridge(true, journal));
  }
  EXPECT_EQ(old, nullptr);
  EXPECT_TRUE(st.has_bridge());
  // Even in the Running phase a room bridge reports running as false, as it has no virtual
  // microphone to control.
  EXPECT_FALSE(st.set_status(app, {"Orvenna running.", std::nullopt, Phase::Running}).running);

  std::unique_ptr<orch::BridgeHandle> taken;
  {
    auto g = st.inner.lock();
    taken = AppState::take_bridge(g);
  }
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(journal->live(), 1) << "taking the bridge out does not release it";
  taken.reset();
  EXPECT_EQ(journal->live(), 0);
  EXPECT_FALSE(st.has_bridge());

  // The room flag describes the last bridge stored, so neither releasing that bridge nor a new
  // start phase resets it.
  for (Phase p : {Phase::Idle, Phase::Waiting, Phase::Starting}) {
    st.set_status(app, {"", std::nullopt, p});
    EXPECT_TRUE(st.status().room_microphone) << to_text(p);
  }
  // The next stored bridge decides again; the one it replaces comes back to be dropped outside.
  {
    auto g = st.inner.lock();
    // The slot is empty at this point, so this call replaces nothing and its result can be
    // ignored; the next one hands this bridge back.
    AppState::store_bridge(g, make_bridge(true, journal));
    old = AppState::store_bridge(g, make_bridge(false, journal));
  }
  EXPECT_NE(old, nullptr);
  // Both bridges are still alive: one stream from the room bridge held in old and two from the
  // stored one.
  EXPECT_EQ(journal->live(), 3);
  old.reset();
  EXPECT_FALSE(st.status().room_microphone);
  EXPECT_TRUE(st.set_status(app, {"", std::nullopt, Phase::Running}).running);
}

// The dumps are compared as text, so key order counts. An empty error stays an empty string and is
// distinct from null. MicChange nests its state under a key, while BridgeStopped puts the status
// fields at the top level and adds previousMicMode.
TEST(AppStateJson, RecordsKeepTheirKeyOrderAndNullForNoError) {
  state::ConnectionStatus status{Phase::Running, "Orvenna running.", std::nullopt, 3, 2, false};
  EXPECT_EQ(
      Json(status).dump(),
      R"({"phase":"running","message":"Orvenna running.","lastError":null,"revision":3,"generation":2,"roomMicrophone":false})");
  status.last_error = "";
  EXPECT_EQ(Json(status)["lastError"], "");

  state::MicControlState mic{MicMode::Translate, true, 9, 4};
  EXPECT_EQ(Json(mic).dump(), R"({"mode":"translate","running":true,"revision":9,"generation":4})");
  EXPECT_EQ(Json(state::MicChange{mic, MicMode::Original}).dump(),
            R"({"state":{"mode":"translate","running":true,"revision":9,"generation":4},"previousMode":"original"})");
  EXPECT_EQ(
      Json(state::BridgeStopped{{Phase::Idle, "Orvenna stopped.", "e", 5, 2, true}, MicMode::Translate}).dump(),
      R"({"phase":"idle","message":"Orvenna stopped.","lastError":"e","revision":5,"generation":2,"roomMicrophone":true,"previousMicMode":"translate"})");
}

// Eight threads make 40 changes each, so 320 changes give every window 640 events. Pairs from
// different threads must not interleave or overtake each other, which holds only if numbering a
// change and queuing its two events happen as one ordered step.
TEST_F(AppStateTest, EveryWindowReceivesBothEventsOfEachChangeInRevisionOrder) {
  constexpr int kThreads = 8;
  constexpr int kChanges = 40;
  const Phase phases[] = {Phase::Waiting, Phase::Starting, Phase::Running, Phase::Stopping, Phase::Idle, Phase::Error};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kChanges; ++i) st.set_status(app, {"m", std::nullopt, phases[(t + i) % 6]});
    });
  }
  for (auto& th : threads) th.join();

  const std::size_t total = 2 * kThreads * kChanges;
  for (const char* label : {"main", "overlay"}) {
    ASSERT_TRUE(backend->wait_events(label, total, std::chrono::seconds(5))) << label;
    auto events = backend->events(label);
    ASSERT_EQ(events.size(), total) << label;
    for (std::size_t i = 0; i < total; i += 2) {
      const auto& mic = events[i];
      const auto& status = events[i + 1];
      ASSERT_EQ(mic["event"], "mic-control-state") << label << " #" << i;
      ASSERT_EQ(status["event"], "bridge-status-changed") << label << " #" << i;
      // Events 0 and 1 carry revision 1, events 2 and 3 revision 2, and so on up to 638 and 639
      // with revision 320.
      std::uint64_t revision = i / 2 + 1;
      ASSERT_EQ(mic["payload"]["revision"], revision) << label;
      ASSERT_EQ(status["payload"]["revision"], revision) << label;
      ASSERT_EQ(mic["payload"]["generation"], status["payload"]["generation"]) << label;
    }
  }
}

}  // namespace

// The two route monitors on scripted time: the route-health monitor's refresh period, mute choice,
// reports and escalation, and the identity monitor's checks of the route chosen at start.

#include "pipeline/orchestrator/route_monitors.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "diagnostics/capture_log.hpp"
#include "error/ov_error.hpp"
#include "pipeline/orchestrator/engine_checks.hpp"
#include "state/app_state.hpp"
#include "support/app_fixture.hpp"
#include "support/eventually.hpp"
#include "support/fake_audio_backend.hpp"
#include "support/pipeline/bridge_state.hpp"

namespace {

using namespace std::chrono_literals;
namespace orc = pipeline::orchestrator;
using platform::webview::Json;
using settings::IncomingMode;
using state::Phase;
using test_support::eventually;

constexpr const char* kApp = "com.example.meeting";
// What the user reads when the route changed; the precise reason goes into last_error, and
// expect_escalated checks the two separately.
constexpr const char* kRouteMessage =
    "Audio route changed or became unavailable. Bridge stopped. Check audio devices and start again.";

// Holds the stored bridge, its cells and the scripted clock shared by both monitors. A monitor
// stops the bridge through the app state and the cells, so the tests look at both, and at the
// events sent to the main window.
struct RouteMonitorTest : test_support::AppFixture {
  platform::webview::AppHandle app = build();
  std::shared_ptr<state::AppState> st = std::make_shared<state::AppState>([] {});
  std::shared_ptr<fakes::AudioJournal> journal = std::make_shared<fakes::AudioJournal>();
  std::shared_ptr<test_support::ManualTime> time = std::make_shared<test_support::ManualTime>();
  orc::BridgeCells cells = orc::BridgeCells::make();
  std::uint64_t generation = 0;
  diagnostics::testing::CaptureLog log;

  RouteMonitorTest() {
    app.manage(st);
    generation = test_support::store_running_bridge(*st, app, cells);
    // A round starting point lets a test work out the time spent from the number of sleeps.
    time->set(100s);
  }

  // Both the clock and the sleep are scripted, so a monitor runs through seconds of its schedule
  // without real waiting. The on_sleep hook gets the running number of the sleep, counted from 1,
  // and is where the tests change the world between two turns.
  orc::MonitorTiming timing() {
    orc::MonitorTiming t;
    t.now = time->clock();
    t.sleep = time->sleep();
    return t;
  }
  // The arguments must not keep the tap alive: the tests end the monitor by resetting their own
  // guard, and an owning reference here would leave it running without end. The cells are shared
  // with the fixture, so later changes to them reach the monitor.
  orc::RouteHealthArgs health(std::shared_ptr<fakes::FakeProcessGuard>& guard, bool duck, IncomingMode mode) {
    orc::RouteHealthArgs a(app);
    a.guard = guard;
    a.cells = cells;
    a.duck = duck;
    a.effective_mode = mode;
    a.generation = generation;
    a.timing = timing();
    return a;
  }
  std::vector<Json> health_events() const {
    std::vector<Json> out;
    for (auto& e : backend->events("main"))
      if (e["event"] == "audio-route-health") out.push_back(e["payload"]);
    return out;
  }
  std::vector<std::string> refreshes() const {
    std::vector<std::string> out;
    // The prefix matches refreshes with and without mute, and the full text is kept so that a test
    // can tell them apart.
    for (auto& e : journal->entries())
      if (e.starts_with("meeting refresh")) out.push_back(e);
    return out;
  }
  // Checks the whole effect of a fault: the cells are shut down at once, while the state changes
  // later and is awaited. The mode generation must be exactly 1, so this fits only tests that
  // start from fresh cells and have not changed the mode themselves.
  void expect_escalated(const std::string& reason, const std::string& message) {
    EXPECT_FALSE(cells.running->load());
    EXPECT_EQ(cells.mic_mode->load(), orc::MicMode::Mute);
    EXPECT_FALSE(cells.mic_active->load());
    EXPECT_EQ(cells.mode_generation->load(), 1u);
    ASSERT_TRUE(eventually([&] { return st->status().phase == Phase::Error; }));
    EXPECT_EQ(st->status().last_error, reason);
    EXPECT_EQ(st->status().message, message);
    EXPECT_EQ(st->status().generation, generation);
    // The handle must have left the state too, otherwise a failed bridge would still count as
    // present.
    EXPECT_FALSE(st->has_bridge());
  }
};

TEST_F(RouteMonitorTest, WithDuckingTheCaptureIsRefreshedEvery100msMutedWhileTheMicrophoneIsLive) {
  auto guard = std::make_shared<fakes::FakeProcessGuard>(journal, "meeting");
  // The microphone goes to Translate before the 10th refresh and back to Mute before the 20th, as
  // the mode command changes it.
  time->on_sleep = [&](int n) {
    // All three cells change together, as a mode change is more than the mode value: the
    // generation moves on and mic_active follows whether the mode is Mute.
    if (n == 10 || n == 20) {
      const auto mode = n == 10 ? orc::MicMode::Translate : orc::MicMode::Mute;
      cells.mode_generation->fetch_add(1);
      cells.mic_mode->store(mode);
      cells.mic_active->store(mode != orc::MicMode::Mute);
    }
    if (n == 26) guard.reset();  // the bridge let go of the tap
  };
  rt::block_on(orc::run_route_health(health(guard, true, IncomingMode::CaptionsOnly)));

  std::vector<std::string> expected;
  // Sleep n comes before refresh n, so the change at sleep 10 already applies to refresh 10 and
  // the one at sleep 20 to refresh 20. Refreshes 10 to 19 are therefore muted.
  for (int n = 1; n <= 25; ++n) expected.push_back(n >= 10 && n < 20 ? "meeting refresh mute" : "meeting refresh");
  EXPECT_EQ(refreshes(), expected);
  // 26 sleeps of 100 ms are 2600 ms. The tap is gone at the last one, which is why there are 25
  // refreshes and not 26.
  EXPECT_EQ(time->now(), test_support::ManualTime::Instant(100s + 2600ms));
  // Healthy reports at 0.1 s, 1.1 s and 2.1 s: about once a second.
  auto events = health_events();
  ASSERT_EQ(events.size(), 3u);
  for (auto& e : events) {
    EXPECT_EQ(e["generation"], generation);
    // Comparing the dumped text covers the whole payload, so an added or missing field fails as
    // well. A healthy report carries an empty error string.
    EXPECT_EQ(e.dump(), Json({{"generation", generation}, {"source", "meeting"}, {"error", ""}}).dump());
  }
  // A released tap ends the monitor without a word.
  EXPECT_TRUE(cells.running->load());
  EXPECT_EQ(st->status().phase, Phase::Running);
}

// Full on a realtime engine mutes in every case listed. In the other modes the tap is muted only
// when ducking is on and the microphone is live; with either one missing the meeting stays
// audible.
TEST_F(RouteMonitorTest, TheMuteChoiceFollowsTheMeetingSideAndDucking) {
  struct Case {
    const char* what;
    settings::Settings settings;
    bool duck;
    bool active;
    bool mute;
  };
  auto with = [](IncomingMode mode, settings::EngineMode engine) {
    settings::Settings s;
    s.incoming_mode = mode;
    s.engine = engine;
    return s;
  };
  using settings::EngineMode;
  const Case cases[] = {
      {"full always mutes", with(IncomingMode::Full, EngineMode::RealtimeOpenai), false, false, true},
      {"full mutes whatever the microphone", with(IncomingMode::Full, EngineMode::RealtimeDoubao), true, false, true},
      {"full on a staged engine is captions only", with(IncomingMode::Full, EngineMode::StagedOpenai), false, true,
       false},
      {"captions without ducking", with(IncomingMode::CaptionsOnly, EngineMode::RealtimeOpenai), false, true, false},
      {"captions, ducking, microphone live", with(IncomingMode::CaptionsOnly, EngineMode::RealtimeOpenai), true, true,
       true},
      {"captions, ducking, microphone muted", with(IncomingMode::CaptionsOnly, EngineMode::RealtimeOpenai), true, false,
       false},
      {"off, ducking, microphone live", with(IncomingMode::Off, EngineMode::RealtimeOpenai), true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh journal for each case keeps the refreshes of earlier cases out of the comparison. It
    // has to be replaced before the guard is made, because the guard writes to the journal it was
    // given.
    journal = std::make_shared<fakes::AudioJournal>();
    auto guard = std::make_shared<fakes::FakeProcessGuard>(journal, "meeting");
    cells.mic_active->store(c.active);
    // The guard is released at the first sleep after a refresh, which limits every case to a
    // single refresh.
    time->on_sleep = [&](int) {
      if (!refreshes().empty()) guard.reset();
    };
    // The monitor gets the effective mode, not the configured one. That is how Full on the staged
    // engine ends up unmuted here although its microphone is active.
    rt::block_on(orc::run_route_health(health(guard, c.duck, orc::effective_incoming_mode(c.settings))));
    EXPECT_EQ(refreshes(), std::vector<std::string>{c.mute ? "meeting refresh mute" : "meeting refresh"});
  }
}

TEST_F(RouteMonitorTest, TheFirstFailedRefreshIsReportedOnceAndStopsTheBridge) {
  auto guard = std::make_shared<fakes::FakeProcessGuard>(journal, "meeting");
  int refreshed = 0;
  // Two refreshes succeed before the third throws, so the events must be two healthy reports
  // followed by one with the reason.
  guard->on_refresh = [&](bool) {
    if (++refreshed == 3) throw OvError::audio_device_failed("Meeting audio format changed.");
  };
  rt::block_on(orc::run_route_health(health(guard, false, IncomingMode::CaptionsOnly)));

  // The error's display text has this prefix in front of the message it was created with.
  const std::string reason = "audio device error: Meeting audio format changed.";
  auto events = health_events();
  ASSERT_EQ(events.size(), 3u);  // every healthy turn reports with the 1 s period
  EXPECT_EQ(events[1]["error"], "");
  EXPECT_EQ(events[2].dump(), Json({{"generation", generation}, {"source", "meeting"}, {"error", reason}}).dump());
  expect_escalated(reason, "Audio capture interrupted.");
  // No refresh may follow the failed one: the monitor ends and does not try again.
  EXPECT_EQ(refreshed, 3);
  // Counted again after the stop has gone through, to show that the stop itself sends no second
  // report.
  EXPECT_EQ(health_events().size(), 3u);
}

TEST_F(RouteMonitorTest, ARefreshJobThatFailsWithoutAnErrorOfItsOwnIsAFailureToo) {
  auto guard = std::make_shared<fakes::FakeProcessGuard>(journal, "meeting");
  // This exception is not an OvError, so the monitor has to turn it into a reason itself instead
  // of letting it escape from the task.
  guard->on_refresh = [](bool) { throw std::runtime_error("tap crashed"); };
  rt::block_on(orc::run_route_health(health(guard, false, IncomingMode::CaptionsOnly)));
  auto events = health_events();
  ASSERT_EQ(events.size(), 1u);
  // Just the original text is looked for, so the wording around it may change.
  EXPECT_NE(events[0]["error"].get<std::string>().find("tap crashed"), std::string::npos);
  ASSERT_TRUE(eventually([&] { return st->status().phase == Phase::Error; }));
}

TEST_F(RouteMonitorTest, AReleasedCaptureEndsTheMonitorSilently) {
  auto guard = std::make_shared<fakes::FakeProcessGuard>(journal, "meeting");
  auto args = health(guard, true, IncomingMode::Full);
  // The tap is gone before the monitor runs at all, so it must end at its first look, without a
  // refresh, a report or a stop.
  guard.reset();
  rt::block_on(orc::run_route_health(std::move(args)));
  EXPECT_TRUE(health_events().empty());
  EXPECT_TRUE(refreshes().empty());
  EXPECT_TRUE(cells.running->load());
  EXPECT_EQ(st->status().phase, Phase::Running);
}

TEST_F(RouteMonitorTest, AReleaseDuringARefreshEndsTheMonitorAndDiscardsTheRefresh) {
  auto guard = std::make_shared<fakes::FakeProcessGuard>(journal, "meeting");
  // Atomic because the refresh runs on another thread than the test, which waits for the first
  // flag and sets the second.
  std::atomic<bool> in_refresh{false}, finish{false};
  guard->on_refresh = [&](bool) {
    in_refresh = true;
    while (!finish) std::this_thread::sleep_for(1ms);
    // The error arrives after the abort, so it must cause neither a report nor a stop. The checks
    // at the end would show either.
    throw OvError::audio_device_failed("too late to matter");
  };
  // Spawned and not blocked on, because the test has to act while the refresh is still running.
  auto task = rt::spawn(orc::run_route_health(health(guard, false, IncomingMode::CaptionsOnly)));
  ASSERT_TRUE(eventually([&] { return in_refresh.load(); }));
  // The release: the monitor is aborted and the bridge lets go of the tap.
  task.abort();
  guard.reset();
  EXPECT_EQ(journal->live(), 1);  // the running refresh still holds it
  finish = true;
  // The refresh's own reference was the last: the tap stops on the pool once it returns.
  ASSERT_TRUE(eventually([&] { return journal->live() == 0; }));
  ASSERT_TRUE(eventually([&] { return task.is_finished(); }));
  EXPECT_TRUE(health_events().empty());
  EXPECT_TRUE(cells.running->load());
  EXPECT_EQ(st->status().phase, Phase::Running);
}

// Adds the route chosen at start, built from the default listing with the speakers as the
// meeting's output. The fake layer first reports the same route, so a check passes until a test
// changes the layer.
struct IdentityTest : RouteMonitorTest {
  std::shared_ptr<fakes::FakeAudioLayer> audio = std::make_shared<fakes::FakeAudioLayer>();
  audio::route::RouteSnapshot start = audio::route::RouteSnapshot::build(
      fakes::FakeAudioLayer::default_listing(), std::nullopt, std::nullopt, false, {fakes::FakeAudioLayer::speakers()});

  // Reads the fixture's members at the time of the call, so a test that replaces the audio layer,
  // the cells or the generation has to do so before calling this.
  orc::IdentityArgs identity() {
    orc::IdentityArgs a(app);
    a.audio = audio->backend();
    a.start = start;
    a.bundle_id = kApp;
    a.cells = cells;
    a.generation = generation;
    a.timing = timing();
    return a;
  }
};

TEST_F(IdentityTest, EachChangeStopsTheBridgeWithItsReason) {
  using Listing = audio::devices::DeviceListing;
  const std::string changed = std::string("audio device error: ") + orc::kIdentityChanged;
  // A permission error keeps its own text as the user's message, unlike the other changes, which
  // all show the general route message.
  const std::string permission = "Microphone permission is required before starting translation.";
  struct Case {
    const char* what;
    std::function<void(fakes::FakeAudioLayer&)> change;
    std::string reason;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"headphones plugged into the meeting's output",
       [](fakes::FakeAudioLayer& a) { a.set_outputs({fakes::FakeAudioLayer::headset()}); }, changed, kRouteMessage},
      {"the output's UID changed",
       [](fakes::FakeAudioLayer& a) {
         Listing l = fakes::FakeAudioLayer::default_listing();
         // The UID changes in the listing and in the meeting's outputs alike. The two still agree
         // with each other and differ only from the route at start, so it is that comparison which
         // must fail.
         l.outputs[0].device_uid = "spk-2";
         a.set_listing(l);
         auto out = fakes::FakeAudioLayer::speakers();
         out.device_uid = "spk-2";
         a.set_outputs({out});
       },
       changed, kRouteMessage},
      {"a route signature changed",
       [](fakes::FakeAudioLayer& a) {
         Listing l = fakes::FakeAudioLayer::default_listing();
         // The UID stays the same here: a changed signature alone is enough to stop the bridge.
         l.inputs[0].route_signature = "mic|usb";
         a.set_listing(l);
       },
       changed, kRouteMessage},
      {"the permission was revoked",
       [&](fakes::FakeAudioLayer& a) { a.set_permission_error(OvError::other(permission)); },
       "audio device error: " + permission, "audio device error: " + permission},
      {"the microphone vanished",
       [](fakes::FakeAudioLayer& a) {
         Listing l = fakes::FakeAudioLayer::default_listing();
         // With the microphone missing the route cannot be rebuilt at all, so the reason is the
         // lookup error and not kIdentityChanged.
         l.inputs.erase(l.inputs.begin());
         a.set_listing(l);
       },
       "audio device error: The selected audio device is unavailable. Choose a connected device in Settings > Audio.",
       kRouteMessage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The case before has stopped its bridge, so each one needs fresh cells and a newly stored
    // bridge. The new cells also bring the mode generation back to where expect_escalated wants
    // it.
    cells = orc::BridgeCells::make();
    generation = test_support::store_running_bridge(*st, app, cells);
    audio = std::make_shared<fakes::FakeAudioLayer>();
    // The sleep counter runs on through all cases. In the second one it starts at 3, so the change
    // comes at sleep 6.
    const int before = time->sleeps();
    time->on_sleep = [&](int n) {
      if (n == before + 3) c.change(*audio);
    };
    rt::block_on(orc::run_identity_monitor(identity()));
    EXPECT_EQ(time->sleeps() - before, 3);  // the check right after the change stops the bridge
    expect_escalated(c.reason, c.message);
  }
}

TEST_F(IdentityTest, BrieflyEmptyMeetingOutputsDoNotStopTheBridge) {
  // The meeting app reports no output until the fourth sleep. That is a gap, not a different
  // device, so the monitor has to pass over it.
  audio->set_outputs({});
  time->on_sleep = [&](int n) {
    if (n == 4) audio->set_outputs({fakes::FakeAudioLayer::speakers()});
  };
  // With nothing to stop it this monitor does not return by itself, so it runs as a task and is
  // aborted after eight sleeps.
  auto task = rt::spawn(orc::run_identity_monitor(identity()));
  ASSERT_TRUE(eventually([&] { return time->sleeps() >= 8; }));
  task.abort();
  EXPECT_TRUE(cells.running->load());
  EXPECT_EQ(st->status().phase, Phase::Running);
  const auto calls = audio->calls();
  // Permission and device list are asked for equally often, so a check does not skip one of them
  // while the outputs are empty.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "permission"), std::count(calls.begin(), calls.end(), "list"));
  // The outputs are asked for again and again, which shows that an empty answer does not switch
  // this part of the check off.
  EXPECT_GE(std::count(calls.begin(), calls.end(), std::string("outputs ") + kApp), 6);
}

TEST_F(IdentityTest, AMicrophoneFollowingTheDefaultIsRebuiltWithoutAName) {
  // The default input moves to another device: the start's route no longer holds.
  auto listing = fakes::FakeAudioLayer::default_listing();
  auto usb = fakes::FakeAudioLayer::device("USB Mic", audio::devices::Direction::Input, "usbmic");
  listing.inputs.push_back(usb);
  audio->set_listing(listing);
  // The start route is built with the USB microphone already listed, so its presence is no change.
  // No device is named, which leaves the microphone to follow the system default.
  start = audio::route::RouteSnapshot::build(listing, std::nullopt, std::nullopt, false,
                                             {fakes::FakeAudioLayer::speakers()});
  // Passing first proves that the failure below comes from the moved default alone.
  EXPECT_NO_THROW(orc::check_identity(audio->backend(), start, kApp));
  // Both devices stay connected with their identities unchanged; just the default flag moves. A
  // check that looked only for the old microphone would still find it and miss the change.
  listing.inputs[0].is_system_default = false;
  listing.inputs.back().is_system_default = true;
  audio->set_listing(listing);
  try {
    orc::check_identity(audio->backend(), start, kApp);
    ADD_FAILURE() << "the moved default was not noticed";
  } catch (const OvError& e) {
    EXPECT_EQ(e.display(), std::string("audio device error: ") + orc::kIdentityChanged);
  }
}

}  // namespace

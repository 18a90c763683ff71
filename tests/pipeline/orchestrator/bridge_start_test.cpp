// The bridge start over the fake audio layer: which paths open for each meeting-side mode, the order
// they open in, and that a failure at any step leaves nothing open.

#include "pipeline/orchestrator/bridge_start.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "diagnostics/capture_log.hpp"
#include "error/ov_error.hpp"
#include "pipeline/orchestrator/engine_checks.hpp"
#include <thread>
#include "service/session.hpp"
#include "state/app_state.hpp"
#include "support/app_fixture.hpp"
#include "support/eventually.hpp"
#include "support/fake_audio_backend.hpp"
#include "support/pipeline/fake_bridge_services.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
namespace orc = pipeline::orchestrator;
using settings::CaptionEngine;
using settings::EngineMode;
using settings::IncomingMode;
using Calls = std::vector<std::string>;
using test_support::eventually;

constexpr const char* kApp = "com.example.meeting";

// A start that succeeds as it stands: a realtime engine has no staged providers to build, and this
// caption engine passes the credential check with no keys set. Tests change only the field they
// are about, so a required setting added to the start belongs here too.
settings::Settings meeting_settings() {
  settings::Settings s;
  s.incoming_app = kApp;
  s.engine = EngineMode::RealtimeOpenai;
  s.incoming_mode = IncomingMode::CaptionsOnly;
  s.caption_engine = CaptionEngine::Soniox;
  return s;
}

// Each start runs against the layer that audio points to at that moment, because deps() reads the
// pointer when called. A test that wants clean call and journal records therefore replaces audio
// before it calls deps() or start(), not after.
struct BridgeStartTest : test_support::AppFixture {
  platform::webview::AppHandle app = build();
  std::shared_ptr<state::AppState> st = std::make_shared<state::AppState>([] {});
  test_support::FakeBridgeServices engines;
  std::shared_ptr<fakes::FakeAudioLayer> audio = std::make_shared<fakes::FakeAudioLayer>();
  diagnostics::testing::CaptureLog log;
  // The waits the start asked for, in order; a test reads them to count retries without spending
  // the time.
  std::vector<std::chrono::milliseconds> pauses;

  // start_bridge is handed the app but not the state, so the state is managed on the app before a
  // test body can start anything.
  BridgeStartTest() { app.manage(st); }

  // Nothing in the background acts during a test unless the test asks for it.
  orc::BridgeDeps deps() {
    orc::BridgeDeps d;
    d.services = engines.services();
    d.audio = audio->backend();
    // Returns at once after noting the length, so a retry loop runs at full speed. The lambda
    // keeps a pointer to the fixture, which has to outlive the bridge using these deps.
    d.timing.blocking_sleep = [this](std::chrono::milliseconds ms) { pauses.push_back(ms); };
    // An hour is far longer than a test runs, so no periodic check adds its own device readings to
    // the calls a test compares exactly.
    d.timing.feeder.level_window = 1h;
    d.timing.monitors.health_period = 1h;
    d.timing.monitors.duck_period = 1h;
    d.timing.monitors.identity_period = 1h;
    d.timing.room.silence_limit = 1h;
    return d;
  }
  std::unique_ptr<orc::BridgeHandle> start(settings::Settings s, orc::BridgeDeps d) {
    // Blocks until the start has either produced a handle or thrown, so callers can inspect the
    // layer right away. The generation is 7 for each start made here.
    return rt::block_on(orc::start_bridge(app, std::move(s), 7, std::move(d)));
  }
  std::unique_ptr<orc::BridgeHandle> start(settings::Settings s) { return start(std::move(s), deps()); }
  // Gives the displayed error, or "(started)" when nothing was thrown; in that case the unused
  // handle is destroyed at once and the bridge closes. Only OvError is caught, so an exception of
  // another type escapes and fails the test, which is how the tests see that foreign exceptions
  // get wrapped.
  std::string start_error(settings::Settings s, orc::BridgeDeps d) {
    try {
      start(std::move(s), std::move(d));
    } catch (const OvError& e) {
      return e.display();
    }
    return "(started)";
  }
  std::string start_error(settings::Settings s) { return start_error(std::move(s), deps()); }
};

// The preflight's and the post-open check's readings around what the start opens.
Calls readings(Calls opened) {
  // The preflight's reading of the outputs carries the log mark and the post-open one does not,
  // which tells the two apart. With one opened path the result has five entries: list, outputs
  // with log, the path, list, outputs.
  Calls c = {"list", std::string("outputs ") + kApp + " log"};
  c.insert(c.end(), opened.begin(), opened.end());
  c.push_back("list");
  c.push_back(std::string("outputs ") + kApp);
  return c;
}

// Runs one start per row and compares the full call sequence, so an extra, missing or reordered
// open fails as surely as a wrong one.
TEST_F(BridgeStartTest, EachMeetingSideModeOpensItsPathsAndTasks) {
  const auto speakers = fakes::FakeAudioLayer::speakers();
  const auto headset = fakes::FakeAudioLayer::headset();
  const std::string validate = std::string("validate ") + kApp + " Built-in Speakers";
  // Also serves as a prefix further down: it matches the plain tap and the one that goes on with "
  // mute Built-in Speakers".
  const std::string tap = std::string("open_process ") + kApp;
  struct Case {
    const char* what;
    IncomingMode mode;
    EngineMode engine;
    bool duck;
    audio::process::ProcessOutput meeting_output;  // speakers need echo cancellation, a headset not
    Calls opened;
    // Four is two writers (translation and virtual microphone) plus both monitors. Captions only
    // has one writer, giving three, and without a tap the route-health monitor goes too, giving
    // two.
    std::size_t tasks;  // writers, route health, identity monitor
    bool incoming_feeder;
  };
  // The tap mutes the meeting only in the rows that also open a translation output; elsewhere the
  // original stays audible. The microphone gets aec in the rows where the meeting plays on the
  // speakers. The virtual microphone comes last in each row.
  const Case cases[] = {
      {"full, echo cancellation",
       IncomingMode::Full,
       EngineMode::RealtimeOpenai,
       false,
       speakers,
       {validate, "open_input Built-in Microphone aec", tap + " mute Built-in Speakers",
        "open_output Built-in Speakers", "open_output Orvenna Microphone original"},
       4,
       true},
      {"full with ducking holds the translation output while the microphone is live",
       IncomingMode::Full,
       EngineMode::RealtimeGemini,
       true,
       speakers,
       {validate, "open_input Built-in Microphone aec", tap + " mute Built-in Speakers",
        "open_output Built-in Speakers hold", "open_output Orvenna Microphone original"},
       4,
       true},
      {"captions only, no echo cancellation",
       IncomingMode::CaptionsOnly,
       EngineMode::RealtimeOpenai,
       false,
       headset,
       {"open_input Built-in Microphone", tap, "open_output Orvenna Microphone original"},
       3,
       true},
      {"full on a staged engine runs as captions only",
       IncomingMode::Full,
       EngineMode::StagedOpenai,
       false,
       headset,
       {"open_input Built-in Microphone", tap, "open_output Orvenna Microphone original"},
       3,
       true},
      {"off with ducking keeps the tap for the route monitor",
       IncomingMode::Off,
       EngineMode::RealtimeOpenai,
       true,
       headset,
       {"open_input Built-in Microphone", tap, "open_output Orvenna Microphone original"},
       3,
       false},
      {"off without ducking opens no tap",
       IncomingMode::Off,
       EngineMode::RealtimeOpenai,
       false,
       headset,
       {"open_input Built-in Microphone", "open_output Orvenna Microphone original"},
       2,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The layer gathers calls and journal entries over its lifetime, so each row needs a new one
    // for exact comparison.
    audio = std::make_shared<fakes::FakeAudioLayer>();
    audio->outputs = {c.meeting_output};
    // Without this the warning logged by the staged row would still be found in the rows after it,
    // where it must be absent.
    log.clear();
    auto s = meeting_settings();
    s.incoming_mode = c.mode;
    s.engine = c.engine;
    s.duck_while_speaking = c.duck;
    if (c.engine == EngineMode::StagedOpenai) {
      s.openai_api_key = "sk-test";
      s.quick_phrases.clear();
    }
    auto h = start(s);
    EXPECT_EQ(audio->calls(), readings(c.opened));
    // Only the rows with a translation output list five steps: validate, microphone, tap,
    // translation, virtual microphone. The others have three or two. A step added to a row changes
    // this count and so what is expected of translation_output.
    const bool translated = c.opened.size() == 5;
    EXPECT_EQ(h->translation_output != nullptr, translated);
    // The handle must hold a capture exactly when the row expects a tap, muted or not.
    EXPECT_EQ(h->meeting_capture != nullptr,
              std::any_of(c.opened.begin(), c.opened.end(), [&](const auto& call) { return call.starts_with(tap); }));
    EXPECT_NE(h->virtual_mic_output, nullptr);
    EXPECT_FALSE(h->is_room_microphone());
    EXPECT_TRUE(h->is_running());
    EXPECT_TRUE(h->outgoing_feeder.has_value());
    EXPECT_EQ(h->incoming_feeder.has_value(), c.incoming_feeder);
    // Writers, then the route-health monitor with a tap, then the identity monitor.
    EXPECT_EQ(h->tasks.size(), c.tasks);
    const auto warned =
        log.contains("incoming mode Full needs a realtime engine; running CaptionsOnly with StagedOpenai");
    // Compared both ways: the staged row must warn and the realtime rows must not.
    EXPECT_EQ(warned, c.engine == EngineMode::StagedOpenai);
    if (c.engine == EngineMode::StagedOpenai) {
      // The staged trio comes first.
      const auto builds = engines.builds();
      // The engines are shared by all rows, so the first three entries belong to this row only as
      // long as the realtime rows before it build nothing. Later entries are left open; only the
      // leading three are pinned.
      ASSERT_GE(builds.size(), 3u);
      EXPECT_EQ(builds[0].what + builds[1].what + builds[2].what, "asrllmtts");
      EXPECT_EQ(builds[0].family, orc::ProviderFamily::OpenAi);
    }
    // Destroying the handle must close its paths by the time reset returns, as the count of live
    // streams is read straight after with no wait.
    h.reset();
    EXPECT_EQ(audio->journal->live(), 0);
  }
}

// Pins the wording that support relies on to see which devices and modes a start chose. The
// layer's default output is the built-in speakers, so echo cancellation comes out enabled even in
// captions only.
TEST_F(BridgeStartTest, TheLogLinesNameTheChoices) {
  auto s = meeting_settings();
  // Named explicitly so that the first line shows the setting as Some(...); the later lines give
  // the device that was resolved.
  s.real_input_device = "Built-in Microphone";
  auto h = start(s);
  const auto lines = log.messages("pipeline");
  // Five is the number of separate messages checked below, and the guard also keeps front() off an
  // empty list.
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines.front(),
            "startup requested: engine=RealtimeOpenai incoming=CaptionsOnly external_echo_processing=false "
            "mic=Some(\"Built-in Microphone\") output=follow-meeting meeting=\"com.example.meeting\"");
  EXPECT_TRUE(
      log.contains("echo policy: enabled=true reason=built-in-speaker external_processing=false "
                   "input=\"Built-in Microphone\" output=\"Built-in Speakers\""));
  EXPECT_TRUE(
      log.contains("bridge starting: engine=RealtimeOpenai incoming_mode=CaptionsOnly caption_engine=Soniox "
                   "duck=false aec=true devices: mic=\"Built-in Microphone\" out=\"Built-in Speakers\" "
                   "vmic=\"Orvenna Microphone\" incoming_app=\"com.example.meeting\""));
  EXPECT_TRUE(
      log.contains("translation output skipped: incoming_mode=CaptionsOnly; original=direct to meeting output"));
  // Matched by its beginning only, since the elapsed time after it differs from run to run.
  EXPECT_TRUE(
      std::any_of(lines.begin(), lines.end(), [](const auto& l) { return l.starts_with("bridge started in "); }));
}

// The room variant skips the meeting lookup, the tap, the virtual microphone and the post-open
// check: after the device list it opens just the microphone, without echo cancellation.
TEST_F(BridgeStartTest, OnlyTheExactRoomSourceTakesTheRoomVariant) {
  auto s = meeting_settings();
  s.incoming_app = orc::kRoomMicrophoneApp;
  auto room = start(s);
  EXPECT_EQ(audio->calls(), (Calls{"list", "open_input Built-in Microphone"}));
  EXPECT_TRUE(room->is_room_microphone());
  room.reset();

  // One leading space makes it an ordinary application id. It is passed on untrimmed, hence the
  // two spaces in the expected call, and the start ends at the preflight because that application
  // has no output.
  s.incoming_app = std::string(" ") + orc::kRoomMicrophoneApp;
  audio = std::make_shared<fakes::FakeAudioLayer>();
  audio->outputs.clear();  // the pseudo application plays nowhere
  EXPECT_NE(start_error(s), "(started)");
  EXPECT_EQ(audio->calls(), (Calls{"list", "outputs  source:room-microphone log"}));
}

// The rows follow the order of the start's steps, so the journal grows from nothing opened to all
// paths opened. What was opened is closed in reverse, which puts the microphone last.
TEST_F(BridgeStartTest, AFailureAtAnyStepLeavesNothingOpenAndReleasesTheMicrophoneLast) {
  const std::string changed =
      "audio device error: Audio route changed during startup. Check audio devices and start again.";
  // Holds one failure: arrange spoils the settings, the layer or the deps before the start. The
  // journal lists successful opens and their releases, so a path that refuses to open leaves no
  // entry.
  struct Case {
    const char* what;
    std::function<void(settings::Settings&, fakes::FakeAudioLayer&, orc::BridgeDeps&)> arrange;
    std::string error;
    std::vector<std::string> journal;
  };
  const std::vector<Case> cases = {
      {"a blank meeting application",
       [](settings::Settings& s, fakes::FakeAudioLayer&, orc::BridgeDeps&) { s.incoming_app = " \t"; },
       "audio device error: Select your meeting application in Settings > Audio.",
       {}},
      {"no virtual microphone of exactly that name",
       [](settings::Settings&, fakes::FakeAudioLayer& a, orc::BridgeDeps&) {
         // Differs from the real name only in its capital letters, which shows that the match is
         // case-sensitive.
         a.listing.outputs.back().name = "orvenna microphone";
       },
       "audio device error: Install the Orvenna Microphone in Settings > Audio, then retry.",
       {}},
      {"the caption engine lacks its keys",
       [](settings::Settings& s, fakes::FakeAudioLayer&, orc::BridgeDeps&) {
         s.caption_engine = CaptionEngine::DoubaoAsr;
       },
       "The streaming-ASR caption engine needs developer direct mode with DOUBAO_APP_ID, DOUBAO_ACCESS_TOKEN and "
       "ARK_API_KEY",
       {}},
      {"the meeting output does not validate",
       [](settings::Settings&, fakes::FakeAudioLayer& a, orc::BridgeDeps&) {
         // These settings are captions only, yet validation still runs: the default layer plays on
         // the speakers, where echo cancellation is on. It comes before the microphone opens, so
         // the journal stays empty.
         a.validate_ok = false;
         a.validate_message = "wrong speaker";
       },
       "audio device error: wrong speaker",
       {}},
      {"the microphone does not open",
       [](settings::Settings&, fakes::FakeAudioLayer& a, orc::BridgeDeps&) {
         a.input_error = OvError::audio_device_failed("mic busy");
       },
       "audio device error: mic busy",
       {}},
      {"the microphone's job fails without an error of its own",
       [](settings::Settings&, fakes::FakeAudioLayer&, orc::BridgeDeps& d) {
         // Throws something other than an OvError. The start has to turn it into an audio device
         // error that keeps the original text, or it would pass straight through start_error.
         d.audio.open_input = [](const std::string&, bool) -> std::unique_ptr<orc::CaptureStream> {
           throw std::runtime_error("boom");
         };
       },
       "audio device error: capture open task failed: boom",
       {}},
      {"the tap does not open",
       [](settings::Settings&, fakes::FakeAudioLayer& a, orc::BridgeDeps&) {
         a.process_error = OvError::audio_device_failed("tap refused");
       },
       "audio device error: tap refused",
       {"open mic", "stop mic"}},
      {"the translation output does not open",
       [](settings::Settings& s, fakes::FakeAudioLayer& a, orc::BridgeDeps&) {
         // Full mode is needed here, since captions only opens no stream on the speakers and the
         // failing output would never be asked for.
         s.incoming_mode = IncomingMode::Full;
         a.failing_output = "Built-in Speakers";
         a.output_error = OvError::audio_device_failed("output busy");
       },
       "audio device error: output busy",
       {"open mic", "open meeting", "stop meeting", "stop mic"}},
      {"the virtual microphone is missing when its stream opens",
       [](settings::Settings& s, fakes::FakeAudioLayer& a, orc::BridgeDeps&) {
         // Full mode again, so that three paths are already open when the last one fails and the
         // whole unwinding shows. The error reaches the caller unchanged.
         s.incoming_mode = IncomingMode::Full;
         a.failing_output = "Orvenna Microphone";
         a.output_error = OvError::device_not_found("Orvenna Microphone");
       },
       OvError::device_not_found("Orvenna Microphone").display(),
       {"open mic", "open meeting", "open Built-in Speakers", "close Built-in Speakers", "stop meeting", "stop mic"}},
      {"the meeting moved to another speaker after the paths opened",
       [](settings::Settings& s, fakes::FakeAudioLayer& a, orc::BridgeDeps&) {
         // Each reading of the meeting's outputs takes the next entry: the preflight sees the
         // speakers, the post-open check the headset. By then all four paths are open and have to
         // be closed.
         s.incoming_mode = IncomingMode::Full;
         a.outputs_script = {{fakes::FakeAudioLayer::speakers()}, {fakes::FakeAudioLayer::headset()}};
       },
       changed,
       {"open mic", "open meeting", "open Built-in Speakers", "open Orvenna Microphone", "close Orvenna Microphone",
        "close Built-in Speakers", "stop meeting", "stop mic"}},
      {"the post-open reading fails",
       [](settings::Settings&, fakes::FakeAudioLayer& a, orc::BridgeDeps&) {
         a.outputs_script = {{fakes::FakeAudioLayer::speakers()}};
         a.outputs_error.reset();
         a.listing.outputs.erase(a.listing.outputs.begin());  // the speakers vanish after the preflight
       },
       "",  // checked below: the route-changed sentence followed by the build's own text
       {"open mic", "open meeting", "open Orvenna Microphone", "close Orvenna Microphone", "stop meeting", "stop mic"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    audio = std::make_shared<fakes::FakeAudioLayer>();
    auto s = meeting_settings();
    auto d = deps();
    // The listing change of the last case must only show after the preflight.
    fakes::FakeAudioLayer& a = *audio;
    // Recognised by its text, so renaming the row means changing this string as well; otherwise
    // the speakers would already be missing at the preflight and the start would fail before
    // opening anything.
    if (std::string(c.what) == "the post-open reading fails") {
      // Copied before arrange edits the listing in place. The edited copy is kept for later and
      // the full one put back, so the first reading still finds the speakers.
      auto full = a.listing;
      c.arrange(s, a, d);
      auto later = a.listing;
      a.listing = full;
      auto list = d.audio.list_devices;
      // Shared because the deps are copied on their way into the start; with a plain flag each
      // copy would count its own first call.
      auto first = std::make_shared<bool>(true);
      d.audio.list_devices = [list, later, first]() {
        // True for the first call only. That one goes to the layer as usual, and later ones return
        // the shortened listing without reaching it.
        if (std::exchange(*first, false)) return list();
        return later;
      };
    } else {
      c.arrange(s, a, d);
    }
    const auto error = start_error(s, d);
    // An empty text stands for a message whose tail comes from elsewhere, so only the
    // route-changed sentence and the start of the appended error are compared.
    if (c.error.empty()) {
      EXPECT_TRUE(error.starts_with(changed + " audio device error: ")) << error;
    } else {
      EXPECT_EQ(error, c.error);
    }
    // Read without waiting: the start must have finished releasing before its error reaches the
    // caller.
    EXPECT_EQ(audio->journal->entries(), c.journal);
    EXPECT_EQ(audio->journal->live(), 0);
  }
}

// An empty reading after the opens means the meeting is silent for the moment, not that its route
// moved, so the start tries again instead of failing.
TEST_F(BridgeStartTest, ThePostOpenCheckWaitsForTheMeetingToPlay) {
  // The first entry serves the preflight and the two empty ones the post-open check. Each empty
  // reading costs one 300 ms pause and one log line; once the script is used up the meeting plays
  // again and the start succeeds.
  audio->outputs_script = {{fakes::FakeAudioLayer::speakers()}, {}, {}};
  auto h = start(meeting_settings());
  EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{300ms, 300ms}));
  const auto lines = log.messages("audio");
  EXPECT_EQ(
      std::count_if(lines.begin(), lines.end(),
                    [](const auto& l) { return l.starts_with("post-open route not ready: empty meeting output"); }),
      2);
}

// Aborts the start while the tap is open but not yet handed over, when the start itself has no
// capture to release. The microphone has to stop at once, and the tap when its opening job
// returns.
TEST_F(BridgeStartTest, AnAbandonedStartReleasesWhatItOpened) {
  std::atomic<bool> gate{false};
  std::atomic<bool> in_tap{false};
  auto d = deps();
  auto open_process = d.audio.open_process;
  // Opens the tap first and only then holds the job back, so "open meeting" is already in the
  // journal when the abort comes. The flags are captured by reference, and the last wait of the
  // test keeps them in scope until the job is past them.
  d.audio.open_process = [&, open_process](const std::string& app_id, bool mute, std::optional<std::string> out) {
    auto capture = open_process(app_id, mute, std::move(out));
    in_tap = true;
    // Still opening when the start is abandoned.
    while (!gate.load()) std::this_thread::sleep_for(1ms);
    return capture;
  };
  auto task = rt::spawn(orc::start_bridge(app, meeting_settings(), 7, std::move(d)));
  ASSERT_TRUE(eventually([&] { return in_tap.load(); }));
  task.abort();
  // The release after an abort happens in the background, so the comparison waits for a third
  // entry to appear.
  ASSERT_TRUE(eventually([&] { return audio->journal->entries().size() >= 3; }));  // the microphone stopped
  EXPECT_EQ(audio->journal->entries(), (std::vector<std::string>{"open mic", "open meeting", "stop mic"}));
  // Set only after the journal was compared: once the job runs on, "stop meeting" may be added at
  // any moment.
  gate = true;
  // The tap opened after the abandonment is released where it was opened.
  ASSERT_TRUE(eventually([&] { return audio->journal->live() == 0; }));
}

TEST(EngineChecks, CaptionCredentialsByEngine) {
  // The service session outlives a single test, and the rows expecting kNotConfigured need it to
  // hold no configuration.
  service::testing::reset();
  struct Case {
    const char* what;
    CaptionEngine engine;
    const char* app_id;
    const char* token;
    const char* ark;
    std::string error;  // empty: passes
  };
  const std::string asr =
      "The streaming-ASR caption engine needs developer direct mode with DOUBAO_APP_ID, DOUBAO_ACCESS_TOKEN and "
      "ARK_API_KEY";
  // Blank counts as missing, be it an empty text, a tab or the wide space U+3000. The hybrid
  // engine accepts an app id and token without an Ark key, and falls back to the service when the
  // token is missing.
  const Case cases[] = {
      {"s2t without the service", CaptionEngine::DoubaoS2t, "id", "tok", "ark", std::string(service::kNotConfigured)},
      {"soniox needs nothing at start", CaptionEngine::Soniox, "", "", "", ""},
      {"asr with all three", CaptionEngine::DoubaoAsr, "id", "tok", "ark", ""},
      {"asr with a blank Ark key", CaptionEngine::DoubaoAsr, "id", "tok", " \u3000", asr},
      {"asr without the app id", CaptionEngine::DoubaoAsr, "", "tok", "ark", asr},
      {"asr without the token", CaptionEngine::DoubaoAsr, "id", "\t", "ark", asr},
      {"hybrid with its own credentials never reads the service", CaptionEngine::DoubaoHybrid, "id", "tok", "", ""},
      {"hybrid without them needs the service", CaptionEngine::DoubaoHybrid, "id", "", "",
       std::string(service::kNotConfigured)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    settings::Settings s;
    s.caption_engine = c.engine;
    s.openspeech_app_id = c.app_id;
    s.openspeech_access_token = c.token;
    s.ark_api_key = c.ark;
    // Stays empty when the check throws nothing, which is what the passing rows expect.
    std::string error;
    try {
      orc::check_caption_credentials(s);
    } catch (const OvError& e) {
      error = e.display();
    }
    EXPECT_EQ(error, c.error);
  }
}

// Each block has its own engines because the list of builds only grows.
TEST(EngineChecks, StagedProvidersAreBuiltInOrderAndTheFirstErrorWins) {
  using Build = test_support::FakeBridgeServices::Build;
  {
    test_support::FakeBridgeServices engines;
    settings::Settings s;
    s.engine = EngineMode::RealtimeDoubao;
    // A realtime engine yields no set and must not touch a builder, so even a provider that cannot
    // be built would not stop it.
    EXPECT_FALSE(orc::build_staged_providers(engines.services(), s).has_value());
    EXPECT_TRUE(engines.builds().empty());
  }
  {
    test_support::FakeBridgeServices engines;
    settings::Settings s;
    s.engine = EngineMode::StagedDoubao;
    auto set = orc::build_staged_providers(engines.services(), s);
    ASSERT_TRUE(set.has_value());
    // Compares the pointers: the set must carry the very objects the services returned, each in
    // its own slot.
    EXPECT_EQ(set->asr, engines.asr);
    EXPECT_EQ(set->llm, engines.llm);
    EXPECT_EQ(set->tts, engines.tts);
    EXPECT_EQ(engines.builds(), (std::vector<Build>{{"asr", orc::ProviderFamily::Doubao, std::nullopt},
                                                    {"llm", orc::ProviderFamily::Doubao, std::nullopt},
                                                    {"tts", orc::ProviderFamily::Doubao, std::nullopt}}));
  }
  {
    test_support::FakeBridgeServices engines;
    engines.asr_error = OvError::openai_key_missing();
    // Set up to fail as well, but never reached, so the error reported must be the one from the
    // speech recogniser.
    engines.tts_error = OvError::other("later");
    settings::Settings s;
    s.engine = EngineMode::StagedOpenai;
    try {
      orc::build_staged_providers(engines.services(), s);
      ADD_FAILURE() << "built";
    } catch (const OvError& e) {
      EXPECT_EQ(e.display(), OvError::openai_key_missing().display());
    }
    // The failed attempt is itself recorded, and nothing follows it: the first error ends the
    // building before the second and third providers are tried.
    EXPECT_EQ(engines.builds(), (std::vector<Build>{{"asr", orc::ProviderFamily::OpenAi, std::nullopt}}));
  }
}

}  // namespace

// The whole bridge on the simulated world: the real audio layer (device listing, meeting outputs,
// microphone capture, output streams on the virtual microphone) on a clock running ten times fast,
// the bridge's own timings shortened alike, and stand-in engines that answer with tones. Driven by
// the lifecycle and microphone commands as the page drives them; the world's teardown audit fails
// the test for anything left open.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "audio/capture/capture.hpp"
#include "commands/groups.hpp"
#include "commands/lifecycle.hpp"
#include "diagnostics/capture_log.hpp"
#include "lib/audio_backend.hpp"
#include "pipeline/orchestrator/bridge_start.hpp"
#include "platform/audio/clock.hpp"
#include "platform/audio/hal.hpp"
#include "platform/audio/io.hpp"
#include "platform/audio/scenario.hpp"
#include "platform/audio/world.hpp"
#include "state/app_state.hpp"
#include "state/audio_fault.hpp"
#include "support/app_fixture.hpp"
#include "support/audio_world.hpp"
#include "support/eventually.hpp"
#include "support/pipeline/fake_bridge_services.hpp"

namespace {

using namespace std::chrono_literals;
namespace orc = pipeline::orchestrator;
namespace pa = platform::audio;
using platform::webview::Json;
using test_support::eventually;

constexpr int kScale = 10;
constexpr const char* kRouteMessage =
    "Audio route changed or became unavailable. Bridge stopped. Check audio devices and start again.";

std::vector<float> tone(double hz, std::size_t samples, std::uint32_t rate, std::size_t phase = 0) {
  std::vector<float> c(samples);
  for (std::size_t i = 0; i < samples; ++i)
    c[i] = 0.3f * float(std::sin(2 * std::numbers::pi * hz * double(i + phase) / rate));
  return c;
}

// The pitches heard, in order, each given as the nearest of 440, 660 and 880 Hz by the spacing of
// its zero crossings in 10 ms windows; runs shorter than three windows are left out.
std::vector<int> tones_heard(const std::vector<float>& s, double rate) {
  const std::size_t window = std::size_t(rate / 100);
  std::vector<std::pair<int, int>> runs;
  for (std::size_t at = 0; at + window <= s.size(); at += window) {
    std::vector<double> crossings;
    for (std::size_t i = at + 1; i < at + window; ++i)
      if ((s[i - 1] < 0) != (s[i] < 0) && std::abs(s[i] - s[i - 1]) > 1e-3) crossings.push_back(double(i));
    if (crossings.size() < 3) continue;
    const double hz = double(crossings.size() - 1) / 2.0 * rate / (crossings.back() - crossings.front());
    int pitch = 440;
    for (int p : {660, 880})
      if (std::abs(hz - p) < std::abs(hz - pitch)) pitch = p;
    if (runs.empty() || runs.back().first != pitch) runs.emplace_back(pitch, 0);
    runs.back().second += 1;
  }
  std::vector<int> out;
  for (auto& [pitch, n] : runs)
    if (n >= 3 && (out.empty() || out.back() != pitch)) out.push_back(pitch);
  return out;
}

// A realtime session that speaks a 440 Hz tone as long as what it heard, then emits its row.
rt::Task<void> tone_session(platform::webview::AppHandle app, std::string id, pipeline::live_audio::Receiver input,
                            orc::ClipTx clip, std::uint32_t output_rate) {
  std::size_t phase = 0;
  while (auto chunk = co_await input.recv()) {
    const std::size_t n = chunk->samples.size() * output_rate / 16000;
    clip.send(tone(440, n, output_rate, phase));
    phase += n;
  }
  (void)app.emit("caption", Json{{"id", id}, {"phase", "tts"}});
}

// The staged step of typed text: 300 ms of 880 Hz.
rt::Task<void> tone_sentence(orc::ClipTx clip, std::uint32_t output_rate) {
  clip.send(tone(880, output_rate * 3 / 10, output_rate));
  co_return;
}

struct BridgeRig : test_support::AppFixture {
  pa::World world{rig_world()};
  std::shared_ptr<state::AppState> st = std::make_shared<state::AppState>(&audio::capture::wait_for_release);
  test_support::FakeBridgeServices engines;
  std::shared_ptr<commands::Table> table = std::make_shared<commands::Table>();
  platform::webview::AppHandle app = make_app();
  diagnostics::testing::CaptureLog log;
  pa::hal::ObjectID vmic = 0, speakers = 0;
  pa::IOClientId meeting_input = 0;
  std::mutex mu;
  std::vector<Json> ready;

  static pa::WorldOptions rig_world() {
    auto o = test_support::checked_world();
    o.clock = pa::ClockMode::Scaled;
    o.clock_scale = kScale;
    return o;
  }

  BridgeRig() {
    ::setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
    pa::load_scenario(world, pa::default_scenario(), ".");
    vmic = world.device_by_uid("OrvennaMicrophone_UID");
    speakers = world.device_by_uid("BuiltInSpeakerDevice");
    // The user talks: a steady voice on the built-in microphone.
    world.set_source(world.device_by_uid("BuiltInMicrophoneDevice"), pa::Source::sine(300));
    world.privacy().set_microphone_status(pa::mic_status::kAuthorized);

    app.listen("source-audio-ready", [this](const Json& p) {
      std::lock_guard lock(mu);
      ready.push_back(p);
    });
    // The meeting application hears the virtual microphone.
    meeting_input = world.record_from(vmic);
  }

  ~BridgeRig() override {
    if (st->has_bridge()) invoke("bridge_stop");
    world.remove_io_client(meeting_input);
    audio::capture::wait_for_release();
    pa::sleep_for(2100ms);  // the release queue's own delayed blocks
  }

  platform::webview::AppHandle make_app() {
    commands::register_lifecycle(*table);
    commands::register_bridge_start(*table);
    commands::register_mic(*table);
    return build([this](platform::webview::Builder& b) {
      b.manage(st);
      b.manage(rig_services());
      b.manage(lib::audio_backend());
      b.manage(rig_timing());
      b.manage(commands::BridgeStarter{[](settings::Settings s, platform::webview::AppHandle a, std::uint64_t g) {
        return orc::BridgeHandle::start(std::move(a), std::move(s), g);
      }});
      b.invoke_handler(commands::invoke_handler(table));
    });
  }

  orc::BridgeServices rig_services() {
    auto s = engines.services();
    s.run_openai_realtime = [](platform::webview::AppHandle a, std::string, std::string, std::string id,
                               std::optional<std::string>, pipeline::live_audio::Receiver input, orc::ClipTx clip,
                               orc::SharedFlag, std::uint64_t, std::uint32_t output_rate, orc::Direction) {
      return tone_session(std::move(a), std::move(id), std::move(input), std::move(clip), output_rate);
    };
    s.pipeline_one_definite =
        [](platform::webview::AppHandle, orc::ProviderSet, std::string, std::string, std::string, std::string,
           std::string, std::string, float, std::uint32_t output_rate, orc::Direction, orc::ClipTx clip,
           orc::TranslationHistory, orc::SharedFlag, std::chrono::steady_clock::time_point, std::uint64_t,
           std::optional<orc::SourceAudio>) { return tone_sentence(std::move(clip), output_rate); };
    // Quick phrases are spoken as 300 ms of 660 Hz.
    engines.tts = std::make_shared<test_support::FakeTts>([](const test_support::FakeTts::Call&) {
      return std::vector<pipeline::provider::TtsItem>{pipeline::provider::TtsChunk{tone(660, 7200, 24000), 24000}};
    });
    return s;
  }

  // Every pause and period a tenth of the product's, like the world's clock.
  static orc::BridgeTiming rig_timing() {
    orc::BridgeTiming t;
    t.blocking_sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d / kScale); };
    t.feeder.idle_sleep = 800us;
    t.feeder.level_window = 300ms;
    t.feeder.segment_rotation = 9s;
    t.writer.room_wait = 2ms;
    t.writer.push_wait = 5ms;
    t.monitors.duck_period = 10ms;
    t.monitors.health_period = 100ms;
    t.monitors.report_interval = 100ms;
    t.monitors.identity_period = 100ms;
    t.room.idle_sleep = 800us;
    t.room.silence_limit = 300ms;
    return t;
  }

  platform::webview::headless::Reply invoke(const std::string& cmd, Json args = Json::object()) {
    return backend->invoke("main", cmd, std::move(args));
  }
  Json ok(const std::string& cmd, Json args = Json::object()) {
    auto r = invoke(cmd, std::move(args));
    EXPECT_TRUE(r.ok) << cmd << ": " << r.error;
    return r.value;
  }
  // Prepares and starts a bridge on the meeting application; returns its generation.
  std::uint64_t start(const char* incoming_mode = "off") {
    const auto g = ok("bridge_prepare")["generation"].get<std::uint64_t>();
    const Json settings = {{"incomingApp", "com.example.meeting"},
                           {"incomingMode", incoming_mode},
                           {"engine", "realtime-openai"},
                           {"openaiApiKey", "sk-rig"},
                           {"captionEngine", "soniox"},
                           {"sonioxApiKey", "rig-key"},
                           {"quickPhrases", {"Hello there"}},
                           {"duckWhileSpeaking", false}};
    auto started = ok("bridge_start", {{"settings", settings}, {"generation", g}});
    EXPECT_EQ(started["phase"], "running");
    return started["generation"].get<std::uint64_t>();
  }
  void set_mode(const char* mode, std::uint64_t generation) {
    ok("bridge_set_mic_mode", {{"mode", mode}, {"generation", generation}});
  }
  std::vector<Json> ready_events() {
    std::lock_guard lock(mu);
    return ready;
  }
  std::vector<int> heard() {
    auto r = world.input_recording(meeting_input);
    return r.samples.empty() ? std::vector<int>{} : tones_heard(r.samples[0], r.rate);
  }
  void expect_source_wav(const Json& event) {
    const std::filesystem::path path = event["path"].get<std::string>();
    ASSERT_TRUE(std::filesystem::exists(path));
    // 44 header bytes and at least the 30 ms of 16-bit speech that made the session's tone audible.
    EXPECT_GT(std::filesystem::file_size(path), 44u + 2 * 480);
  }
};

TEST_F(BridgeRig, TranslatedSpeechThenPhraseAndTextReachTheMeetingUntilTheRouteMoves) {
  const auto g = start();
  EXPECT_FALSE(st->status().room_microphone);

  // Push to talk: the session hears the microphone and speaks into the virtual microphone.
  set_mode("translate", g);
  ASSERT_TRUE(eventually([&] { return heard() == std::vector<int>{440}; }, 20s));
  set_mode("mute", g);
  ASSERT_TRUE(eventually([&] { return ready_events().size() == 1; }, 20s));
  expect_source_wav(ready_events()[0]);

  // A quick phrase, then typed text: heard in that order after the translation.
  ok("bridge_say_phrase", {{"label", "Hello"}, {"text", "Hello there"}});
  ok("bridge_speak_text", {{"text", "typed words"}});
  ASSERT_TRUE(eventually(
      [&] {
        return heard() == std::vector<int>{440, 660, 880};
      },
      20s))
      << ::testing::PrintToString(heard());

  // Headphones plugged into the meeting's output change its route signature.
  world.set_property(speakers, {pa::hal::sel::kDataSource, pa::hal::scope::kOutput},
                     std::uint32_t(pa::hal::data_source::kHeadphones));
  ASSERT_TRUE(eventually([&] { return st->status().phase == state::Phase::Error; }, 20s));
  EXPECT_EQ(st->status().message, kRouteMessage);
  EXPECT_EQ(st->status().last_error, "audio device error: Selected audio device identity or playback route changed.");
  EXPECT_FALSE(st->has_bridge());
}

TEST_F(BridgeRig, AStopMidSegmentKeepsItsRecordingAndAStaleFaultChangesNothing) {
  const auto g = start();
  // A fault of an earlier bridge arrives late.
  state::stop_on_audio_fault(app, g - 1, "No microphone capture callbacks in the last 3s. old");
  set_mode("translate", g);
  ASSERT_TRUE(eventually([&] { return heard() == std::vector<int>{440}; }, 20s));
  EXPECT_EQ(st->status().phase, state::Phase::Running);
  EXPECT_FALSE(log.contains("audio fault; stopping bridge"));

  auto stopped = ok("bridge_stop");
  EXPECT_EQ(stopped["phase"], "idle");
  EXPECT_EQ(stopped["previousMicMode"], "translate");
  ASSERT_TRUE(eventually([&] { return ready_events().size() == 1; }, 20s));
  expect_source_wav(ready_events()[0]);
}

TEST_F(BridgeRig, CaptionsOnlyTapsTheMeetingAndWatchesItsRoute) {
  const auto g = start("captions-only");
  ASSERT_TRUE(st->has_bridge());
  // The incoming feeder hands the meeting's audio to the caption runner the settings chose.
  ASSERT_TRUE(eventually([&] { return engines.captions().size() == 1; }, 20s));
  const auto call = engines.captions()[0];
  EXPECT_EQ(call.runner, "soniox");
  EXPECT_EQ(call.key, "rig-key");
  EXPECT_EQ(call.generation, g);
  // The route-health monitor reports the tapped route healthy.
  ASSERT_TRUE(eventually(
      [&] {
        for (auto& e : backend->events("main"))
          if (e["event"] == "audio-route-health" && e["payload"]["error"] == "") return true;
        return false;
      },
      20s));
  EXPECT_EQ(ok("bridge_stop")["phase"], "idle");
  engines.clear_captions();
}

}  // namespace

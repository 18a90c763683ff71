// The audio engine stand-in: what a running engine records and hands its tap, on which thread, the
// faults the capture code must survive, and the audit of engines nobody released.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/audio/engine.hpp"
#include "platform/audio/system.hpp"
#include "platform/audio/world.hpp"
#include "support/audio_world.hpp"

using namespace platform::audio;
using namespace std::chrono_literals;

namespace {

// Keeps a copy of what each tap call received, with the same index in every vector for the same
// buffer. The block stores a pointer to this object, so no tap call may come after it is gone.
struct Taps {
  std::mutex m;
  std::vector<std::vector<float>> first_channel;
  std::vector<std::uint32_t> channels;
  std::vector<double> rates;
  std::vector<std::thread::id> threads;
  av::TapBlock block() {
    return [this](const av::PcmBuffer& b) {
      std::lock_guard lock(m);
      // Copies the samples of channel 0, so the test can look at them after the tap has returned.
      first_channel.emplace_back(b.float_channel(0), b.float_channel(0) + b.frame_length());
      channels.push_back(b.format()->channels);
      rates.push_back(b.format()->sample_rate);
      threads.push_back(std::this_thread::get_id());
    };
  }
  std::size_t count() {
    std::lock_guard lock(m);
    return first_channel.size();
  }
};

// Runs `cycles` IO cycles of 512 frames at 48 kHz on the manual clock and lets the taps catch up.
void run_cycles(World& w, hal::ObjectID device, int cycles) {
  // Seven cycles are 7 x 512 x 10^9 / 48000 = 74,666,666 ns after rounding down. The extra 1000 ns
  // pushes the clock past the last deadline, and is tiny next to the 10.7 ms until the next.
  audio_clock().advance(std::chrono::nanoseconds(std::int64_t(cycles) * 512 * 1'000'000'000 / 48000 + 1000));
  ASSERT_TRUE(w.await_io(device));
  ASSERT_TRUE(av::await_engine_taps());
}

// Two inputs that can be told apart by their data: the default microphone gives one channel of a
// 440 Hz sine, the USB headset two channels of a constant 0.25.
struct EngineWorld {
  World w{test_support::checked_world()};
  hal::ObjectID mic, usb;
  EngineWorld() {
    auto m = presets::builtin_microphone();
    m.source = Source::sine(440);
    mic = w.add_device(m);
    auto u = presets::usb_headset();
    u.streams[0].channels = 2;
    u.source = Source::constant(0.25f);
    usb = w.add_device(u);
    w.set_default(true, mic);
    w.privacy().set_microphone_status(mic_status::kAuthorized);
  }
};

TEST(AudioEngine, VoiceProcessingRecordsTheDefaultInputInMonoOnItsOwnThread) {
  EngineWorld e;
  auto engine = av::AudioEngine::create();
  std::string error;
  ASSERT_TRUE(engine->input_node().set_voice_processing_enabled(true, error));
  // With voice processing the unit follows the default input whatever was set.
  ASSERT_EQ(engine->input_node().set_current_device(e.usb), hal::status::kOk);
  // The call that set the USB headset reported success, so only reading the device back shows that
  // the microphone is the one in use.
  hal::ObjectID current = 0;
  ASSERT_EQ(engine->input_node().current_device(current), hal::status::kOk);
  EXPECT_EQ(current, e.mic);
  EXPECT_EQ(engine->input_node().output_format(0), av::Format::standard(48000, 1));
  Taps taps;
  engine->input_node().install_tap(0, 4096, taps.block());
  ASSERT_TRUE(engine->start(error)) << error;
  // Seven cycles give 3584 frames, short of the 4096 the tap asked for, so nothing is delivered.
  // The nine that follow bring the total to 8192 frames, which is exactly two buffers.
  run_cycles(e.w, e.mic, 7);
  EXPECT_EQ(taps.count(), 0u);
  run_cycles(e.w, e.mic, 9);
  ASSERT_EQ(taps.count(), 2u);
  EXPECT_EQ(taps.channels[0], 1u);
  EXPECT_EQ(taps.rates[0], 48000);
  EXPECT_NE(taps.threads[0], std::this_thread::get_id());
  // The second buffer continues the sine where the first ended.
  const auto& b = taps.first_channel[1];
  // Sample 10 of the second buffer is frame 4096 + 10 of the recording. A lost or repeated frame
  // between the buffers would shift the phase and miss the expected value.
  EXPECT_NEAR(b[10], 0.5 * std::sin(2 * M_PI * 440 * (4096 + 10) / 48000.0), 1e-4);
  engine->input_node().remove_tap(0);
  engine->stop();
  EXPECT_FALSE(e.w.io_running(e.mic));
}

TEST(AudioEngine, APinnedDeviceGivesItsOwnChannels) {
  EngineWorld e;
  auto engine = av::AudioEngine::create();
  ASSERT_EQ(engine->input_node().set_current_device(e.usb), hal::status::kOk);
  // A refused device leaves the earlier choice in place: the format read next still has the
  // headset's two channels.
  EXPECT_EQ(engine->input_node().set_current_device(12345), hal::status::kBadDevice);
  EXPECT_EQ(engine->input_node().output_format(0), av::Format::standard(48000, 2));
  Taps taps;
  engine->input_node().install_tap(0, 4096, taps.block());
  std::string error;
  ASSERT_TRUE(engine->start(error)) << error;
  // Eight cycles of 512 frames fill one buffer of 4096.
  run_cycles(e.w, e.usb, 8);
  ASSERT_EQ(taps.count(), 1u);
  EXPECT_EQ(taps.channels[0], 2u);
  EXPECT_FLOAT_EQ(taps.first_channel[0][100], 0.25f);
  engine->stop();
}

TEST(AudioEngine, FaultsComeFromTheWorld) {
  EngineWorld e;
  auto engine = av::AudioEngine::create();
  auto& node = engine->input_node();
  std::string error;

  av::engine_faults::refuse_voice_processing(e.w, "voice processing unavailable", 1);
  EXPECT_FALSE(node.set_voice_processing_enabled(true, error));
  EXPECT_EQ(error, "voice processing unavailable");
  EXPECT_FALSE(node.voice_processing_enabled());

  EXPECT_TRUE(node.supports_ducking());
  // Unlike the counted faults around it, this one lasts, which is why the question is asked twice.
  av::engine_faults::no_ducking(e.w);
  EXPECT_FALSE(node.supports_ducking());
  EXPECT_FALSE(node.supports_ducking());

  ASSERT_EQ(node.set_current_device(e.usb), hal::status::kOk);
  // The next two reads report the microphone though the headset is pinned; the third tells the
  // truth again. Only the answer drifts, the pin itself stays.
  av::engine_faults::drift(e.w, e.mic, 2);
  for (hal::ObjectID want : {e.mic, e.mic, e.usb}) {
    hal::ObjectID got = 0;
    node.current_device(got);
    EXPECT_EQ(got, want);
  }

  av::engine_faults::bad_format(e.w, 1);
  auto bad = node.output_format(0);
  // Accepts each form a useless format can take: none at all, a rate that is not positive, or no
  // channels. Writing the rate test as a negated comparison also catches NaN, which compares false
  // with everything.
  EXPECT_TRUE(!bad || !(bad->sample_rate > 0) || bad->channels == 0);
  EXPECT_EQ(node.output_format(0), av::Format::standard(48000, 2));

  av::engine_faults::tap_throws(e.w, "SomeException", "config change pending");
  try {
    node.install_tap(0, 4096, [](const av::PcmBuffer&) {});
    ADD_FAILURE() << "no exception";
  } catch (const PlatformException& x) {
    EXPECT_EQ(x.name, "SomeException");
    EXPECT_EQ(x.reason, "config change pending");
  }
  // The exception used up the fault, and the same node takes a tap on the second try.
  node.install_tap(0, 4096, [](const av::PcmBuffer&) {});

  av::engine_faults::fail_start(e.w, "engine would not start", 2);
  EXPECT_FALSE(engine->start(error));
  EXPECT_FALSE(engine->start(error));
  EXPECT_EQ(error, "engine would not start");
  // A failed start must not leave the device running. The third start then succeeds on the same
  // engine with the tap still installed.
  EXPECT_FALSE(e.w.io_running(e.usb));
  EXPECT_TRUE(engine->start(error));
  EXPECT_TRUE(e.w.io_running(e.usb));
  engine->stop();
}

TEST(AudioEngine, DeliversNothingAfterAConfigurationChangeUntilRestarted) {
  EngineWorld e;
  auto engine = av::AudioEngine::create();
  Taps taps;
  engine->input_node().install_tap(0, 4096, taps.block());
  std::string error;
  ASSERT_TRUE(engine->start(error));
  av::post_configuration_change();
  // Sixteen cycles would have filled two buffers had the engine still been delivering.
  run_cycles(e.w, e.mic, 16);
  EXPECT_EQ(taps.count(), 0u);
  engine->stop();
  ASSERT_TRUE(engine->start(error));
  // One buffer's worth of cycles after the restart gives exactly one buffer, so nothing from
  // before it is counted.
  run_cycles(e.w, e.mic, 8);
  EXPECT_EQ(taps.count(), 1u);
  engine->stop();
}

TEST(AudioEngine, StopDoesNotWaitForARunningTap) {
  EngineWorld e;
  auto engine = av::AudioEngine::create();
  std::atomic<bool> entered{false}, release{false};
  engine->input_node().install_tap(0, 4096, [&](const av::PcmBuffer&) {
    entered = true;
    while (!release) std::this_thread::yield();
  });
  std::string error;
  ASSERT_TRUE(engine->start(error));
  // 100 ms covers nine cycles, or 4608 frames, enough for one buffer. run_cycles() cannot be used
  // here, because it waits for the taps and this one spins until the test releases it.
  audio_clock().advance(100ms);
  ASSERT_TRUE(e.w.await_io(e.mic));
  while (!entered) std::this_thread::yield();
  engine->input_node().remove_tap(0);
  engine->stop();  // returns while the block still spins
  EXPECT_FALSE(release.load());
  // The tap must be released before the wait below, and the wait must end before the test does,
  // since the block refers to the two local flags.
  release = true;
  EXPECT_TRUE(av::await_engine_taps());
}

TEST(AudioEngine, AnUndecidedUserIsAskedAndHeardAsSilenceUntilGranted) {
  EngineWorld e;
  e.w.privacy().set_microphone_status(mic_status::kNotDetermined);
  auto engine = av::AudioEngine::create();
  Taps taps;
  engine->input_node().install_tap(0, 4096, taps.block());
  std::string error;
  ASSERT_TRUE(engine->start(error));
  EXPECT_EQ(e.w.privacy().prompts_shown(), 1);
  run_cycles(e.w, e.mic, 8);
  e.w.privacy().answer_prompts(true);
  run_cycles(e.w, e.mic, 8);
  ASSERT_EQ(taps.count(), 2u);
  // A sine would have positive samples, so a maximum of 0 means it was not heard. The second
  // buffer is filled after the answer and comes close to the source's amplitude of 0.5.
  EXPECT_EQ(*std::max_element(taps.first_channel[0].begin(), taps.first_channel[0].end()), 0.0f);
  EXPECT_GT(*std::max_element(taps.first_channel[1].begin(), taps.first_channel[1].end()), 0.4f);
  engine->stop();
}

TEST(AudioEngine, AnEngineNotReleasedIsNamedByTheAudit) {
  std::vector<std::string> leaks;
  std::shared_ptr<av::AudioEngine> kept;
  {
    auto options = test_support::checked_world();
    options.on_leaks = [&](const std::vector<std::string>& l) { leaks = l; };
    World w(options);
    // Compared with the count taken just before, so the check does not depend on engines alive
    // elsewhere.
    const int before = av::engines_alive();
    kept = av::AudioEngine::create();
    EXPECT_EQ(av::engines_alive(), before + 1);
  }
  ASSERT_EQ(leaks.size(), 1u);
  EXPECT_NE(leaks[0].find("audio engine"), std::string::npos);
  kept.reset();
}

}  // namespace

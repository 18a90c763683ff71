// Opening the microphone as a ring: the refusals that start nothing, the echo-cancellation check,
// the texts of native failures, the callback under the real-time audit, and a real capture heard
// through the ring.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "audio/capture/capture.hpp"
#include "diagnostics/capture_log.hpp"
#include "error/ov_error.hpp"
#include "platform/audio/engine.hpp"
#include "platform/audio/realtime.hpp"
#include "platform/audio/scenario.hpp"
#include "platform/audio/world.hpp"
#include "support/audio_world.hpp"

using namespace platform::audio;
using namespace std::chrono_literals;

namespace {

WorldOptions scaled() {
  auto o = test_support::checked_world();
  o.clock = ClockMode::Scaled;
  o.clock_scale = 10;
  return o;
}

// A world with two inputs: the built-in microphone with a 440 Hz tone as the default, and a USB
// headset that most cases open by name. w is declared first, so it exists before the constructor
// adds devices and is still alive while the destructor waits for the release queue.
struct Mics {
  World w{scaled()};
  hal::ObjectID mic, usb;
  Mics() {
    auto m = presets::builtin_microphone();
    m.source = Source::sine(440);
    mic = w.add_device(m);
    usb = w.add_device(presets::usb_headset());
    w.set_default(true, mic);
    w.privacy().set_microphone_status(mic_status::kAuthorized);
  }
  ~Mics() {
    audio::capture::wait_for_release();
    sleep_for(2100ms);  // the release queue's own delayed blocks
  }
  bool nothing_running() const { return !w.io_running(mic) && !w.io_running(usb); }
};

std::string open_error(const std::string& name, bool echo) {
  try {
    audio::capture::open_input(name, echo);
  } catch (const OvError& e) {
    EXPECT_EQ(e.kind(), OvError::Kind::AudioDeviceFailed);
    return e.payload();
  }
  return "opened";
}

// Each case starts from a new Mics, applies its arrange step, and expects one exact error text and
// no trace of an attempt: no device input running, no permission prompt, no engine left over.
TEST(CaptureStream, RefusalsStartNothing) {
  const std::string echo_text =
      "System echo cancellation could not start. Retry, or set both the meeting application and Bridge to play "
      "through headphones.";
  const std::string denied_text =
      "macOS does not allow Orvenna to use the microphone. Open System Settings → Privacy & Security → "
      "Microphone, turn on Orvenna, then start again.";
  // The first name needs its explicit length of 11: built from the literal alone, the string would
  // end at the zero byte and be plain "USB". The error reports position 3, the index of that byte.
  const struct {
    const char* what;
    std::string name;
    bool echo;
    std::function<void(Mics&)> arrange;
    std::string error;
  } cases[] = {
      {"interior NUL", std::string("USB\0Headset", 11), false, [](Mics&) {},
       "device name has interior NUL: nul byte found in provided data at position: 3"},
      {"denied", "USB Headset", false, [](Mics& m) { m.w.privacy().set_microphone_status(mic_status::kDenied); },
       denied_text},
      {"restricted", "USB Headset", true, [](Mics& m) { m.w.privacy().set_microphone_status(mic_status::kRestricted); },
       denied_text},
      {"voice processing refused", "USB Headset", true,
       [](Mics& m) { av::engine_faults::refuse_voice_processing(m.w, "no"); }, echo_text},
      {"fell back to the device-bound capture", "USB Headset", true,
       [](Mics& m) { av::engine_faults::fail_start(m.w, "no", 2); }, echo_text},
      {"native text", "Nowhere", false, [](Mics&) {}, "Nowhere: Selected microphone is unavailable: Nowhere"},
      {"empty native text", "USB Headset", true,
       [](Mics& m) {
         av::engine_faults::refuse_voice_processing(m.w, "no");
         av::engine_faults::drift(m.w, m.mic, 8);
       },
       "AVAudioEngine: failed to start capture for USB Headset"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Mics m;
    c.arrange(m);
    // A baseline, so the count need not start at zero. It is compared only after wait_for_release,
    // because an engine may still be on its way out until then.
    const int engines = av::engines_alive();
    EXPECT_EQ(open_error(c.name, c.echo), c.error);
    EXPECT_TRUE(m.nothing_running());
    EXPECT_EQ(m.w.privacy().prompts_shown(), 0);
    audio::capture::wait_for_release();
    EXPECT_EQ(av::engines_alive(), engines);
  }
}

TEST(CaptureStream, TheCallbackOnlyPushesAndKeepsTheFirstTenSeconds) {
  auto [producer, consumer] = rt::SpscRing<float>::make(audio::capture::kRingSamples);
  std::vector<float> block(4000);
  realtime::clear_violations();
  {
    realtime::Scope rt;
    // 170'000 / 4000 + 1 is 43 blocks, or 172,000 samples, more than the ring holds. Each sample
    // carries its own index, which a float stores exactly up to 2^24, so the values popped later
    // tell which samples were kept.
    for (std::size_t n = 0; n < 170'000 / block.size() + 1; ++n) {
      for (std::size_t i = 0; i < block.size(); ++i) block[i] = float(n * block.size() + i);
      audio::capture::macos_backend::capture_callback(block.data(), std::uint32_t(block.size()), &producer);
    }
    audio::capture::macos_backend::capture_callback(nullptr, 5, &producer);
    audio::capture::macos_backend::capture_callback(block.data(), 0, &producer);
    audio::capture::macos_backend::capture_callback(block.data(), 5, nullptr);
  }
  EXPECT_TRUE(realtime::violations().empty());
  ASSERT_EQ(consumer.available(), audio::capture::kRingSamples);
  std::vector<float> out(audio::capture::kRingSamples);
  consumer.pop(std::span<float>(out));
  // 0 at the front and capacity - 1 at the back show that a full ring drops the new samples and
  // keeps the old ones.
  EXPECT_EQ(out.front(), 0.0f);
  EXPECT_EQ(out.back(), float(audio::capture::kRingSamples - 1));
  {
    realtime::Scope rt;  // into an empty ring
    audio::capture::macos_backend::capture_callback(block.data(), 10, &producer);
  }
  EXPECT_TRUE(realtime::violations().empty());
  EXPECT_EQ(consumer.available(), 10u);
}

// The frequency of a tone from its zero crossings.
double frequency(const std::vector<float>& s, double rate) {
  // Places each upward crossing between two samples by a straight line: -0.2 at i - 1 and 0.6 at i
  // give i - 0.6 / 0.8 = i - 0.75. The signs on either side keep the divisor above zero.
  std::vector<double> crossings;
  for (std::size_t i = 1; i < s.size(); ++i)
    if (s[i - 1] < 0 && s[i] >= 0) crossings.push_back(double(i) - s[i] / (s[i] - s[i - 1]));
  if (crossings.size() < 2) return 0;
  // N crossings span N - 1 periods: at a rate of 16000, crossings at 0, 40 and 80 give 16000 * 2 /
  // 80 = 400 Hz.
  return rate * double(crossings.size() - 1) / (crossings.back() - crossings.front());
}

TEST(CaptureStream, AnEchoCancelledBuiltInMicrophoneHearsItsTone) {
  World w(scaled());
  load_scenario(w, default_scenario(), ".");
  hal::ObjectID builtin = 0;
  for (auto d : w.devices()) {
    std::optional<std::string> name;
    hal::get_string(d, {hal::sel::kName}, name);
    if (name == "Built-in Microphone") builtin = d;
  }
  ASSERT_NE(builtin, 0u);
  w.set_source(builtin, Source::sine(440));
  w.set_default(true, builtin);
  {
    diagnostics::testing::CaptureLog log;
    auto stream = audio::capture::open_input("Built-in Microphone", true);
    EXPECT_EQ(stream->sample_rate(), 16000u);
    EXPECT_EQ(log.messages("pipeline"), std::vector<std::string>{"echo cancellation engaged for Built-in Microphone"});
    auto samples = stream->take_consumer();
    // 20,000 samples are 1.25 s of sound at 16000; the wait gives up after 5000 sleeps of 1 ms and
    // leaves the ASSERT to fail.
    for (int i = 0; i < 5000 && samples.available() < 20000; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_GE(samples.available(), 20000u);
    std::vector<float> got(samples.available());
    samples.pop(std::span<float>(got));
    // Past the converter's start-up, the tone is 440 Hz within 0.5 %.
    std::vector<float> steady(got.begin() + 2000, got.end());
    EXPECT_NEAR(frequency(steady, 16000), 440, 2.2);
    // Zero crossings say nothing of loudness, so the peak is checked as well.
    EXPECT_GT(*std::max_element(steady.begin(), steady.end()), 0.3f);
  }
  // The block above has ended, so the stream is gone before this wait, and the world w still
  // exists while the release finishes.
  audio::capture::wait_for_release();
  sleep_for(2100ms);
}

}  // namespace

// The level check: what it reports for silence, a tone and no data, which microphone it may open,
// and the refusals that touch no device. On a scaled clock, so the 3 s measurement takes 0.3 s.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "audio/capture/capture.hpp"
#include "error/ov_error.hpp"
#include "permissions/check.hpp"
#include "platform/audio/world.hpp"
#include "support/audio_world.hpp"

using namespace platform::audio;
using namespace std::chrono_literals;
using permissions::AudioTarget;

namespace {

// An audio world with a sounding headset, a silent default microphone, a virtual microphone and a
// speaker, with microphone access granted. Members are destroyed in reverse order, so `app` goes
// before the world it was used with.
struct CheckWorld {
  // The options are filled in by a lambda because the clock mode has to be set before the World is
  // constructed.
  World w{[] {
    auto o = test_support::checked_world();
    o.clock = ClockMode::Scaled;
    o.clock_scale = 10;
    return o;
  }()};
  state::AppState app;
  hal::ObjectID mic, usb, virt;
  CheckWorld() {
    mic = w.add_device(presets::builtin_microphone());
    auto u = presets::usb_headset();
    u.source = Source::sine(440, 0.5f);
    usb = w.add_device(u);
    virt = w.add_device(presets::virtual_microphone());
    // The flag tells input from output: true makes the built-in microphone the default input,
    // false below makes the speaker just added the default output.
    w.set_default(true, mic);
    w.add_device(presets::builtin_speaker());
    w.set_default(false, w.devices().back());
    w.privacy().set_microphone_status(mic_status::kAuthorized);
  }
  ~CheckWorld() {
    // Runs before any member is destroyed, so capture work still being released finds the world
    // alive.
    audio::capture::wait_for_release();
    sleep_for(2100ms);  // the release queue's own delayed blocks
  }
  std::string run(AudioTarget target, std::optional<std::string> device, std::string bundle = "com.example.meet") {
    try {
      auto r = rt::block_on(permissions::check_audio_input(app, target, std::move(device), std::move(bundle)));
      // The peak of a sine depends on which samples were caught, so "audible" stands alone. Other
      // states carry six decimals, as in "silent 0.000000".
      return r.state + (r.state == "audible" ? "" : " " + std::to_string(r.peak));
    } catch (const error::OvError& e) {
      return "error: " + e.payload();
    }
  }
};

TEST(AudioInputCheck, MeasuresTheChosenMicrophone) {
  CheckWorld c;
  EXPECT_EQ(c.run(AudioTarget::Microphone, std::string("USB Headset")), "audible");
  EXPECT_EQ(c.run(AudioTarget::Microphone, std::nullopt), "silent 0.000000");  // the default: zeros
  EXPECT_FALSE(c.w.io_running(c.usb) || c.w.io_running(c.mic));
  // The lifecycle lock must be free again after a check, or the next one would be refused.
  EXPECT_TRUE(c.app.lifecycle.try_lock().has_value());
}

TEST(AudioInputCheck, RefusalsAndTheirTexts) {
  CheckWorld c;
  // This name gets the same answer as one that matches no device, and afterwards the virtual
  // microphone's IO is not running.
  EXPECT_EQ(c.run(AudioTarget::Microphone, std::string("Orvenna Microphone")),
            "error: Selected microphone is unavailable");
  EXPECT_EQ(c.run(AudioTarget::Microphone, std::string("Nowhere")), "error: Selected microphone is unavailable");
  EXPECT_FALSE(c.w.io_running(c.virt));

  c.w.privacy().set_microphone_status(mic_status::kDenied);
  EXPECT_EQ(c.run(AudioTarget::Microphone, std::string("USB Headset")), "error: Microphone permission is required");

  // Counts the reads of the device list. An unchanged count after the refusal shows that the busy
  // lock is tested before any device is looked up.
  const int reads = c.w.get_count(hal::sel::kDevices);
  {
    auto held = c.app.lifecycle.try_lock();
    ASSERT_TRUE(held);
    EXPECT_EQ(c.run(AudioTarget::Microphone, std::string("USB Headset")),
              "error: Stop translation before checking audio");
  }
  EXPECT_EQ(c.w.get_count(hal::sel::kDevices), reads);
}

// A meeting capture that hands over a ring nobody fills.
class QuietMeeting final : public pipeline::orchestrator::CaptureStream {
 public:
  std::uint32_t sample_rate() const override { return 16000; }
  // Only the consumer half is kept. Nothing can be pushed after this, so the measurement runs out
  // with "no-data" and not "silent".
  rt::RingConsumer<float> take_consumer() override { return rt::SpscRing<float>::make(16).second; }
};

TEST(AudioInputCheck, SystemTargetGoesThroughTheMeetingCapture) {
  CheckWorld c;
  permissions::set_system_audio_opener({});
  EXPECT_EQ(c.run(AudioTarget::System, std::nullopt), std::string("error: ") + permissions::kSystemAudioUnavailable);
  // Declared before the opener that writes to it by reference; that opener is replaced before this
  // goes out of scope.
  std::string opened_for;
  permissions::set_system_audio_opener([&](const std::string& bundle) {
    opened_for = bundle;
    return std::make_unique<QuietMeeting>();
  });
  EXPECT_EQ(c.run(AudioTarget::System, std::nullopt), "no-data 0.000000");
  EXPECT_EQ(opened_for, "com.example.meet");
  permissions::set_system_audio_opener(
      [](const std::string&) -> std::unique_ptr<pipeline::orchestrator::CaptureStream> {
        throw error::OvError::audio_device_failed("the meeting is not running");
      });
  EXPECT_EQ(c.run(AudioTarget::System, std::nullopt), "error: the meeting is not running");
  // The opener outlives a single check, so it is cleared here to keep it from reaching later
  // tests.
  permissions::set_system_audio_opener({});
}

}  // namespace

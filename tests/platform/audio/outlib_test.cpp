// The output library over the simulated audio system: which devices it lists, names it cannot read,
// the sample format it reads from a device's stream, step failures with their own texts, and a
// stream destroyed while its render callback runs.
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "platform/audio/outlib.hpp"
#include "platform/audio/world.hpp"
#include "support/audio_world.hpp"

using namespace platform::audio;
using namespace std::chrono_literals;

namespace {

// Requires a device with at least one output stream, because front() on an empty list is
// undefined. Only three fields are written, so the others keep StreamFormat's own defaults.
void set_format(World& w, hal::ObjectID device, std::uint32_t flags, std::uint32_t bits, std::uint32_t channels = 2) {
  hal::StreamFormat f;
  f.format_flags = flags;
  f.bits_per_channel = bits;
  f.channels_per_frame = channels;
  w.set_property(w.streams(device, hal::scope::kOutput).front(), {hal::sel::kStreamFormat}, f);
}

// Turns a call's outcome into text so that success and failure can be compared in one line. Only
// outlib::Error is caught; another exception type leaves the function and fails the test.
std::string error_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const outlib::Error& e) {
    return e.what();
  }
  return "no error";
}

TEST(OutputLibrary, ListsOutputDevicesAndReadsTheirSampleFormat) {
  World w(test_support::checked_world());
  // The microphone goes in first, so a listing that did not filter by direction would return two
  // devices and put the wrong one in front.
  w.add_device(presets::builtin_microphone());
  auto spk = w.add_device(presets::builtin_speaker());
  auto devices = outlib::output_devices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].id(), spk);
  EXPECT_EQ(devices[0].name(), "Built-in Speakers");

  const struct {
    std::uint32_t flags, bits;
    std::string format;
  } cases[] = {
      {1, 32, "f32"},
      {1, 64, "f64"},
      {4, 16, "i16"},
      {0, 16, "u16"},
      {4, 8, "i8"},
      {0, 32, "u32"},
      {1, 24, "unsupported float sample size: 24 bits"},
  };
  // The Device was made before the loop, so a row passes only if default_output_config reads the
  // stream's format anew on each call. For example, flags 4 with 16 bits must give "i16" and flags
  // 0 with the same 16 bits "u16". The last row throws instead, and its text lands in the same
  // variable, so one comparison serves both outcomes.
  for (const auto& c : cases) {
    set_format(w, spk, c.flags, c.bits);
    std::string got;
    try {
      auto config = devices[0].default_output_config();
      got = std::string(outlib::to_text(config.sample_format));
      EXPECT_EQ(config.channels, 2);
      EXPECT_EQ(config.sample_rate, 48000u);
    } catch (const outlib::Error& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.format);
  }
}

TEST(OutputLibrary, EveryStepFailsWithItsOwnTextAndNamesCanBeUnreadable) {
  World w(test_support::checked_world());
  auto spk = w.add_device(presets::builtin_speaker());
  outlib::Device d(spk);
  // Runs configuration, build and play in that order, so error_of reports the first step that
  // throws. The stream is local and is gone when the lambda returns, which leaves the device free
  // for the next attempt.
  auto build = [&] {
    auto s = d.build_output_stream<float>(d.default_output_config().config(), [](std::span<float>) {}, {});
    s.play();
  };
  outlib::fail(w, outlib::Step::OutputDevices, "one", hal::kUnknownObject, 1);
  EXPECT_EQ(error_of([] { outlib::output_devices(); }), "one");
  outlib::fail(w, outlib::Step::DeviceName, "two", spk, 1);
  EXPECT_EQ(error_of([&] { d.name(); }), "two");
  outlib::fail(w, outlib::Step::DefaultOutputConfig, "three", spk, 1);
  EXPECT_EQ(error_of([&] { d.default_output_config(); }), "three");
  // The configuration step passes here and the build throws, so play is not reached. The next case
  // lets the build pass and fails in play.
  outlib::fail(w, outlib::Step::BuildOutputStream, "four", spk, 1);
  EXPECT_EQ(error_of(build), "four");
  outlib::fail(w, outlib::Step::Play, "five", spk, 1);
  EXPECT_EQ(error_of(build), "five");
  EXPECT_EQ(error_of(build), "no error");  // each failure was once

  EXPECT_EQ(error_of([&] {
              d.build_output_stream<std::int16_t>({2, 48000, {}}, [](std::span<std::int16_t>) {}, {});
            }),
            "the stream configuration is not supported by the device");
  // Three different causes follow: a read that succeeds with a null value, a string ending in
  // 0xC3, which opens a two-byte UTF-8 sequence and lacks its second byte, and a read that fails.
  // The malformed name is still set for the last one, so the failed status has to be reported
  // before the text is looked at.
  w.set_property(spk, {hal::sel::kName}, hal::Value(std::monostate{}));
  EXPECT_EQ(error_of([&] { d.name(); }), "the device has no name");
  w.set_property(spk, {hal::sel::kName}, hal::Value(std::string("Sp\xc3")));
  EXPECT_EQ(error_of([&] { d.name(); }), "the device name is not valid UTF-8");
  w.fail_get({spk, hal::sel::kName}, hal::status::kUnspecified, 1);
  EXPECT_EQ(error_of([&] { d.name(); }), "cannot read the device name: 'what'");
}

TEST(OutputLibrary, DestroyingAStreamWaitsOutTheRenderInProgress) {
  auto o = test_support::checked_world();
  o.clock = ClockMode::Scaled;
  World w(o);
  auto spk = w.add_device(presets::builtin_speaker());
  outlib::Device d(spk);
  // The callback sets inside, the test sets release and the closer sets returned. They are
  // declared before the stream because its callback holds references to them.
  std::atomic<bool> inside{false}, release{false}, returned{false};
  std::optional<outlib::Stream> stream =
      d.build_output_stream<float>(d.default_output_config().config(),
                                   [&](std::span<float> out) {
                                     std::fill(out.begin(), out.end(), 0.f);
                                     if (returned.load()) ADD_FAILURE() << "rendered after the stream was destroyed";
                                     inside.store(true);
                                     while (!release.load()) std::this_thread::yield();
                                   },
                                   {});
  stream->play();
  while (!inside.load()) std::this_thread::yield();
  // The reset needs its own thread: it blocks until the callback leaves, and the callback leaves
  // only after this thread sets release.
  std::thread closer([&] {
    stream.reset();
    returned.store(true);
  });
  // Gives the closer time to enter the reset. If destruction did not wait for the callback,
  // returned would most likely be true by now.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(returned.load());
  release.store(true);
  closer.join();
  EXPECT_TRUE(returned.load());
  EXPECT_FALSE(w.io_running(spk));
}

}  // namespace

// Device IO of the simulated audio system: cycles paced by the clock, echo couplings, unplugging a
// device under its clients, the real-time audit of client callbacks, and scenario sources and
// recordings.
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sndfile.h>

#include "platform/audio/io.hpp"
#include "platform/audio/scenario.hpp"
#include "platform/audio/system.hpp"
#include "platform/audio/world.hpp"
#include "support/audio_world.hpp"

using namespace platform::audio;
using namespace std::chrono_literals;

namespace {

// In these worlds device cycles are run by step_io() on request, so a test knows exactly how many
// frames were played or heard.
WorldOptions stepped() {
  auto o = test_support::checked_world();
  o.io = IOMode::Stepped;
  return o;
}

// Plays one value on both channels of an interleaved float block, which is why it writes frames x
// 2 samples. The optional counter is kept as a pointer and must outlive the client.
OutputClient constant_output(float value, std::atomic<int>* renders = nullptr) {
  OutputClient c;
  c.type = SampleType::F32;
  c.channels = 2;
  c.render = [value, renders](void* block, std::uint32_t frames) {
    auto* out = static_cast<float*>(block);
    for (std::uint32_t i = 0; i < frames * 2; ++i) out[i] = value;
    if (renders) renders->fetch_add(1);
  };
  return c;
}

TEST(DeviceIO, ThreadedCyclesRunExactlyWhenTheyFallDue) {
  World w(test_support::checked_world());
  auto spk = w.add_device(presets::builtin_speaker());
  std::atomic<int> renders{0};
  auto client = w.add_output_client(spk, constant_output(0.f, &renders));
  // 512 frames at 48 kHz: cycle k falls due 10,666,666 ns x k (rounded down) after the start.
  const struct {
    std::chrono::nanoseconds advance;
    int cycles;  // due in total after the advance
  } steps[] = {
      {0ns, 0},          {10'666'665ns, 0}, {1ns, 1},
      {10'666'666ns, 1}, {1ns, 2},          {53'333'333ns, 7},  // five periods at once: every one of them runs
      {1s, 100},
  };
  // The first step stops 1 ns short of cycle 1 and the next reaches it. Cycle 2 is due at
  // 21,333,333 ns, not at 2 x 10,666,666, so it too needs one more nanosecond. The sixth step ends
  // at 74,666,666 ns, the deadline of cycle 7, and the last at 1,074,666,666 ns, which is 100.75
  // periods.
  for (const auto& s : steps) {
    audio_clock().advance(s.advance);
    ASSERT_TRUE(w.await_io(spk));
    // Give a cycle that should not run the chance to run anyway.
    std::this_thread::sleep_for(2ms);
    EXPECT_EQ(w.io_cycles(spk), s.cycles) << "after +" << s.advance.count() << " ns";
    EXPECT_EQ(renders.load(), s.cycles);
  }
  w.remove_io_client(client);
  EXPECT_FALSE(w.io_running(spk));
}

TEST(DeviceIO, TheMicrophoneHearsItsSourceAndTheCoupledSpeakerOneCycleLate) {
  World w(stepped());
  auto spk = w.add_device(presets::builtin_speaker());
  auto mic = w.add_device(presets::builtin_microphone());
  w.set_buffer_size(spk, 4);
  w.set_buffer_size(mic, 4);
  w.set_source(mic, Source::constant(0.1f));
  w.couple_echo(spk, mic, 0.25f);
  auto out = w.add_output_client(spk, constant_output(0.5f));
  auto rec = w.record_from(mic);
  // The speaker plays both of its cycles before the microphone runs, yet the microphone's first
  // four frames hold only its source. The echo joins in its second cycle with 0.5 x 0.25 = 0.125
  // on top of 0.1.
  w.step_io(spk, 2);
  w.step_io(mic, 2);
  auto heard = w.input_recording(rec);
  ASSERT_EQ(heard.channels, 1u);
  ASSERT_EQ(heard.frames(), 8u);
  for (std::size_t i = 0; i < 8; ++i) EXPECT_FLOAT_EQ(heard.samples[0][i], i < 4 ? 0.1f : 0.1f + 0.125f) << i;
  w.remove_io_client(rec);
  w.remove_io_client(out);
}

TEST(DeviceIO, IntegerBlocksAreRecordedExactlyAndALoopbackDeviceHearsItsOutput) {
  World w(stepped());
  auto vmic = w.add_device(presets::virtual_microphone());
  w.set_buffer_size(vmic, 2);
  w.record_output(vmic);
  OutputClient c;
  c.type = SampleType::U16;
  c.channels = 2;
  c.render = [](void* block, std::uint32_t frames) {
    auto* out = static_cast<std::uint16_t*>(block);
    // Unsigned 16-bit samples have their zero at 32768. So 49152 becomes (49152 - 32768) / 32768 =
    // 0.5, and 0 becomes -1.0, the two floats expected below.
    for (std::uint32_t i = 0; i < frames; ++i) out[2 * i] = out[2 * i + 1] = i == 0 ? 49152 : 0;
  };
  auto out = w.add_output_client(vmic, c);
  auto rec = w.record_from(vmic);
  w.step_io(vmic, 1);
  auto emitted = w.output_recording(vmic);
  ASSERT_EQ(emitted.exact.size(), 2u);
  EXPECT_EQ(emitted.exact[1], (std::vector<std::int32_t>{49152, 0}));
  EXPECT_EQ(emitted.samples[0], (std::vector<float>{0.5f, -1.0f}));
  // One step was enough, so this device hears its output within the same cycle.
  EXPECT_EQ(w.input_recording(rec).samples[1], (std::vector<float>{0.5f, -1.0f}));
  w.remove_io_client(rec);
  w.remove_io_client(out);
}

TEST(DeviceIO, APlugInDeviceLoopsItsOutputBackTwoCyclesLateInSteppedCycles) {
  World w(stepped());
  w.load_plugin(OV_MICROPHONE_BUNDLE);
  auto vmic = w.device_by_uid("OrvennaMicrophone_UID");
  ASSERT_NE(vmic, hal::kUnknownObject);
  auto out = w.add_output_client(vmic, constant_output(0.25f));
  auto rec = w.record_from(vmic);
  // Four cycles are 2048 frames. The first two, frames 0 to 1023, are silent, and the last two
  // carry the 0.25.
  w.step_io(vmic, 4);
  auto heard = w.input_recording(rec);
  ASSERT_EQ(heard.frames(), 4u * 512);
  // Played at one cycle's end, heard at the next one's start: two periods in all.
  for (std::size_t i = 0; i < heard.frames(); i += 256)
    EXPECT_FLOAT_EQ(heard.samples[1][i], i < 1024 ? 0.0f : 0.25f) << i;
  w.remove_io_client(rec);
  w.remove_io_client(out);
}

TEST(DeviceIO, UnplugDuringIoEndsItAndTellsEveryClient) {
  auto o = test_support::checked_world();
  o.clock = ClockMode::Scaled;  // the IO thread really runs while the test unplugs
  World w(o);
  auto spk = w.add_device(presets::builtin_speaker());
  std::atomic<int> renders{0};
  std::string error;
  auto c = constant_output(0.f, &renders);
  c.on_error = [&](const std::string& e) { error = e; };
  auto client = w.add_output_client(spk, c);
  while (renders.load() < 3) std::this_thread::sleep_for(1ms);
  w.unplug(spk);
  // Counted after unplug() has returned. The real sleep below gives a stray cycle time to raise
  // the number if the IO thread were still running.
  const int after = renders.load();
  EXPECT_EQ(error, kDeviceGoneText);
  EXPECT_FALSE(w.io_running(spk));
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(renders.load(), after);
  // The client outlives its device and still has to be removed before the audit finds nothing
  // open.
  w.remove_io_client(client);
  EXPECT_TRUE(w.audit().empty());
}

TEST(DeviceIO, ClientsLeftOpenAreNamedByTheAudit) {
  std::vector<std::string> leaks;
  auto o = stepped();
  o.on_leaks = [&](const std::vector<std::string>& l) { leaks = l; };
  {
    World w(o);
    auto spk = w.add_device(presets::builtin_speaker());
    auto c = constant_output(0.f);
    c.label = "the forgotten stream";
    // The returned id is dropped, so the client is still open when the world goes. The audit names
    // it by its label.
    w.add_output_client(spk, c);
    w.step_io(spk, 1);
  }
  EXPECT_EQ(leaks, std::vector<std::string>{"the forgotten stream still open"});
}

// Each case makes one forbidden call from a render callback, in a world of its own, and looks for
// the message that names that call.
TEST(RealtimeAudit, CallsAClientCallbackMustNotMakeAreNamedAtTeardown) {
  const struct {
    const char* what;
    std::function<void()> call;
    std::string named;
  } cases[] = {
      {"allocation",
       [] {
         // The pointer passes through a static atomic so that the compiler cannot drop the new and
         // delete as a pair without effect.
         static std::atomic<int*> kept{nullptr};
         kept.store(new int(1));
         delete kept.exchange(nullptr);
       },
       "real-time thread called operator new"},
      {"system log", [] { system_log("from the render thread"); }, "real-time thread called system_log"},
      {"property read",
       [] {
         std::uint32_t v = 0;
         hal::get_u32(hal::kSystemObject, {hal::sel::kClass}, v);
       },
       "real-time thread called a property read (the world lock)"},
      {"clock wait", [] { sleep_for(0ns); }, "real-time thread called a wait on the clock"},
  };
  for (const auto& k : cases) {
    std::vector<std::string> leaks;
    auto o = stepped();
    o.on_leaks = [&](const std::vector<std::string>& l) { leaks = l; };
    {
      World w(o);
      auto spk = w.add_device(presets::builtin_speaker());
      OutputClient c;
      c.render = [&](void* block, std::uint32_t frames) {
        std::fill_n(static_cast<float*>(block), frames * 2, 0.f);
        k.call();
      };
      auto id = w.add_output_client(spk, c);
      w.step_io(spk, 1);
      w.remove_io_client(id);
    }
    // Most of these allocate too; each must at least be named for itself.
    EXPECT_THAT(leaks, ::testing::Contains(k.named)) << k.what;
  }
}

TEST(RealtimeAudit, AQuietCallbackLeavesTheAuditClean) {
  World w(stepped());
  auto mic = w.add_device(presets::builtin_microphone());
  w.set_source(mic, Source::sine(1000));
  float peak = 0;
  InputClient c;
  c.capture = [&](const float* block, std::uint32_t frames, std::uint32_t) {
    for (std::uint32_t i = 0; i < frames; ++i) peak = std::max(peak, std::abs(block[i]));
  };
  auto id = w.add_input_client(mic, c);
  w.step_io(mic, 4);
  w.remove_io_client(id);
  // At 48 kHz a 1 kHz period is 48 samples, so sample 12 falls on the top of the sine and the peak
  // is its full amplitude.
  EXPECT_NEAR(peak, 0.5f, 0.01f);
}

TEST(DeviceIO, ScenarioDevicesTakeASourceAndWriteTheirRecordingAtTeardown) {
  // The process id keeps test runs at the same time out of each other's folder.
  auto folder = std::filesystem::temp_directory_path() / fmt::format("ov-io-test-{}", ::getpid());
  std::filesystem::create_directories(folder);
  {
    World w(stepped());
    load_scenario(w, R"({"devices": [
        {"name": "Line In", "uid": "LI", "sampleRate": 16000,
         "streams": [{"direction": "input", "channels": 1}], "source": {"sine": {"frequency": 1000, "amplitude": 0.25}}},
        {"name": "Line Out", "uid": "LO", "streams": [{"direction": "output"}], "record": "out.wav"}]})",
                  folder);
    auto in = w.device_by_uid("LI"), out = w.device_by_uid("LO");
    auto rec = w.record_from(in);
    auto play = w.add_output_client(out, constant_output(0.25f));
    w.step_io(in, 1);
    w.step_io(out, 3);
    auto heard = w.input_recording(rec);
    // 1 kHz at 16 kHz: sample 4 is a quarter period in.
    EXPECT_NEAR(heard.samples[0][4], 0.25f, 1e-6);
    w.remove_io_client(rec);
    w.remove_io_client(play);
  }
  // The recording is written when the world is destroyed, so the file can be opened only after the
  // block above has closed.
  SF_INFO info{};
  SNDFILE* f = sf_open((folder / "out.wav").c_str(), SFM_READ, &info);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(info.channels, 2);
  // Three steps of the output device, 512 frames each. The input's single step does not count
  // here.
  EXPECT_EQ(info.frames, 3 * 512);
  std::vector<float> data(static_cast<std::size_t>(info.frames * 2));
  sf_readf_float(f, data.data(), info.frames);
  sf_close(f);
  // The last float is the second channel of the last frame, so the recording is complete to its
  // end.
  EXPECT_FLOAT_EQ(data.back(), 0.25f);
  std::filesystem::remove_all(folder);

  World w(stepped());
  // The folder has just been deleted, so the named file cannot be there. Loading must throw and
  // not quietly set up a device without its source.
  EXPECT_THROW(load_scenario(w, R"({"devices": [{"name": "X", "source": {"wav": "missing.wav"}}]})", folder),
               std::runtime_error);
}

}  // namespace

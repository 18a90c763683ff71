// The virtual microphone's clock and its output-to-input loopback.
#include "audio_driver/microphone_fixture.hpp"

#include <cmath>
#include <vector>

namespace mic {
namespace {

// 512 stereo frames are 1024 interleaved floats, so iterator offsets in these tests are twice the
// frame count.
constexpr uint32_t kFrames = 512;

// A block of stereo frames whose every sample is distinct and depends on its position.
std::vector<float> block(uint32_t frames, float seed) {
  std::vector<float> b(size_t{frames} * 2);
  for (size_t i = 0; i < b.size(); ++i) b[i] = seed + static_cast<float>(i) * 0.001f;
  return b;
}

bool all_zero(const std::vector<float>& b) {
  for (float v : b)
    if (v != 0.0f) return false;
  return true;
}

// Starts IO on the main device so that a ring exists before each test body, and wraps reads and
// writes at a chosen sample time.
class LoopbackTest : public MicrophoneTest {
 protected:
  void SetUp() override {
    MicrophoneTest::SetUp();
    ASSERT_EQ(mic().start_io(kDevice), kOvNoError);
  }

  // A negative current stands for t itself, so by default a block is written at its own start time
  // and is on time. Pass current to place the device clock elsewhere and test lateness.
  OvStatus write_at(double t, std::vector<float>& samples, double current = -1, OvObjectID device = kDevice) {
    const uint32_t frames = static_cast<uint32_t>(samples.size() / 2);
    return mic().write(device, kOutStream, frames, CycleTimes{current < 0 ? t : current, 0, t}, samples.data());
  }

  // The buffer is prefilled with 123 so that silence has to be written by the driver; a read that
  // left the buffer alone would fail all_zero. Silent reads must still return kOvNoError.
  std::vector<float> read_at(double t, uint32_t frames = kFrames, OvObjectID device = kDevice) {
    std::vector<float> out(size_t{frames} * 2, 123.0f);
    EXPECT_EQ(mic().read(device, kInStream, frames, CycleTimes{t, t, 0}, out.data()), kOvNoError);
    return out;
  }
};

TEST_F(LoopbackTest, ReadsAreSilentBeforeAnyWrite) {
  EXPECT_TRUE(all_zero(read_at(0)));
  EXPECT_TRUE(all_zero(read_at(16384)));
}

TEST_F(LoopbackTest, ABlockWrapsAroundTheRingsEnd) {
  auto written = block(kFrames, 1.0f);
  // The ring holds 65536 frames. A block at 65280 puts 256 frames at the end and the other 256 at
  // the start.
  ASSERT_EQ(write_at(65280, written), kOvNoError);
  EXPECT_EQ(read_at(65280), written);
  // The second half landed at ring positions 0..255, which sample time 65536 also maps to.
  const auto tail = read_at(65536, 256);
  EXPECT_EQ(tail, std::vector<float>(written.begin() + 512, written.end()));
  const auto head = read_at(65280, 256);
  EXPECT_EQ(head, std::vector<float>(written.begin(), written.begin() + 512));
}

TEST_F(LoopbackTest, AnUnfinishedBlockReadsSilenceAndWipesTheRingOnce) {
  auto a = block(kFrames, 1.0f);
  ASSERT_EQ(write_at(0, a), kOvNoError);
  EXPECT_EQ(read_at(0), a);
  // The written mark is at 512 and this read covers frames 1 to 512, so its end at 513 is past the
  // mark. The whole block turns silent, not just the last frame.
  EXPECT_TRUE(all_zero(read_at(1)));  // ends one frame past the last written frame
  EXPECT_TRUE(all_zero(read_at(0))) << "the ring was not wiped";

  // The next write arms the wipe again.
  ASSERT_EQ(write_at(0, a), kOvNoError);
  auto b = block(kFrames, 2.0f);
  ASSERT_EQ(write_at(512, b), kOvNoError);
  EXPECT_EQ(read_at(0), a);
  // Two writes moved the mark to 1024. A read of 512 frames from 600 ends at 1112, which triggers
  // the second wipe, so the block at 0 is gone as well.
  EXPECT_TRUE(all_zero(read_at(600)));
  EXPECT_TRUE(all_zero(read_at(0)));
}

TEST_F(LoopbackTest, MuteSilencesTheInputWhileWritesContinue) {
  auto a = block(kFrames, 1.0f);
  // Mute is set through the output control and cleared through the input one, which works because
  // both controls share one state.
  ASSERT_EQ(mic().set_value(kOutMute, address(kOvPropBooleanValue), 1u), kOvNoError);
  ASSERT_EQ(write_at(0, a), kOvNoError);
  EXPECT_TRUE(all_zero(read_at(0)));
  ASSERT_EQ(mic().set_value(kInMute, address(kOvPropBooleanValue), 0u), kOvNoError);
  auto b = block(kFrames, 2.0f);
  ASSERT_EQ(write_at(512, b), kOvNoError);
  EXPECT_EQ(read_at(512), b);
}

TEST_F(LoopbackTest, GainScalesTheInputOnly) {
  // A scalar of 0.5 on the -64 to 0 dB range is -32 dB, and 10^(-32/20) is the factor 0.025118864
  // expected below.
  ASSERT_EQ(mic().set_value(kOutVolume, address(kOvPropLevelScalarValue), 0.5f), kOvNoError);
  auto a = block(kFrames, 1.0f);
  const auto original = a;
  ASSERT_EQ(write_at(0, a), kOvNoError);
  EXPECT_EQ(a, original) << "the written buffer was changed";
  const auto got = read_at(0);
  for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], original[i] * 0.025118864f, 1e-6) << i;
}

TEST_F(LoopbackTest, ALateWriteIsRefusedAndChangesNothing) {
  auto a = block(kFrames, 1.0f);
  ASSERT_EQ(write_at(0, a), kOvNoError);
  auto late = block(kFrames, 5.0f);
  // The block covers frames 0 to 511 and ends at 512. It is late once the current time is beyond
  // that end, so 513 is refused and 512 is accepted.
  EXPECT_EQ(write_at(0, late, 513), kOvUnspecifiedError);
  EXPECT_EQ(write_at(0, late, 512), kOvNoError) << "a block ending exactly now is still on time";
  // The accepted block has overwritten the ring, so the first block is written again before the
  // next refusal is tested.
  ASSERT_EQ(write_at(0, a), kOvNoError);
  EXPECT_EQ(write_at(512, late, 1025), kOvUnspecifiedError);
  EXPECT_EQ(read_at(0), a);
  // The refused block would have raised the written mark from 512 to 1024. This read ends at 1024,
  // so it is silent only if the mark stayed. It comes last because such a read also wipes the
  // ring.
  EXPECT_TRUE(all_zero(read_at(512))) << "a late write moved the written mark";
}

TEST_F(LoopbackTest, OnlyReadAndWriteOperationsTouchTheRing) {
  const OvDriverInterface& c = mic().calls();
  bool will = true, in_place = false;
  ASSERT_EQ(c.WillDoIOOperation(mic().driver(), kDevice, 1, kOvIOConvertInput, &will, &in_place), kOvNoError);
  EXPECT_FALSE(will);
  EXPECT_TRUE(in_place);
  // Both result pointers are optional here, so null is accepted.
  EXPECT_EQ(c.WillDoIOOperation(mic().driver(), kDevice, 1, kOvIOReadInput, nullptr, nullptr), kOvNoError);

  auto a = block(kFrames, 1.0f);
  OvIOCycleInfo cycle{};
  EXPECT_EQ(
      c.DoIOOperation(mic().driver(), kDevice, kInStream, 1, kOvIOConvertInput, kFrames, &cycle, a.data(), nullptr),
      kOvNoError);
  EXPECT_EQ(a, block(kFrames, 1.0f));
  // The stream and the device are checked separately: first a box stands in for the stream, then a
  // volume control for the device. Both are refused with the buffer untouched.
  EXPECT_EQ(c.DoIOOperation(mic().driver(), kDevice, kBox, 1, kOvIOReadInput, kFrames, &cycle, a.data(), nullptr),
            kOvBadObjectError);
  EXPECT_EQ(
      c.DoIOOperation(mic().driver(), kInVolume, kInStream, 1, kOvIOReadInput, kFrames, &cycle, a.data(), nullptr),
      kOvBadObjectError);
  EXPECT_EQ(a, block(kFrames, 1.0f));
}

// ---- start, stop and the two devices ----------------------------------------------------------------

// The ring serves the device that started first; the other one, while both run, reads silence and
// has its writes refused, and takes the ring over (content and timeline) when the first one stops.
TEST_F(LoopbackTest, TheMirrorSharesTheTimelineAndTakesTheRingOverWhenTheDeviceStops) {
  auto a = block(kFrames, 1.0f);
  ASSERT_EQ(write_at(0, a), kOvNoError);
  double st0 = 0, st1 = 0;
  uint64_t ht0 = 0, ht1 = 0, seed = 0;
  ASSERT_EQ(mic().zero_time_stamp(kDevice, &st0, &ht0, &seed), kOvNoError);

  // Time moves on before the mirror starts, so a clock anchored afresh would report a different
  // host time than ht0.
  PlugIn::advance_clock(5000);
  ASSERT_EQ(mic().start_io(kMirror), kOvNoError);
  ASSERT_EQ(mic().zero_time_stamp(kMirror, &st1, &ht1, &seed), kOvNoError);
  EXPECT_EQ(ht1, ht0) << "starting the mirror re-anchored the clock";
  EXPECT_TRUE(all_zero(read_at(0, kFrames, kMirror)));
  auto b = block(kFrames, 2.0f);
  EXPECT_EQ(write_at(0, b, -1, kMirror), kOvUnspecifiedError);
  EXPECT_EQ(read_at(0), a) << "the mirror's IO reached the ring it does not own";
  EXPECT_EQ(value<uint32_t>(kMirror, kOvPropDeviceIsRunning), 1u);

  // Stopping the owner while the mirror still runs hands over the ring with its content and
  // written mark. The mirror can therefore read the old block at 0 and continue writing at 512.
  ASSERT_EQ(mic().stop_io(kDevice), kOvNoError);
  EXPECT_EQ(value<uint32_t>(kDevice, kOvPropDeviceIsRunning), 0u);
  EXPECT_EQ(read_at(0, kFrames, kMirror), a) << "the ring went away while the mirror runs";
  EXPECT_EQ(write_at(kFrames, b, -1, kMirror), kOvNoError);
  EXPECT_EQ(read_at(kFrames, kFrames, kMirror), b);

  ASSERT_EQ(mic().stop_io(kMirror), kOvNoError);
  // Stops must pair with starts: a further stop on an idle device is an error, not a no-op.
  EXPECT_EQ(mic().stop_io(kMirror), kOvIllegalOperationError);
  EXPECT_EQ(mic().stop_io(kDevice), kOvIllegalOperationError);
  EXPECT_EQ(mic().start_io(kBox), kOvBadObjectError);
}

// Without a ring (IO not started, or after the last stop) reads are silent and writes refused,
// never a dereference of a missing ring.
TEST_F(LoopbackTest, IOWithoutARingIsHarmless) {
  ASSERT_EQ(mic().stop_io(kDevice), kOvNoError);
  auto a = block(kFrames, 1.0f);
  EXPECT_EQ(write_at(0, a), kOvUnspecifiedError);
  EXPECT_TRUE(all_zero(read_at(0)));
}

// A block larger than the ring would run past its end in the second copy.
TEST_F(LoopbackTest, BlocksLargerThanTheRingAreRefused) {
  auto huge = block(70000, 1.0f);
  EXPECT_EQ(write_at(100, huge), kOvUnspecifiedError);
  // Exactly one ring length is still allowed. Starting at 100 it wraps after 65436 frames, and the
  // last 100 land at the start of the ring.
  auto fits = block(65536, 2.0f);
  ASSERT_EQ(write_at(100, fits), kOvNoError);
  EXPECT_EQ(read_at(100, 65536), fits);
  // An oversized read yields silence with a success status, whereas an oversized write is an
  // error.
  EXPECT_TRUE(all_zero(read_at(100, 70000)));
}

// After a full stop the timeline restarts at 0 on a fresh ring: nothing of the old run is heard,
// and what the new run wrote plays once, not again a lap later when the writer has stopped.
TEST_F(LoopbackTest, ARestartNeverLoopsStaleAudio) {
  auto old_run = block(kFrames, 9.0f);
  ASSERT_EQ(write_at(100000, old_run), kOvNoError);
  ASSERT_EQ(mic().stop_io(kDevice), kOvNoError);
  ASSERT_EQ(mic().start_io(kDevice), kOvNoError);

  EXPECT_TRUE(all_zero(read_at(0)));
  auto a = block(kFrames, 1.0f);
  ASSERT_EQ(write_at(0, a), kOvNoError);
  EXPECT_EQ(read_at(0), a);
  // The writer has stopped; one ring length later the reader reaches the same ring position.
  EXPECT_TRUE(all_zero(read_at(65536)));
}

TEST_F(LoopbackTest, SampleTimesWithoutARingPositionAreRefused) {
  auto a = block(kFrames, 1.0f);
  EXPECT_EQ(write_at(-512, a, -600), kOvUnspecifiedError);
  // NaN compares false with every number, so a plain range comparison can let it through to the
  // conversion into a ring index.
  EXPECT_EQ(write_at(std::nan(""), a, 0), kOvUnspecifiedError);
  ASSERT_EQ(write_at(0, a), kOvNoError);
  EXPECT_TRUE(all_zero(read_at(-512)));
}

// ---- the zero-timestamp clock -----------------------------------------------------------------------

struct Clock {
  // Frame number at which the reported period starts, a multiple of 16384.
  double sample_time;
  // Host clock tick that belongs to sample_time, with the fraction cut off.
  uint64_t host_time;
  uint64_t seed;
};

class ClockTest : public MicrophoneTest {
 protected:
  // This is not a pure query: when a period has elapsed, the call itself moves the shared clock on
  // by one period. The number of calls in a test therefore matters.
  Clock now(OvObjectID device = kDevice) {
    Clock c{};
    EXPECT_EQ(mic().zero_time_stamp(device, &c.sample_time, &c.host_time, &c.seed), kOvNoError);
    return c;
  }
  // Length of 16384 frames in host ticks, kept as a fraction. Pitch 0.5 leaves it unchanged, 0
  // makes it 1 % longer and 1 makes it 1 % shorter. At 1e9 ticks per second and 48000 Hz it is
  // 341333333.33.
  static double period_ticks(double ticks_per_second, double rate, double pitch = 0.5) {
    const double per_frame = ticks_per_second / rate;
    return (per_frame - per_frame / 100.0 * 2.0 * (pitch - 0.5)) * 16384.0;
  }
};

TEST_F(ClockTest, StableWithinAPeriodAndAdvancingOnePeriodPerCall) {
  ASSERT_EQ(mic().start_io(kDevice), kOvNoError);
  const Clock first = now();
  EXPECT_EQ(first.sample_time, 0.0);
  EXPECT_EQ(first.host_time, kStartTicks);
  EXPECT_EQ(first.seed, 1u);

  const double period = period_ticks(1e9, 48000);
  PlugIn::advance_clock(static_cast<uint64_t>(period) - 1);
  const Clock same = now();
  EXPECT_EQ(same.sample_time, first.sample_time);
  EXPECT_EQ(same.host_time, first.host_time);

  // The elapsed time is now just short of four periods. The clock catches up by one period per
  // call, giving 16384, 32768 and 49152, and then stays at 49152 because the fourth period is not
  // over.
  PlugIn::advance_clock(static_cast<uint64_t>(3 * period));
  const Clock next = now();
  EXPECT_EQ(next.sample_time, 16384.0);
  EXPECT_EQ(next.host_time, kStartTicks + static_cast<uint64_t>(period));
  EXPECT_EQ(now().sample_time, 32768.0);
  EXPECT_EQ(now(kMirror).sample_time, 49152.0) << "both devices follow one clock";
  EXPECT_EQ(now().sample_time, 49152.0);
}

// With a timebase of 125/3 a tick is 41.67 ns, and 44100 Hz gives a fractional tick count per frame.
TEST_F(ClockTest, FollowsANonTrivialTimebaseAndRate) {
  // The plug-in is unloaded first so that its next load already happens under the new timebase.
  mic().unload();
  PlugIn::set_timebase(125, 3);
  mic().load(OV_MICROPHONE_BUNDLE);
  ASSERT_EQ(mic().set_value(kDevice, address(kOvPropNominalSampleRate), 44100.0), kOvNoError);
  // The new rate takes effect only after the queued request has run and the host has performed the
  // change, so both steps come before IO starts.
  PlugIn::run_queue();
  mic().perform_configuration_changes();
  ASSERT_EQ(mic().start_io(kDevice), kOvNoError);

  const double period = period_ticks(1e9 * 3 / 125, 44100);  // 8916553.7...
  PlugIn::advance_clock(static_cast<uint64_t>(period));
  EXPECT_EQ(now().host_time, kStartTicks + static_cast<uint64_t>(period));
  // The fractions cut from two periods add up to one whole tick, hence the extra 1. A clock that
  // rounded every period separately would report one tick less.
  PlugIn::advance_clock(static_cast<uint64_t>(period) + 1);
  EXPECT_EQ(now().host_time, kStartTicks + static_cast<uint64_t>(2 * period));
  PlugIn::set_timebase(1, 1);
}

TEST_F(ClockTest, TheAdjustableClockFollowsPitchAdjust) {
  ASSERT_EQ(mic().set_value(kPitch, address(kOvPropStereoPanValue), 0.0f), kOvNoError);
  ASSERT_EQ(mic().start_io(kDevice), kOvNoError);
  // The fixed clock ignores the pitch adjust.
  const double fixed = period_ticks(1e9, 48000);
  PlugIn::advance_clock(static_cast<uint64_t>(fixed));
  EXPECT_EQ(now().host_time, kStartTicks + static_cast<uint64_t>(fixed));

  // The clock follows the new source straight away; no queue run or configuration change is needed
  // for its timing.
  ASSERT_EQ(mic().set_value(kClockSource, address(kOvPropSelectorCurrentItem), 1u), kOvNoError);
  const double slow = period_ticks(1e9, 48000, 0.0);  // every frame 1 % longer
  // The fixed and the slow period, 341333333.33 and 344746666.67 ticks, sum to 686080000. This
  // step stops at 686079998, still inside the second period, and the next two ticks reach its end.
  PlugIn::advance_clock(static_cast<uint64_t>(slow) - 1);
  EXPECT_EQ(now().sample_time, 16384.0);
  PlugIn::advance_clock(2);
  const Clock c = now();
  EXPECT_EQ(c.sample_time, 32768.0);
  EXPECT_EQ(c.host_time, kStartTicks + static_cast<uint64_t>(fixed + slow));
}

TEST_F(ClockTest, RestartingFromIdleReanchorsTheTimeline) {
  ASSERT_EQ(mic().start_io(kDevice), kOvNoError);
  PlugIn::advance_clock(static_cast<uint64_t>(period_ticks(1e9, 48000)) + 10);
  EXPECT_EQ(now().sample_time, 16384.0);
  ASSERT_EQ(mic().stop_io(kDevice), kOvNoError);
  EXPECT_EQ(now().sample_time, 16384.0) << "stopping touched the clock";
  PlugIn::advance_clock(777);
  // Here no device is running, so starting the mirror begins a new timeline at sample time 0 and
  // the present host time. Starting it while the main device runs would keep the old anchor.
  ASSERT_EQ(mic().start_io(kMirror), kOvNoError);
  const Clock c = now();
  EXPECT_EQ(c.sample_time, 0.0);
  EXPECT_EQ(c.host_time, ovplat_host_time());
  ASSERT_EQ(mic().stop_io(kMirror), kOvNoError);
}

}  // namespace
}  // namespace mic

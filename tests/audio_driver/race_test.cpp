// IO threads against a property-setting thread: gain, mute, clock source, pitch adjust and the
// rate change are shared with the IO path and the clock, and must never race them. Run under the
// thread sanitizer.
#include "audio_driver/microphone_fixture.hpp"

#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace mic {
namespace {

TEST_F(MicrophoneTest, IOAndPropertySettersRunTogetherWithoutRaces) {
  ASSERT_EQ(mic().start_io(kDevice), kOvNoError);
  ASSERT_EQ(mic().start_io(kMirror), kOvNoError);
  std::atomic<bool> stop{false};

  auto io = [&](OvObjectID device) {
    std::vector<float> out(512 * 2), in(512 * 2);
    for (int cycle = 0; !stop.load(); ++cycle) {
      const double t = double(cycle % 1000) * 512;
      for (size_t i = 0; i < out.size(); ++i) out[i] = float(cycle + i);
      mic().write(device, kOutStream, 512, CycleTimes{t, t, t}, out.data());
      mic().read(device, kInStream, 512, CycleTimes{t, t, t}, in.data());
      double st;
      uint64_t ht, seed;
      mic().zero_time_stamp(device, &st, &ht, &seed);
      PlugIn::advance_clock(100000);
    }
  };
  std::thread main_io(io, kDevice);
  std::thread mirror_io(io, kMirror);

  for (int i = 0; i < 2000; ++i) {
    mic().set_value(i % 2 ? kInVolume : kOutVolume, address(kOvPropLevelScalarValue), float(i % 10) / 10.0f);
    mic().set_value(kInMute, address(kOvPropBooleanValue), uint32_t(i % 3 == 0));
    mic().set_value(kClockSource, address(kOvPropSelectorCurrentItem), uint32_t(i % 2));
    mic().set_value(kPitch, address(kOvPropStereoPanValue), float(i % 7) / 7.0f);
    mic().set_value(kDevice, address(kOvPropNominalSampleRate), i % 2 ? 44100.0 : 48000.0);
    PlugIn::run_queue();
    mic().perform_configuration_changes();
    uint32_t running = 0;
    mic().get_value(kDevice, address(kOvPropDeviceIsRunning), &running);
  }
  stop = true;
  main_io.join();
  mirror_io.join();
  EXPECT_EQ(mic().stop_io(kMirror), kOvNoError);
  EXPECT_EQ(mic().stop_io(kDevice), kOvNoError);
}

// Both devices wake on the same deadlines and play, then record, a cycle each. Each sample played
// carries the sample time it was played for (plus one, so silence is told apart), so a sample from
// an earlier lap of the ring, or the other device's audio, shows as a wrong value. The device that
// started first must loop back every fully written block exactly; the other reads silence.
TEST_F(MicrophoneTest, TwoDevicesDoingIOAtOnceNeverReadStaleAudio) {
  ASSERT_EQ(mic().start_io(kDevice), kOvNoError);
  ASSERT_EQ(mic().start_io(kMirror), kOvNoError);
  constexpr uint32_t kFrames = 512;
  constexpr int kCycles = 600;  // several laps of the 65536-frame ring
  std::barrier deadline(2);

  struct Outcome {
    int wrong_reads = 0;
    int silent_reads = 0;
    int refused_writes = 0;
  };
  auto io = [&](OvObjectID device, float sign, Outcome& outcome) {
    std::vector<float> out(kFrames * 2), in(kFrames * 2);
    for (int cycle = 0; cycle < kCycles; ++cycle) {
      const double t = double(cycle) * kFrames;
      const double heard = t - 2 * kFrames;  // written two cycles ago
      for (uint32_t f = 0; f < kFrames; ++f) out[2 * f] = out[2 * f + 1] = sign * float(t + f + 1);
      deadline.arrive_and_wait();
      if (mic().write(device, kOutStream, kFrames, CycleTimes{t, 0, t}, out.data()) != kOvNoError)
        ++outcome.refused_writes;
      if (heard < 0) continue;
      mic().read(device, kInStream, kFrames, CycleTimes{heard, heard, 0}, in.data());
      bool silent = true, right = true;
      for (uint32_t f = 0; f < kFrames; ++f) {
        silent = silent && in[2 * f] == 0.0f && in[2 * f + 1] == 0.0f;
        right = right && in[2 * f] == float(heard + f + 1) && in[2 * f + 1] == in[2 * f];
      }
      if (silent)
        ++outcome.silent_reads;
      else if (!right)
        ++outcome.wrong_reads;
    }
  };
  Outcome main_outcome, mirror_outcome;
  std::thread main_io(io, kDevice, 1.0f, std::ref(main_outcome));
  std::thread mirror_io(io, kMirror, -1.0f, std::ref(mirror_outcome));
  main_io.join();
  mirror_io.join();

  EXPECT_EQ(main_outcome.wrong_reads, 0) << "reads returned stale or foreign audio";
  EXPECT_EQ(main_outcome.silent_reads, 0);
  EXPECT_EQ(main_outcome.refused_writes, 0);
  EXPECT_EQ(mirror_outcome.wrong_reads, 0);
  EXPECT_EQ(mirror_outcome.silent_reads, kCycles - 2);
  EXPECT_EQ(mirror_outcome.refused_writes, kCycles);
  EXPECT_EQ(mic().stop_io(kMirror), kOvNoError);
  EXPECT_EQ(mic().stop_io(kDevice), kOvNoError);
}

// With the queue on its own worker thread (as in the command-line host) the plug-in's queued blocks
// call the host from that thread, and unloading waits for them.
TEST_F(MicrophoneTest, QueuedBlocksRunOnTheQueueThread) {
  ovplat_queue_set_threaded(true);
  std::mutex m;
  std::condition_variable cv;
  bool device_list_changed = false;
  mic().on_notification([&](const platform::plugin_host::Notification& n) {
    if (n.object != kPlugIn) return;
    std::lock_guard lock(m);
    device_list_changed = true;
    cv.notify_all();
  });
  ASSERT_EQ(mic().set_value(kBox, address(kOvPropBoxAcquired), 0u), kOvNoError);
  ASSERT_EQ(mic().set_value(kClockSource, address(kOvPropSelectorCurrentItem), 1u), kOvNoError);
  {
    std::unique_lock lock(m);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return device_list_changed; }));
  }
  mic().on_notification(nullptr);
  mic().unload();
  ovplat_queue_set_threaded(false);
  EXPECT_EQ(mic().configuration_requests().size(), 1u);
}

}  // namespace
}  // namespace mic

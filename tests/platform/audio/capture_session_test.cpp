// The capture session stand-in: which devices it offers, what its output's delegate receives and on
// which queue, the permission prompt, and the faults of inputs, starts, runtime errors and buffers.
#include <chrono>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "platform/audio/capture_session.hpp"
#include "platform/audio/engine.hpp"
#include "platform/audio/system.hpp"
#include "platform/audio/world.hpp"
#include "support/audio_world.hpp"

using namespace platform::audio;
using namespace std::chrono_literals;

namespace {

// Holds what the delegate saw, one entry per delivered buffer in each vector, so index i means the
// same buffer in all of them. The delegate writes on the queue's thread while the test reads on
// its own, hence the mutex.
struct Received {
  std::mutex m;
  std::vector<std::optional<av::FormatDescription>> formats;
  std::vector<std::int64_t> frames;
  std::vector<std::int32_t> copy_status;
  std::vector<float> first;  // first sample of channel 0 of each copied buffer
  std::vector<bool> on_queue;
};

// The delegate block keeps a pointer to this object, so it has to outlive the session that start()
// returns. The tests do this by declaring the session after it.
struct SessionWorld {
  World w{test_support::checked_world()};
  hal::ObjectID usb;
  std::shared_ptr<SerialQueue> queue = std::make_shared<SerialQueue>("test.capture", Qos::UserInteractive);
  Received got;
  SessionWorld() {
    auto u = presets::usb_headset();
    u.streams[0].channels = 2;
    u.nominal_rate = 44100;
    u.source = Source::constant(0.25f);
    usb = w.add_device(u);
    w.privacy().set_microphone_status(mic_status::kAuthorized);
  }
  // Builds a session with the USB headset as input and a recording delegate as output, then starts
  // it. The headset must still be in the world, because the lookup result is dereferenced
  // unchecked. Faults meant for the first buffers or for the start are set before this call.
  std::unique_ptr<av::CaptureSession> start() {
    auto session = std::make_unique<av::CaptureSession>();
    std::string error;
    auto input = av::DeviceInput::create(*av::CaptureDevice::with_uid("USBHeadset_UID"), error);
    auto output = std::make_shared<av::AudioDataOutput>();
    output->set_delegate(
        [this, q = queue.get()](const av::SampleBuffer& b) {
          std::lock_guard lock(got.m);
          got.formats.push_back(b.format_description());
          got.frames.push_back(b.num_samples());
          got.on_queue.push_back(q->is_current());
          // A buffer may come without a format, or with one that says 0 channels. Both give 0
          // here, and the max with 1 below still leaves one channel, so data[0] exists when it is
          // read at the end.
          const std::uint32_t channels = b.format_description() ? b.format_description()->channels : 0;
          // The size is fixed and not taken from num_samples(), because a faulty buffer can claim
          // 2^31 frames, which would mean 8 GiB of floats per channel.
          std::vector<std::vector<float>> data(std::max(channels, 1u), std::vector<float>(1024));
          std::vector<av::AudioBuffer> list;
          // One entry per channel: 1 channel, 1024 x 4 = 4096 bytes. The entries point into data,
          // so data must not be resized after this.
          for (auto& d : data) list.push_back({1, std::uint32_t(d.size() * 4), d.data()});
          got.copy_status.push_back(b.copy_pcm_data(list));
          got.first.push_back(data[0][0]);
        },
        queue);
    session->begin_configuration();
    session->add_input(input);
    session->add_output(output);
    session->commit_configuration();
    session->start_running();
    return session;
  }
  // 1024 frames at 44.1 kHz in 512-frame cycles.
  void run_buffers(int n) {
    // Two buffers are 2 x 1024 x 10^9 / 44100 = 46,439,909 ns after rounding down. The extra 1000
    // ns makes up for the rounding, so the last cycle is due, and is far too short to bring on
    // another one.
    audio_clock().advance(std::chrono::nanoseconds(std::int64_t(n) * 1024 * 1'000'000'000 / 44100 + 1000));
    // The waits follow the path of the data: device cycles first, then the hand-over of filled
    // buffers, then an empty block behind the delegate calls already on the queue. The caller must
    // not hold got.m here, since the delegate needs it to finish.
    ASSERT_TRUE(w.await_io(usb));
    ASSERT_TRUE(av::await_engine_taps());
    queue->sync([] {});
  }
};

TEST(CaptureSession, OffersVisibleInputDevicesWithAUid) {
  World w(test_support::checked_world());
  auto mic = w.add_device(presets::builtin_microphone());
  auto hidden = presets::usb_headset("Hidden", "Hidden_UID");
  hidden.hidden = true;
  w.add_device(hidden);
  w.add_device(presets::builtin_speaker());
  auto no_uid = presets::usb_headset("No UID", "");
  w.add_device(no_uid);
  auto devices = av::CaptureDevice::audio_devices();
  // Four devices were added and only the microphone is offered.
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].id, mic);
  EXPECT_EQ(devices[0].localized_name, "Built-in Microphone");
  // Looking a device up by its UID hides the same devices as the list does.
  EXPECT_FALSE(av::CaptureDevice::with_uid("Hidden_UID"));
}

TEST(CaptureSession, DeliversTheDevicesFormatOnTheDelegatesQueue) {
  SessionWorld s;
  auto session = s.start();
  ASSERT_TRUE(session->is_running());
  EXPECT_EQ(av::engines_alive(), 0);  // a session is not an engine of the caller's
  s.run_buffers(2);
  std::lock_guard lock(s.got.m);
  // Two buffers of 1024 frames come from four device cycles of 512.
  ASSERT_EQ(s.got.frames.size(), 2u);
  EXPECT_EQ(s.got.frames[0], 1024);
  EXPECT_EQ(s.got.formats[0]->sample_rate, 44100);
  EXPECT_EQ(s.got.formats[0]->channels, 2u);
  EXPECT_TRUE(s.got.on_queue[0]);
  EXPECT_EQ(s.got.copy_status[0], 0);
  EXPECT_FLOAT_EQ(s.got.first[0], 0.25f);
}

TEST(CaptureSession, BufferFaults) {
  SessionWorld s;
  av::capture_faults::buffers(s.w, av::SampleFault::NoFormat, 1);
  av::capture_faults::buffers(s.w, av::SampleFault::HugeFrameCount, 1);
  av::capture_faults::buffers(s.w, av::SampleFault::BadRate, 1);
  av::capture_faults::buffers(s.w, av::SampleFault::NoChannels, 1);
  av::capture_faults::buffers(s.w, av::SampleFault::CopyStatus, 1, -12345);
  av::capture_faults::buffers(s.w, av::SampleFault::NeverDeliver, 1);
  auto session = s.start();
  // The rules are taken in the order they were written, one per buffer.
  s.run_buffers(7);
  std::lock_guard lock(s.got.m);
  ASSERT_EQ(s.got.frames.size(), 6u);  // one never came
  EXPECT_FALSE(s.got.formats[0]);
  // 2,147,483,648 is one more than a signed 32-bit integer holds, so the shift is done in 64 bits.
  EXPECT_EQ(s.got.frames[1], std::int64_t(1) << 31);
  EXPECT_EQ(s.got.formats[2]->sample_rate, 0);
  EXPECT_EQ(s.got.formats[3]->channels, 0u);
  EXPECT_EQ(s.got.copy_status[4], -12345);
  // The sixth of the seven buffers was swallowed, so index 5 is the seventh. No rule was left for
  // it, and it copies normally.
  EXPECT_EQ(s.got.copy_status[5], 0);
}

TEST(CaptureSession, UndecidedPermissionPromptsAndRecordsZeros) {
  SessionWorld s;
  // Replaces the authorized status set by the SessionWorld constructor. It must come before
  // start(), which raises the prompt.
  s.w.privacy().set_microphone_status(mic_status::kNotDetermined);
  auto session = s.start();
  EXPECT_EQ(s.w.privacy().prompts_shown(), 1);
  s.run_buffers(1);
  // Answered between two whole buffers, so the first was recorded entirely without permission and
  // the second entirely with it.
  s.w.privacy().answer_prompts(true);
  s.run_buffers(1);
  std::lock_guard lock(s.got.m);
  ASSERT_EQ(s.got.first.size(), 2u);
  EXPECT_EQ(s.got.first[0], 0.0f);
  EXPECT_FLOAT_EQ(s.got.first[1], 0.25f);
}

TEST(CaptureSession, StartFaultsAndRuntimeErrors) {
  SessionWorld s;
  std::string error;
  auto device = *av::CaptureDevice::with_uid("USBHeadset_UID");
  av::capture_faults::fail_input(s.w, "device in use");
  EXPECT_EQ(av::DeviceInput::create(device, error), nullptr);
  EXPECT_EQ(error, "device in use");

  av::CaptureSession session;
  // The input fault was used up by the failed call above, so the same device opens now.
  auto input = av::DeviceInput::create(device, error);
  av::AudioDataOutput output;
  av::capture_faults::refuse_input(s.w);
  av::capture_faults::refuse_output(s.w);
  EXPECT_FALSE(session.can_add_input(*input));
  EXPECT_FALSE(session.can_add_output(output));
  // A refusal answers one question only; asking again about the same input gets a yes.
  EXPECT_TRUE(session.can_add_input(*input));
  session.add_input(input);

  av::capture_faults::start_throws(s.w, "session broke");
  try {
    session.start_running();
    ADD_FAILURE() << "no exception";
  } catch (const PlatformException& e) {
    EXPECT_EQ(e.reason, "session broke");
  }
  // This start fails without an exception: the call returns normally, and only is_running() shows
  // that nothing started.
  av::capture_faults::start_stays_stopped(s.w);
  session.start_running();
  EXPECT_FALSE(session.is_running());
  EXPECT_FALSE(s.w.io_running(s.usb));

  session.start_running();
  ASSERT_TRUE(session.is_running());
  std::vector<std::string> errors;
  // The observer is called on the thread that posts the error, before the post returns. That is
  // why the vector and the flag it writes need no lock.
  const auto here = std::this_thread::get_id();
  bool on_poster = false;
  auto token = session.observe_runtime_error([&](const std::string& e) {
    errors.push_back(e);
    on_poster = std::this_thread::get_id() == here;
  });
  av::post_capture_runtime_error("media services were reset");
  session.remove_observer(token);
  av::post_capture_runtime_error("not seen");
  EXPECT_EQ(errors, std::vector<std::string>{"media services were reset"});
  EXPECT_TRUE(on_poster);
  session.stop_running();
  EXPECT_FALSE(s.w.io_running(s.usb));
}

TEST(CaptureSession, ASessionNotReleasedIsNamedByTheAudit) {
  std::vector<std::string> leaks;
  // Declared outside the block so that the session outlives the world. The audit runs as the world
  // is destroyed and reports through on_leaks, so leaks must outlive it too.
  std::unique_ptr<av::CaptureSession> kept;
  {
    auto options = test_support::checked_world();
    options.on_leaks = [&](const std::vector<std::string>& l) { leaks = l; };
    World w(options);
    kept = std::make_unique<av::CaptureSession>();
  }
  ASSERT_EQ(leaks.size(), 1u);
  EXPECT_NE(leaks[0].find("capture session"), std::string::npos);
  kept.reset();
}

}  // namespace

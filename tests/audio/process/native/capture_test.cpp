// The meeting-audio capture through a process tap: start failures and what they leave, the mixdown
// of any buffer layout, muting the meeting application while tapped, refreshes that follow its
// processes, a format change that stops the capture for good, the waiting lines, and refresh and stop
// racing a running IO thread.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "audio/native/process_capture.hpp"
#include "audio/native/process_routines.hpp"
#include "audio/process/native/capture.hpp"
#include "diagnostics/capture_log.hpp"
#include "error/ov_error.hpp"
#include "platform/audio/processes.hpp"
#include "support/audio_world.hpp"

namespace {

namespace pa = platform::audio;
namespace ws = platform::workspace;
namespace hal = pa::hal;
namespace pn = audio::process::native;
using namespace std::chrono_literals;

// Bundle identifier given to open_process. It is registered for pid 200, while the sound comes
// from child processes, so the capture has to get from the application to its helpers.
constexpr const char* kMeet = "com.example.meet";

// The meeting application (pid 200) whose helper (pid 201) plays 0.25 to the speaker, which keeps
// what it emits; a stepped world unless asked otherwise.
class TapWorld : public ::testing::Test {
 protected:
  // The application and process tables take no world argument and outlive a test, so they are
  // cleared before use here and again in the destructor. The speaker must exist before play()
  // runs, because the helper's audio process names it as its output.
  explicit TapWorld(pa::IOMode io = pa::IOMode::Stepped) : world(options(io)) {
    ws::reset_applications();
    ws::add_application({200, kMeet, "Meet", ws::ActivationPolicy::Regular, "/Applications/Meet.app", std::nullopt});
    ws::add_process({200, 1, "/Applications/Meet.app/Contents/MacOS/Meet"});
    speaker = world.add_device(pa::presets::builtin_speaker());
    world.set_default(false, speaker);
    world.record_output(speaker);
    helper = play(201, pa::Source::constant(0.25f));
  }
  ~TapWorld() override { ws::reset_applications(); }

  static pa::WorldOptions options(pa::IOMode io) {
    auto o = test_support::checked_world();
    o.io = io;
    return o;
  }

  // Registers pid as a child of 200 with a path inside the application's folder, then gives it an
  // audio process on the speaker. Returns the audio object's id, which is not the pid.
  hal::ObjectID play(std::int32_t pid, pa::Source source) {
    ws::add_process({pid, 200, "/Applications/Meet.app/Contents/Frameworks/Helper"});
    return pa::add_audio_process(world, {pid, "", {speaker}, {}, std::move(source)});
  }

  // Valid only while a capture is open: with no aggregate device in the world, at(0) throws.
  hal::ObjectID aggregate() const { return world.client_objects(hal::object_class::kAggregateDevice).at(0); }
  hal::TapDescription tap_description() {
    hal::Value v;
    EXPECT_EQ(world.get(world.client_objects(hal::object_class::kTap).at(0), {hal::sel::kTapDescription}, v), 0);
    return std::get<hal::TapDescription>(v);
  }

  // Opens the capture, running the tap's first cycle while the opener waits for it.
  pn::ProcessCapture open(bool mute, std::optional<std::string> output = std::nullopt) {
    // open_process blocks on the simulated clock, so it runs on another thread while this one
    // drives the world. Once the opener sleeps, the aggregate device exists and can be stepped;
    // advancing the clock then wakes the opener to find its first callback. Advancing before the
    // step would let it poll too early and sleep again with nobody left to wake it.
    auto opening = std::async(std::launch::async, [&] { return pn::open_process(kMeet, output, mute); });
    EXPECT_TRUE(pa::audio_clock().await_sleepers(1));
    world.step_io(aggregate(), 1);
    pa::audio_clock().advance(pn::kFirstCallbackPoll);
    // Rethrows whatever open_process threw on the other thread.
    return opening.get();
  }

  // Needs at least one speaker cycle beforehand, since it reads the last recorded sample of
  // channel 0.
  float last_emitted() { return world.output_recording(speaker).samples[0].back(); }

  pa::World world;
  hal::ObjectID speaker = 0, helper = 0;
};

TEST_F(TapWorld, StartFailuresSayWhyAndLeaveNothingOpen) {
  struct Row {
    const char* name;
    const char* bundle;
    std::function<void(pa::World&)> fault;
    std::string text;
  };
  // From "access denied" on, the rows fail at ever later steps: tap, format, aggregate device, IO
  // procedure, start. The later the failure, the more there is to undo. The first and last of
  // these carry the same status number and both get the access text, so that text depends on the
  // status and not on the step.
  const std::vector<Row> rows = {
      {"own identifier", "com.orvenna.app", {}, std::string(audio::native::kOwnAppText)},
      {"not running", "com.example.absent", {}, std::string(audio::native::kNotRunningText)},
      {"access denied", kMeet, [](pa::World& w) { w.set_system_audio_access(pa::SystemAudioAccess::DenyAtCreate); },
       "Meeting audio capture access denied. Create meeting audio tap: Core Audio error 560492391."},
      {"format unreadable", kMeet,
       [](pa::World& w) {
         // The tap does not exist yet, so its id cannot be given; kUnknownObject lets the fault
         // hit the property on whichever object is asked.
         w.fail_get({hal::kUnknownObject, hal::sel::kTapFormat}, hal::status::kUnspecified, 1);
       },
       "Read meeting capture format: Core Audio error 2003329396."},
      {"no rate", kMeet, [this](pa::World& w) { w.set_property(speaker, {hal::sel::kNominalSampleRate}, 0.0); },
       "The meeting audio tap did not provide Float32 audio."},
      {"aggregate refused", kMeet,
       [](pa::World& w) { w.fail_hal_call("create_aggregate_device", hal::status::kUnspecified, 1); },
       "Create capture device: Core Audio error 2003329396."},
      {"IO procedure refused", kMeet,
       [](pa::World& w) { w.fail_hal_call("create_io_proc", hal::status::kBadDevice, 1); },
       "Start system audio recording: Core Audio error 560227702."},
      {"start refused", kMeet, [](pa::World& w) { w.fail_hal_call("device_start", hal::status::kPermissions, 1); },
       "Meeting audio capture access denied. Start system audio recording: Core Audio error 560492391."},
  };
  // Snapshot of what is open before any attempt. Each failed start must bring the world back to
  // exactly this.
  const auto before = world.audit();
  for (const auto& row : rows) {
    // The rows share one world. Access and rate are lasting settings, so they are put back here;
    // the other faults are set to strike once and are used up by their own row.
    world.set_system_audio_access(pa::SystemAudioAccess::Granted);
    world.set_property(speaker, {hal::sel::kNominalSampleRate}, 48000.0);
    if (row.fault) row.fault(world);
    try {
      pn::open_process(row.bundle, std::nullopt, true);
      ADD_FAILURE() << row.name << ": opened";
    } catch (const OvError& e) {
      EXPECT_EQ(e.kind(), OvError::Kind::AudioDeviceFailed) << row.name;
      EXPECT_EQ(e.payload(), row.text) << row.name;
    }
    EXPECT_EQ(world.audit(), before) << row.name;
    // Muting was asked for, so a failure after the tap was created must also give the helper its
    // sound back.
    EXPECT_FALSE(world.process_muted(helper)) << row.name;
  }
}

TEST_F(TapWorld, TapThatNeverCallsBackFailsAfterFiveSeconds) {
  world.set_system_audio_access(pa::SystemAudioAccess::NoCallbacks);
  auto opening = std::async(std::launch::async, [&] { return pn::open_process(kMeet, std::nullopt, false); });
  ASSERT_TRUE(pa::audio_clock().await_sleepers(1));
  // The deadline runs on the simulated clock: 4 s is not enough and one more second reaches 5. The
  // 50 ms wait is real time, giving the opener a chance to return too early if it is going to.
  pa::audio_clock().advance(4s);
  EXPECT_EQ(opening.wait_for(50ms), std::future_status::timeout);  // still waiting
  pa::audio_clock().advance(1s);
  try {
    opening.get();
    FAIL() << "opened";
  } catch (const OvError& e) {
    EXPECT_EQ(e.payload(),
              "No system audio capture callbacks. Check the meeting audio device and Orvenna permission in System "
              "Settings > Privacy & Security > Screen & System Audio Recording, then start again.");
  }
  // The tap and the aggregate device were both running when the wait ended, so both have to be
  // removed on this path.
  EXPECT_TRUE(world.client_objects(hal::object_class::kTap).empty());
  EXPECT_TRUE(world.client_objects(hal::object_class::kAggregateDevice).empty());
}

// One buffer list per row, as the tap's IO might hand it over.
struct Layout {
  std::vector<std::vector<float>> data;  // interleaved, per buffer
  std::vector<hal::Buffer> buffers;
  hal::BufferList list;
  // The samples are all stored before their addresses are taken. The buffers point into data and
  // the list points into buffers, so a Layout must stay where it was built: a copy would still
  // refer to the original's memory. Sizes are in bytes, so 12 floats give 48, and an empty buffer
  // gets a null pointer.
  Layout(std::vector<std::pair<std::uint32_t, std::vector<float>>> spec) {
    for (auto& [channels, samples] : spec) data.push_back(samples);
    for (std::size_t i = 0; i < spec.size(); ++i)
      buffers.push_back(
          {spec[i].first, std::uint32_t(data[i].size() * sizeof(float)), data[i].empty() ? nullptr : data[i].data()});
    list = {std::uint32_t(buffers.size()), buffers.data()};
  }
};

// What the callback received: one size per call, and the samples of those calls joined together.
struct Blocks {
  std::vector<std::uint32_t> sizes;
  std::vector<float> samples;
};

void keep(const float* samples, std::uint32_t count, void* context) {
  auto* b = static_cast<Blocks*>(context);
  b->sizes.push_back(count);
  b->samples.insert(b->samples.end(), samples, samples + count);
}

TEST(ProcessMixdown, MeanOfEveryChannelOfEveryBufferInBlocksOfAtMost8192) {
  struct Row {
    const char* name;
    std::vector<std::pair<std::uint32_t, std::vector<float>>> buffers;
    std::vector<std::uint32_t> sizes;
    float first;
  };
  // Frames are samples divided by channels: 12 / 4 = 3 in the first row, with mean (1 + 1 + 0 + 0)
  // / 4 = 0.5. In the third, 8 / 2 = 4 frames meet a mono buffer of 2, so 2 come out. Half a
  // stereo frame counts as none and brings no callback, and 10000 frames are delivered as 8192 +
  // 1808.
  const std::vector<Row> rows = {
      {"four channels 1 1 0 0", {{4, {1, 1, 0, 0, 1, 1, 0, 0, 1, 1, 0, 0}}}, {3}, 0.5f},
      {"two mono buffers give every frame", {{1, {1, 1, 1}}, {1, {0, 0, 0}}}, {3}, 0.5f},
      {"the shortest buffer bounds the frames", {{2, {1, 1, 1, 1, 1, 1, 1, 1}}, {1, {1, 1}}}, {2}, 1.0f},
      {"empty and channel-less buffers are skipped", {{0, {5, 5}}, {2, {}}, {2, {0.5f, 0.5f}}}, {1}, 0.5f},
      {"no frames", {{2, {0.5f}}}, {}, 0},
      {"no buffers", {}, {}, 0},
      {"long blocks are split", {{1, std::vector<float>(10000, 0.25f)}}, {8192, 1808}, 0.25f},
  };
  for (const auto& row : rows) {
    Layout layout(row.buffers);
    Blocks blocks;
    auto rt = std::make_unique<audio::native::ProcessRealtime>();
    rt->callback = &keep;
    rt->context = &blocks;
    rt->active.store(1);
    // Called directly, without a device or thread: the buffer list and the realtime state are the
    // only inputs supplied.
    audio::native::process_io(0, nullptr, &layout.list, nullptr, nullptr, nullptr, rt.get());
    EXPECT_EQ(blocks.sizes, row.sizes) << row.name;
    // Each row's mixdown is constant, so the first and last samples are enough; in the split row
    // the last one comes from the second block.
    if (!blocks.samples.empty()) {
      EXPECT_FLOAT_EQ(blocks.samples.front(), row.first) << row.name;
      EXPECT_FLOAT_EQ(blocks.samples.back(), row.first) << row.name;
    }
    // The count must return to zero even in rows where no callback was made.
    EXPECT_EQ(rt->in_flight.load(), 0U) << row.name;
    // An inactive capture delivers nothing.
    rt->active.store(0);
    blocks.sizes.clear();
    audio::native::process_io(0, nullptr, &layout.list, nullptr, nullptr, nullptr, rt.get());
    EXPECT_TRUE(blocks.sizes.empty()) << row.name;
  }
}

TEST_F(TapWorld, MutedOnItsSpeakerOnlyWhileTappedAndHeardInTheRing) {
  diagnostics::testing::CaptureLog log;
  // Baseline before any tap exists: the helper is audible on the speaker.
  world.step_io(speaker, 1);
  EXPECT_FLOAT_EQ(last_emitted(), 0.25f);
  {
    auto capture = open(true);
    EXPECT_EQ(capture.sample_rate(), 48000U);
    EXPECT_TRUE(log.contains("process tap active: app=com.example.meet rate=48000 original=muted while translating"));
    EXPECT_EQ(capture.consumer().available(), 0U);  // what came before the start is dropped
    // Two cycles of 512 frames make the 1024 samples expected below. The ring gets 0.25 while the
    // speaker emits 0, so muting silences the hardware output without silencing the tap.
    world.step_io(aggregate(), 2);
    world.step_io(speaker, 1);
    EXPECT_FLOAT_EQ(last_emitted(), 0.0f);
    auto ring = capture.take_consumer();
    ASSERT_EQ(ring.available(), 1024U);
    EXPECT_FLOAT_EQ(*ring.try_pop(), 0.25f);
  }
  // The capture went out of scope just above, and with the tap gone the helper is heard again.
  world.step_io(speaker, 1);
  EXPECT_FLOAT_EQ(last_emitted(), 0.25f);

  auto direct = open(false);
  EXPECT_TRUE(log.contains("original=direct to hardware"));
  world.step_io(speaker, 1);
  EXPECT_FLOAT_EQ(last_emitted(), 0.25f);
}

TEST_F(TapWorld, RefreshFollowsTheApplicationsProcesses) {
  auto capture = open(true);
  auto guard = capture.guard();
  EXPECT_EQ(tap_description().processes, std::vector<hal::ObjectID>{helper});

  // No process plays any more: the tap covers nothing, keeps the mute asked for, and succeeds.
  pa::exit_audio_process(world, helper, pa::ProcessExit::RemoveObject);
  // try_refresh returns the error text, or nullopt on success; refresh reports the same failures
  // by throwing OvError.
  EXPECT_EQ(guard->try_refresh(true), std::nullopt);
  EXPECT_TRUE(tap_description().processes.empty());
  EXPECT_EQ(tap_description().mute, hal::TapMute::MutedWhenTapped);

  // A process plays again: the tap widens to it and mutes it.
  const auto next = play(202, pa::Source::constant(0.5f));
  EXPECT_FALSE(world.process_muted(next));
  // Counts writes of the tap description so far. The two refreshes that follow may add just one,
  // made by the first.
  const int writes = world.set_count(hal::sel::kTapDescription);
  guard->refresh(true);
  EXPECT_EQ(tap_description().processes, std::vector<hal::ObjectID>{next});
  EXPECT_TRUE(world.process_muted(next));
  guard->refresh(true);  // nothing changed: nothing written
  EXPECT_EQ(world.set_count(hal::sel::kTapDescription), writes + 1);

  // Asked to stop muting: it plays to the speaker again.
  guard->refresh(false);
  EXPECT_FALSE(world.process_muted(next));
  // Muting is turned back on so that the refused update below asks for a real change. With the
  // mute already off, try_refresh(false) would have nothing to write and the fault would never
  // strike.
  guard->refresh(true);

  // A refused update keeps the description it had.
  world.fail_set({hal::kUnknownObject, hal::sel::kTapDescription}, hal::status::kUnspecified, 1);
  EXPECT_EQ(guard->try_refresh(false), "Update meeting capture: Core Audio error 2003329396.");
  EXPECT_EQ(tap_description().mute, hal::TapMute::MutedWhenTapped);

  // The application quits: narrowed, unmuted, and the selection's text.
  ws::remove_application(200);
  EXPECT_EQ(guard->try_refresh(true), std::string(audio::native::kNotRunningText));
  EXPECT_TRUE(tap_description().processes.empty());
  EXPECT_EQ(tap_description().mute, hal::TapMute::Unmuted);
  EXPECT_FALSE(world.process_muted(next));
  try {
    guard->refresh(true);
    ADD_FAILURE() << "refreshed";
  } catch (const OvError& e) {
    EXPECT_EQ(e.kind(), OvError::Kind::AudioDeviceFailed);
  }
}

TEST_F(TapWorld, FormatChangeStopsTheCaptureForGood) {
  auto capture = open(true);
  auto guard = capture.guard();
  EXPECT_TRUE(world.process_muted(helper));
  world.set_property(speaker, {hal::sel::kNominalSampleRate}, 44100.0);
  // The first refresh after the change from 48000 to 44100 Hz finds it, stops the capture and says
  // why. The second meets a capture already stopped and gets the other text, so the order of these
  // two calls matters.
  EXPECT_EQ(guard->try_refresh(true),
            "Meeting audio format changed. Original audio has been restored; restart the bridge to resume "
            "translation.");
  EXPECT_FALSE(world.process_muted(helper));
  // The capture object is still alive here: the refresh itself removed the tap.
  EXPECT_TRUE(world.client_objects(hal::object_class::kTap).empty());
  EXPECT_EQ(guard->try_refresh(true),
            "Meeting audio capture stopped after a device change. Restart Orvenna's audio connection.");
  // The guard's stop after the refresh's own stop finds nothing left to free.
}

TEST_F(TapWorld, UnreadableFormatStopsTheCapture) {
  auto capture = open(false);
  // One failed read is enough to end the capture, unlike a refused description update, after which
  // the tap carries on with its old settings.
  world.fail_get({hal::kUnknownObject, hal::sel::kTapFormat}, hal::status::kBadObject, 1);
  EXPECT_EQ(capture.guard()->try_refresh(false), "Read meeting capture format: Core Audio error 560947818.");
  EXPECT_TRUE(world.client_objects(hal::object_class::kAggregateDevice).empty());
}

TEST_F(TapWorld, WaitingAndReceivedLinesAppearOncePerCapture) {
  // The helper is replaced by a process that plays silence. Opening still succeeds, because the
  // first callback is awaited and not the first sound.
  pa::exit_audio_process(world, helper, pa::ProcessExit::RemoveObject);
  const auto silent = play(202, pa::Source());
  diagnostics::testing::CaptureLog log;
  auto capture = open(false);
  auto guard = capture.guard();
  const std::string waiting = "meeting capture waiting for first non-silent audio; route refresh succeeded";
  const std::string received = "meeting capture received first non-silent audio after waiting";
  auto count = [&](const std::string& line) {
    auto m = log.messages("audio");
    return std::count(m.begin(), m.end(), line);
  };

  // The waiting line is due somewhere after 15 s and by 20 s of silence. The refresh at 15 s logs
  // nothing, the first at 20 s logs it, and the second at 20 s must not repeat it.
  pa::audio_clock().advance(15s);
  guard->refresh(false);
  EXPECT_EQ(count(waiting), 0);
  pa::audio_clock().advance(5s);
  guard->refresh(false);
  guard->refresh(false);
  EXPECT_EQ(count(waiting), 1);

  pa::exit_audio_process(world, silent, pa::ProcessExit::RemoveObject);
  play(203, pa::Source::constant(0.5f));
  // This refresh has to precede the step: it widens the tap to pid 203, so that the cycle can
  // bring in sound. The next refresh then reports it, and the last one must stay quiet.
  guard->refresh(false);
  world.step_io(aggregate(), 1);
  guard->refresh(false);
  guard->refresh(false);
  EXPECT_EQ(count(received), 1);
  EXPECT_EQ(count(waiting), 1);
}

// The world runs its own IO thread here, so open() with its manual step is not used; the test only
// keeps the clock moving.
class ThreadedTapWorld : public TapWorld {
 protected:
  ThreadedTapWorld() : TapWorld(pa::IOMode::Threaded) {}
};

TEST_F(ThreadedTapWorld, RefreshAndStopRaceTheIOThread) {
  auto opening = std::async(std::launch::async, [&] { return pn::open_process(kMeet, std::nullopt, true); });
  while (opening.wait_for(1ms) != std::future_status::ready) pa::audio_clock().advance(pn::kFirstCallbackPoll);
  auto capture = opening.get();
  auto ring = capture.take_consumer();
  std::atomic<bool> done{false};
  // Keeps IO cycles coming while the main thread refreshes and stops the capture.
  std::thread clock([&] {
    while (!done.load()) {
      pa::audio_clock().advance(5ms);
      std::this_thread::yield();
    }
  });
  // The mute flag flips on each pass, so from the second one on each refresh has a changed
  // description to write under the running IO.
  for (int i = 0; i < 50; ++i) capture.guard()->refresh(i % 2 == 0);
  ring.clear();
  // The replacement has no guard, so the assignment lets go of the old one. The clock thread is
  // stopped only afterwards, which keeps cycles running during the stop.
  capture = pn::ProcessCapture(nullptr, rt::SpscRing<float>::dummy_consumer(), 0);  // stops under the IO thread
  done.store(true);
  // The thread uses done by reference, so it must be joined before the test returns.
  clock.join();
  EXPECT_TRUE(world.client_objects(hal::object_class::kTap).empty());
}

}  // namespace

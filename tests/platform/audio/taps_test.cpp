// Process taps and aggregate devices of the simulated audio system: what an IO procedure on a tap
// hears, when the tapped processes fall silent on their own devices, the tap's format and
// description, the system's recording permission, and what the teardown audit names.

#include <gtest/gtest.h>

#include "platform/audio/processes.hpp"
#include "platform/audio/taps.hpp"
#include "support/audio_world.hpp"

namespace {

namespace pa = platform::audio;
namespace hal = pa::hal;
using hal::status::kOk;

// What the IO procedure saw; written on the IO thread without allocating.
struct Heard {
  // Counts across calls, while the other fields describe the latest call alone.
  int calls = 0;
  std::uint32_t buffers = 0, channels = 0, bytes = 0;
  // The start value of -1 tells "not called yet" apart from silence, which is 0.
  float first = -1, last = -1;
};

// Registered with a Heard as its context. It reads only the first buffer and needs at least one
// buffer holding at least one float; with zero bytes the index of the last sample would wrap
// around.
hal::Status hear(hal::ObjectID, const hal::TimeStamp*, const hal::BufferList* in, const hal::TimeStamp*,
                 hal::BufferList*, const hal::TimeStamp*, void* context) {
  auto* h = static_cast<Heard*>(context);
  ++h->calls;
  h->buffers = in->count;
  h->channels = in->buffers[0].channels;
  h->bytes = in->buffers[0].bytes;
  const auto* samples = static_cast<const float*>(in->buffers[0].data);
  h->first = samples[0];
  // For 4096 bytes the index is 4096 / 4 - 1 = 1023, the second channel of the last of 512 stereo
  // frames.
  h->last = samples[h->bytes / sizeof(float) - 1];
  return kOk;
}

// IO advances through step_io, so the tests can expect exact call counts and read the results
// between steps.
pa::WorldOptions stepped() {
  auto o = test_support::checked_world();
  o.io = pa::IOMode::Stepped;
  return o;
}

// The values are matched to the fields by position, so their order must follow TapDescription.
// Each call makes a new UUID: keep the returned description if an aggregate is to name the same
// tap.
hal::TapDescription tap_of(std::vector<hal::ObjectID> processes, hal::TapMute mute) {
  return {std::move(processes), true, true, false, mute, "meeting", hal::new_uuid()};
}

// Refers to the tap by UUID and not by object id, so a tap with this description has to exist
// before the aggregate is created.
hal::AggregateDescription aggregate_on(const hal::TapDescription& tap) {
  return {"capture", hal::new_uuid(), true, false, {{tap.uuid, true}}};
}

// The last frame the speaker emitted, left channel.
float last_emitted(pa::World& w, hal::ObjectID device) { return w.output_recording(device).samples[0].back(); }

TEST(Taps, IOProcedureHearsTheTappedProcessesWhichAreMutedOnlyWhileItRuns) {
  pa::World w(stepped());
  const auto spk = w.add_device(pa::presets::builtin_speaker());
  w.record_output(spk);
  const auto meeting = pa::add_audio_process(w, {300, "com.example.meet", {spk}, {}, pa::Source::constant(0.25f)});
  const auto other = pa::add_audio_process(w, {301, "com.example.music", {spk}, {}, pa::Source::constant(0.5f)});

  const auto desc = tap_of({meeting}, hal::TapMute::MutedWhenTapped);
  hal::ObjectID tap = 0, agg = 0;
  ASSERT_EQ(hal::create_process_tap(desc, &tap), kOk);
  ASSERT_EQ(hal::create_aggregate_device(aggregate_on(desc), &agg), kOk);
  Heard heard;
  hal::IOProcID io = 0;
  ASSERT_EQ(hal::create_io_proc(agg, &hear, &heard, &io), kOk);

  // A tap nobody reads mutes nothing.
  w.step_io(spk, 1);
  EXPECT_FLOAT_EQ(last_emitted(w, spk), 0.75f);
  EXPECT_FALSE(w.process_muted(meeting));

  // Starting the device is what mutes the meeting. The tap still hears it at 0.25, so the mute
  // affects the process's own device and not what is captured.
  ASSERT_EQ(hal::device_start(agg, io), kOk);
  EXPECT_TRUE(w.process_muted(meeting));
  EXPECT_FALSE(w.process_muted(other));
  w.step_io(agg, 2);
  w.step_io(spk, 1);
  EXPECT_FLOAT_EQ(last_emitted(w, spk), 0.5f);
  EXPECT_EQ(heard.calls, 2);
  EXPECT_EQ(heard.buffers, 1U);
  EXPECT_EQ(heard.channels, 2U);
  // 512 frames of 2 channels at 4 bytes make 4096 bytes.
  EXPECT_EQ(heard.bytes, 512U * 2 * sizeof(float));
  EXPECT_FLOAT_EQ(heard.first, 0.25f);
  EXPECT_FLOAT_EQ(heard.last, 0.25f);

  ASSERT_EQ(hal::device_stop(agg, io), kOk);
  EXPECT_FALSE(w.io_running(agg));
  // Stopping lifts the mute without destroying the tap, and a later start applies it again.
  w.step_io(spk, 1);
  EXPECT_FLOAT_EQ(last_emitted(w, spk), 0.75f);

  // Destroying the tap gives the sound back even while the device still runs; it then hears nothing.
  ASSERT_EQ(hal::device_start(agg, io), kOk);
  EXPECT_TRUE(w.process_muted(meeting));
  ASSERT_EQ(hal::destroy_process_tap(tap), kOk);
  EXPECT_FALSE(w.process_muted(meeting));
  w.step_io(agg, 1);
  // The aggregate outlives its tap: the procedure is still called, and its input is now zeros.
  EXPECT_FLOAT_EQ(heard.first, 0.0f);

  // A test's own buffer layout replaces the mix from the next start on.
  ASSERT_EQ(hal::device_stop(agg, io), kOk);
  // Four channels of 8 frames are 32 floats, or 128 bytes, which differs from the mix in both
  // channel count and size. The tap is already gone, so 0.5 can only come from this layout.
  std::vector<float> quad(4 * 8, 0.5f);
  hal::Buffer buffer{4, std::uint32_t(quad.size() * sizeof(float)), quad.data()};
  hal::BufferList layout{1, &buffer};
  // Only pointers are handed over, so quad, buffer and layout must stay alive while the device
  // uses them.
  w.set_tap_input_layout([&] { return &layout; });
  ASSERT_EQ(hal::device_start(agg, io), kOk);
  w.step_io(agg, 1);
  EXPECT_EQ(heard.channels, 4U);
  EXPECT_EQ(heard.bytes, quad.size() * sizeof(float));
  EXPECT_FLOAT_EQ(heard.first, 0.5f);

  // The procedure is removed while still started, and this succeeds without a stop. With the tap
  // destroyed earlier, the aggregate is the last object left to release.
  EXPECT_EQ(hal::destroy_io_proc(agg, io), kOk);
  EXPECT_EQ(hal::destroy_aggregate_device(agg), kOk);
  // The processes still playing end with the world; the audit names nothing.
}

TEST(Taps, FormatFollowsTheFirstTappedOutputAndTheDescriptionCanBeRewritten) {
  pa::World w(test_support::checked_world());
  const auto spk = w.add_device(pa::presets::builtin_speaker());
  const auto headset = w.add_device(pa::presets::usb_headset());
  w.set_default(false, spk);
  // The headset gets a rate unlike the speaker's, so the tap's rate shows which device it was
  // taken from.
  w.set_property(headset, {hal::sel::kNominalSampleRate}, 32000.0);
  // Has no output device, yet is listed first in the tap below. The rate must therefore come from
  // the first process that has an output.
  const auto quiet = pa::add_audio_process(w, {300, "com.example.meet", {}, {}, std::nullopt});
  const auto loud = pa::add_audio_process(w, {301, "com.example.meet", {headset, spk}, {}, std::nullopt});

  auto desc = tap_of({}, hal::TapMute::Unmuted);
  desc.exclusive = true;
  hal::ObjectID tap = 0;
  // An exclusive description is refused here with an empty list, and further down with two
  // processes.
  EXPECT_EQ(hal::create_process_tap(desc, &tap), hal::status::kIllegalOperation);
  desc = tap_of({quiet, 999}, hal::TapMute::Unmuted);
  // One unknown id is enough to refuse the whole list, although the first process is valid.
  EXPECT_EQ(hal::create_process_tap(desc, &tap), hal::status::kBadObject);

  // An empty tap runs at the default output's rate; a tapped process's first output decides after.
  desc = tap_of({}, hal::TapMute::Unmuted);
  ASSERT_EQ(hal::create_process_tap(desc, &tap), kOk);
  hal::StreamFormat f;
  ASSERT_EQ(hal::get_format(tap, {hal::sel::kTapFormat}, f), kOk);
  EXPECT_EQ(f, hal::StreamFormat{});  // stereo float32 at 48 kHz

  // The copy keeps the UUID, so the rewritten tap is still the one that aggregate_on(wider) names.
  auto wider = desc;
  wider.processes = {quiet, loud};
  wider.mute = hal::TapMute::MutedWhenTapped;
  ASSERT_EQ(hal::set(tap, {hal::sel::kTapDescription}, wider), kOk);
  hal::Value v;
  ASSERT_EQ(hal::get(tap, {hal::sel::kTapDescription}, v), kOk);
  EXPECT_EQ(std::get<hal::TapDescription>(v), wider);
  ASSERT_EQ(hal::get_format(tap, {hal::sel::kTapFormat}, f), kOk);
  EXPECT_EQ(f.sample_rate, 32000);
  w.set_property(headset, {hal::sel::kNominalSampleRate}, 44100.0);
  ASSERT_EQ(hal::get_format(tap, {hal::sel::kTapFormat}, f), kOk);
  // The rate is not fixed when the description is written: a change on the headset reaches the
  // tap's format without another set.
  EXPECT_EQ(f.sample_rate, 44100);

  auto exclusive = wider;
  exclusive.exclusive = true;
  EXPECT_EQ(hal::set(tap, {hal::sel::kTapDescription}, exclusive), hal::status::kIllegalOperation);
  ASSERT_EQ(hal::get(tap, {hal::sel::kTapDescription}, v), kOk);
  // A refused write changes nothing, so the previous description is still in force.
  EXPECT_EQ(std::get<hal::TapDescription>(v), wider);

  // An aggregate must name a live tap, and runs at the tap's rate.
  hal::ObjectID agg = 0;
  // This call to tap_of makes a new UUID that belongs to no tap, so the creation has nothing to
  // attach to.
  EXPECT_EQ(hal::create_aggregate_device(aggregate_on(tap_of({}, hal::TapMute::Unmuted)), &agg),
            hal::status::kIllegalOperation);
  ASSERT_EQ(hal::create_aggregate_device(aggregate_on(wider), &agg), kOk);
  double rate = 0;
  EXPECT_EQ(hal::get_f64(agg, {hal::sel::kNominalSampleRate}, rate), kOk);
  EXPECT_EQ(rate, 44100);
  EXPECT_EQ(w.devices().size(), 2U);  // private: not among the system's devices

  EXPECT_EQ(hal::destroy_aggregate_device(agg), kOk);
  EXPECT_EQ(hal::destroy_process_tap(tap), kOk);
  EXPECT_EQ(hal::destroy_process_tap(tap), hal::status::kBadObject);
}

TEST(Taps, RecordingPermissionModes) {
  pa::World w(stepped());
  const auto spk = w.add_device(pa::presets::builtin_speaker());
  const auto p = pa::add_audio_process(w, {300, "com.example.meet", {spk}, {}, pa::Source::constant(0.25f)});
  const auto desc = tap_of({p}, hal::TapMute::Unmuted);
  hal::ObjectID tap = 0, agg = 0;

  w.set_system_audio_access(pa::SystemAudioAccess::DenyAtCreate);
  EXPECT_EQ(hal::create_process_tap(desc, &tap), hal::status::kPermissions);

  w.set_system_audio_access(pa::SystemAudioAccess::NoCallbacks);
  ASSERT_EQ(hal::create_process_tap(desc, &tap), kOk);
  ASSERT_EQ(hal::create_aggregate_device(aggregate_on(desc), &agg), kOk);
  Heard heard;
  hal::IOProcID io = 0;
  ASSERT_EQ(hal::create_io_proc(agg, &hear, &heard, &io), kOk);
  ASSERT_EQ(hal::device_start(agg, io), kOk);
  // In this mode creation, start and stop all report success while no IO runs, so a caller cannot
  // learn of the missing permission from a status.
  EXPECT_FALSE(w.io_running(agg));
  ASSERT_EQ(hal::device_stop(agg, io), kOk);

  w.set_system_audio_access(pa::SystemAudioAccess::Silence);
  // The same tap and procedure are used again, so the new mode takes effect at the next start. One
  // call in total also shows that none came in the previous mode, and the 0.25 being played
  // arrives as 0.
  ASSERT_EQ(hal::device_start(agg, io), kOk);
  w.step_io(agg, 1);
  EXPECT_EQ(heard.calls, 1);
  EXPECT_FLOAT_EQ(heard.first, 0.0f);

  EXPECT_EQ(hal::destroy_io_proc(agg, io), kOk);
  EXPECT_EQ(hal::destroy_aggregate_device(agg), kOk);
  EXPECT_EQ(hal::destroy_process_tap(tap), kOk);
}

TEST(Taps, TeardownAuditNamesWhatTheCodeLeftOpen) {
  // Declared outside the block because the audit runs when the World is destroyed and its result
  // is read afterwards.
  std::vector<std::string> leaks;
  {
    auto options = stepped();
    options.on_leaks = [&](const std::vector<std::string>& l) { leaks = l; };
    pa::World w(options);
    const auto spk = w.add_device(pa::presets::builtin_speaker());
    const auto p = pa::add_audio_process(w, {300, "com.example.meet", {spk}, {}, pa::Source::constant(0.25f)});
    const auto desc = tap_of({p}, hal::TapMute::MutedWhenTapped);
    hal::ObjectID tap = 0, agg = 0;
    ASSERT_EQ(hal::create_process_tap(desc, &tap), kOk);
    ASSERT_EQ(hal::create_aggregate_device(aggregate_on(desc), &agg), kOk);
    Heard heard;
    hal::IOProcID io = 0;
    ASSERT_EQ(hal::create_io_proc(agg, &hear, &heard, &io), kOk);
    ASSERT_EQ(hal::device_start(agg, io), kOk);
  }
  // One tap, one aggregate and one IO procedure give four entries: the procedure was both created
  // and started, and is named twice. The size is asserted first because the lines below index the
  // list, whose order is part of the check.
  ASSERT_EQ(leaks.size(), 4U) << ::testing::PrintToString(leaks);
  EXPECT_NE(leaks[0].find("'tcls'"), std::string::npos) << leaks[0];
  EXPECT_NE(leaks[1].find("'aagg'"), std::string::npos) << leaks[1];
  EXPECT_NE(leaks[2].find("IO procedure 1"), std::string::npos) << leaks[2];
  EXPECT_NE(leaks[3].find("IO procedure 1"), std::string::npos) << leaks[3];
}

}  // namespace

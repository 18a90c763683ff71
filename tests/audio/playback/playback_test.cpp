// Playback streams on the simulated audio system: opening by exact name and its failures, the render
// callback's choice between speech and the user's voice (generation, hold, backlog), the sample
// conversions, a tone on a threaded stream, and stream errors. Every case runs under the real-time
// audit: a render callback that allocates, locks or logs fails at teardown.
#include <cmath>
#include <limits>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio/playback/playback.hpp"
#include "diagnostics/capture_log.hpp"
#include "error/ov_error.hpp"
#include "platform/audio/outlib.hpp"
#include "platform/audio/world.hpp"
#include "support/audio_world.hpp"

using namespace platform::audio;
using pipeline::orchestrator::MicMode;
namespace playback = audio::playback;

namespace {

// Format flag bits. A layout with neither bit counts as unsigned integers, which is how the cases
// below get their u8 and u16 devices.
constexpr std::uint32_t kFloat = 1, kSigned = 4;

// An output device with one stream of the given sample layout.
hal::ObjectID add_output(World& w, const std::string& name, std::uint32_t flags = kFloat, std::uint32_t bits = 32,
                         std::uint32_t channels = 2, double rate = 48000) {
  DeviceSpec d;
  d.name = name;
  d.uid = name + "_UID";
  d.nominal_rate = rate;
  d.streams = {{false, hal::terminal::kSpeaker, channels}};
  auto id = w.add_device(d);
  hal::StreamFormat f;
  f.sample_rate = rate;
  f.format_flags = flags;
  f.bits_per_channel = bits;
  f.channels_per_frame = channels;
  // Samples are interleaved and a packet is one frame, so both sizes span the channels: 16-bit
  // stereo gives 16 / 8 * 2 = 4 bytes, 32-bit stereo gives 8.
  f.bytes_per_frame = f.bytes_per_packet = bits / 8 * channels;
  w.set_property(w.streams(id, hal::scope::kOutput).front(), {hal::sel::kStreamFormat}, f);
  return id;
}

// No IO cycle runs until step_io is called, so a test can change modes and fill rings between two
// callbacks.
WorldOptions stepped() {
  auto o = test_support::checked_world();
  o.io = IOMode::Stepped;
  return o;
}

// Opens the named device and drops the stream at once. An OvError comes back as its display text
// and success as "opened"; an exception of another type escapes and fails the test.
std::string open_error(const std::string& name) {
  try {
    playback::open(name, nullptr, std::nullopt);
  } catch (const OvError& e) {
    return e.display();
  }
  return "opened";
}

TEST(PlaybackOpen, FailuresCarryTheirStepAndLeaveNothingOpen) {
  const struct {
    const char* what;
    std::function<void(World&, hal::ObjectID)> arrange;
    std::string name;
    std::string error;
  } cases[] = {
      {"case differs", {}, "speakers", "no device matched the name \"speakers\""},
      {"listing fails", [](World& w, hal::ObjectID) { outlib::fail(w, outlib::Step::OutputDevices, "host gone"); },
       "Speakers", "audio device error: enumerate outputs: host gone"},
      {"config fails",
       [](World& w, hal::ObjectID d) { outlib::fail(w, outlib::Step::DefaultOutputConfig, "no config", d); },
       "Speakers", "audio device error: default output config: no config"},
      {"no channels",
       [](World& w, hal::ObjectID d) {
         hal::StreamFormat f;
         f.channels_per_frame = 0;
         w.set_property(w.streams(d, hal::scope::kOutput).front(), {hal::sel::kStreamFormat}, f);
       },
       "Speakers", "audio device error: default output config: 0 channels at 48000 Hz"},
      {"no rate", [](World& w, hal::ObjectID d) { w.set_property(d, {hal::sel::kNominalSampleRate}, 0.0); }, "Speakers",
       "audio device error: default output config: 2 channels at 0 Hz"},
      {"32-bit integers", {}, "Deep", "audio device error: unsupported output sample format: i32"},
      {"8-bit unsigned", {}, "Cheap", "audio device error: unsupported output sample format: u8"},
      {"build fails", [](World& w, hal::ObjectID d) { outlib::fail(w, outlib::Step::BuildOutputStream, "busy", d); },
       "Speakers", "audio device error: build output stream: busy"},
      {"play fails", [](World& w, hal::ObjectID d) { outlib::fail(w, outlib::Step::Play, "stalled", d); }, "Speakers",
       "audio device error: start output stream: stalled"},
  };
  for (const auto& c : cases) {
    // A new world per row keeps an injected fault from reaching the next row. Only "Speakers" is
    // handed to arrange; "Deep" and "Cheap" need no fault because their sample layout is what gets
    // refused.
    World w(stepped());
    auto spk = add_output(w, "Speakers");
    add_output(w, "Deep", kSigned, 32);
    add_output(w, "Cheap", 0, 8);
    if (c.arrange) c.arrange(w, spk);
    EXPECT_EQ(open_error(c.name), c.error) << c.what;
    // In the "play fails" row the stream is already built when its start fails, so this also
    // checks that no IO survives a late failure.
    EXPECT_FALSE(w.io_running(spk)) << c.what;
  }
}

// Three near misses are listed ahead of the right device: the same name but unreadable, one with a
// trailing space, and one that is not text. An unreadable name must be passed over, not end the
// search with an error.
TEST(PlaybackOpen, TakesTheFirstReadableNameThatMatchesByteForByte) {
  World w(stepped());
  auto broken = add_output(w, "Orvenna Microphone");
  outlib::fail(w, outlib::Step::DeviceName, "unreadable", broken);
  add_output(w, "Orvenna Microphone ");
  auto nameless = add_output(w, "x");
  // The bytes 0xff and 0xfe never occur in UTF-8, so this name cannot be decoded as text.
  w.set_property(nameless, {hal::sel::kName}, hal::Value(std::string("\xff\xfe")));
  auto wanted = add_output(w, "Orvenna Microphone");
  auto stream = playback::open("Orvenna Microphone", nullptr, std::nullopt);
  EXPECT_TRUE(w.io_running(wanted));
  EXPECT_FALSE(w.io_running(broken));
  EXPECT_EQ(stream->sample_rate(), 48000u);
  EXPECT_EQ(stream->channels(), 2);
  // No OriginalControl was given to open, so there is no voice ring to hand out.
  EXPECT_FALSE(stream->take_original_producer());
}

// One stream on a stepped device, its rings' producers and the cells the render callback reads.
struct Rig {
  // The buffer size and the recording are set before the stream opens, so the first cycle already
  // has the expected length and is kept. The default block of 8 frames keeps expected output short
  // enough to write out. Without with_original the voice producer stays empty and push_voice must
  // not be used.
  explicit Rig(std::uint32_t flags = kFloat, std::uint32_t bits = 32, bool with_original = false,
               std::uint32_t buffer = 8)
      : world(stepped()) {
    device = add_output(world, "Out", flags, bits);
    world.set_buffer_size(device, buffer);
    world.record_output(device);
    std::optional<playback::OriginalControl> control;
    // The control shares the cells held by the rig, so a later store to mode or generation is what
    // the next callback reads.
    if (with_original) control = playback::OriginalControl{mode, generation};
    stream = playback::open("Out", hold, control);
    speech = stream->take_speech_producer();
    voice = stream->take_original_producer();
  }
  // Members are destroyed in reverse order of declaration, which would end both producers before
  // the stream. Resetting here closes the stream first, while its producers and the world still
  // exist.
  ~Rig() { stream.reset(); }

  // Runs one cycle and returns channel 0 and channel 1 of what it emitted (float view).
  std::pair<std::vector<float>, std::vector<float>> cycle() {
    // The recording grows over the life of the rig, so the frames present before the step mark
    // where this cycle's output begins.
    auto before = world.output_recording(device).frames();
    world.step_io(device, 1);
    auto r = world.output_recording(device);
    auto slice = [&](int c) { return std::vector<float>(r.samples[c].begin() + long(before), r.samples[c].end()); };
    return {slice(0), slice(1)};
  }
  // Device integers as written, without the float view's conversion. Unlike cycle(), this returns
  // the recording from its start, so it equals one block only after a single cycle.
  std::vector<std::int32_t> exact(int channel) { return world.output_recording(device).exact.at(channel); }
  // A full ring accepts fewer samples than offered, and the size check reports that. A failed
  // ASSERT leaves this helper only; the test itself goes on.
  void push(std::vector<float> v) { ASSERT_EQ(speech.push(std::span<const float>(v)), v.size()); }
  void push_voice(std::vector<playback::OriginalSample> v) {
    ASSERT_EQ(voice.push(std::span<const playback::OriginalSample>(v)), v.size());
  }

  // Declared first so that it is destroyed last, after the stream and the cells its callback
  // reads.
  World world;
  hal::ObjectID device;
  pipeline::orchestrator::SharedFlag hold = std::make_shared<std::atomic<bool>>(false);
  pipeline::orchestrator::SharedMicMode mode = std::make_shared<std::atomic<MicMode>>(MicMode::Translate);
  pipeline::orchestrator::SharedCounter generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::unique_ptr<playback::PlaybackStream> stream;
  rt::RingProducer<float> speech;
  rt::RingProducer<playback::OriginalSample> voice;
};

TEST(PlaybackRender, IntegerDevicesGetTruncatedClampedValuesOnEveryChannel) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  // Scaling is by 32768 with truncation toward zero: 0.5 gives 16384, and -0.99999 gives
  // -32767.67, so -32767 where rounding would give -32768. 1.0 would reach 32768 and is clamped to
  // 32767. NaN becomes 0 and the infinities go to the limits. Nine samples in a block of 12 leave
  // three frames of silence.
  const std::vector<float> speech = {1.0f, -1.0f, 0.5f, -0.99999f, std::numeric_limits<float>::quiet_NaN(),
                                     kInf, -kInf, 2.0f, -2.0f};
  // Then the ring is empty: silence to the end of the block.
  const std::vector<std::int32_t> i16 = {32767, -32768, 16384, -32767, 0, 32767, -32768, 32767, -32768, 0, 0, 0};
  for (bool is_unsigned : {false, true}) {
    Rig rig(is_unsigned ? 0 : kSigned, 16, false, 12);
    rig.push(speech);
    rig.cycle();
    auto expected = i16;
    // Unsigned output is the signed result moved up by 32768, so silence is 32768 and not 0. The
    // truncation comes before the shift: -0.99999 must give -32767 + 32768 = 1, while shifting
    // first would give 0.
    if (is_unsigned)
      for (auto& v : expected) v += 32768;
    EXPECT_EQ(rig.exact(0), expected) << (is_unsigned ? "u16" : "i16");
    EXPECT_EQ(rig.exact(1), expected) << (is_unsigned ? "u16" : "i16");
  }
}

// Nine samples meet blocks of eight. Had the held cycle consumed anything, the second cycle would
// not start at 0.1; the ninth sample then comes out alone, followed by seven zeros.
TEST(PlaybackRender, HoldKeepsSpeechForLaterAndAnEmptyRingIsSilence) {
  Rig rig;
  rig.push({0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f, 0.9f});
  rig.hold->store(true);
  EXPECT_EQ(rig.cycle().first, std::vector<float>(8, 0.0f));
  rig.hold->store(false);
  auto [left, right] = rig.cycle();
  EXPECT_EQ(left, (std::vector<float>{0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f}));
  EXPECT_EQ(right, left);
  EXPECT_EQ(rig.cycle().first, (std::vector<float>{0.9f, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(PlaybackRender, OriginalPlaysOnlyTheCurrentGenerationAndDropsSpeech) {
  Rig rig(kFloat, 32, true);
  rig.mode->store(MicMode::Original);
  rig.generation->store(5);
  rig.push({0.9f, 0.9f});
  // The generation must be equal, so 6 is skipped just like the older 3 and 4. Skipped samples
  // take up no output time: 0.1 and 0.2 land on frames 0 and 1 with no gap between them.
  rig.push_voice({{4, 0.7f}, {5, 0.1f}, {3, 0.7f}, {6, 0.7f}, {5, 0.2f}});
  EXPECT_EQ(rig.cycle().first, (std::vector<float>{0.1f, 0.2f, 0, 0, 0, 0, 0, 0}));
  // The speech queued in Original was discarded, not postponed.
  rig.mode->store(MicMode::Translate);
  EXPECT_EQ(rig.cycle().first, std::vector<float>(8, 0.0f));
}

TEST(PlaybackRender, SwitchingToTranslateDropsTheVoiceAndPlaysSpeechAtOnce) {
  Rig rig(kFloat, 32, true);
  rig.mode->store(MicMode::Original);
  rig.push_voice(std::vector<playback::OriginalSample>(20, {0, 0.5f}));
  EXPECT_EQ(rig.cycle().first, std::vector<float>(8, 0.5f));
  rig.mode->store(MicMode::Translate);
  rig.push({0.25f, 0.25f});
  EXPECT_EQ(rig.cycle().first, (std::vector<float>{0.25f, 0.25f, 0, 0, 0, 0, 0, 0}));
  // The generation is still 0, so leftover voice samples would match and play here. Silence
  // therefore proves that they were dropped, not filtered out.
  rig.mode->store(MicMode::Original);
  EXPECT_EQ(rig.cycle().first, std::vector<float>(8, 0.0f));  // the 12 voice samples left went at the switch
}

TEST(PlaybackRender, AVoiceProducerFarAheadLagsByAtMostHalfASecond) {
  Rig rig(kFloat, 32, true, 512);
  rig.mode->store(MicMode::Original);
  // As far ahead as the ring allows (a second): each sample carries its index.
  std::vector<playback::OriginalSample> voice(48000);
  for (std::size_t i = 0; i < voice.size(); ++i) voice[i] = {0, float(i)};
  rig.push_voice(voice);
  auto played = rig.cycle().first;
  ASSERT_EQ(played.size(), 512u);
  // Of 48000 queued samples the oldest 24000 are dropped, half a second at 48000 Hz, so the block
  // of 512 runs from index 24000 to 24511. Floats hold integers of this size exactly, so exact
  // comparison works.
  EXPECT_EQ(played.front(), 24000.0f);
  EXPECT_EQ(played.back(), 24511.0f);
  // Refilled to a second ahead again: trimmed back to half a second at the next callback.
  rig.push_voice(std::vector<playback::OriginalSample>(24512, {0, -1.0f}));
  EXPECT_EQ(rig.cycle().first.front(), -1.0f);
}

TEST(PlaybackRender, ATonePlaysAtTheDeviceRateOnAThreadedStream) {
  World w(test_support::checked_world());
  auto dev = add_output(w, "Out");
  w.record_output(dev);
  auto stream = playback::open("Out", nullptr, std::nullopt);
  auto speech = stream->take_speech_producer();
  std::vector<float> tone(48000);
  for (std::size_t i = 0; i < tone.size(); ++i)
    tone[i] = 0.5f * float(std::sin(2 * std::numbers::pi * 1000.0 * double(i) / 48000.0));
  // The whole tone is queued before the clock moves, so the IO thread cannot run into an empty
  // ring halfway through it.
  speech.push(std::span<const float>(tone));
  // 1100 ms covers the one second of tone with some to spare. Waiting for the IO and closing the
  // stream come before the recording is read.
  audio_clock().advance(std::chrono::milliseconds(1100));
  ASSERT_TRUE(w.await_io(dev));
  stream.reset();
  auto r = w.output_recording(dev);
  ASSERT_GE(r.frames(), 48000u);
  // Rising zero crossings, placed between samples, over the whole tone.
  std::vector<double> crossings;
  // The second channel is measured, so the copy from the mono ring to the other channels is
  // covered too.
  const auto& s = r.samples[1];
  for (std::size_t i = 1; i < 48000; ++i)
    if (s[i - 1] < 0 && s[i] >= 0) crossings.push_back(double(i - 1) + s[i - 1] / (s[i - 1] - s[i]));
  ASSERT_GT(crossings.size(), 900u);
  // n crossings enclose n - 1 periods. At 1000 Hz crossings lie 48 samples apart, so two of them
  // give 1 * 48000 / 48 = 1000. Dropped or repeated samples stretch or shrink the span and shift
  // the result.
  const double hz = double(crossings.size() - 1) * r.rate / (crossings.back() - crossings.front());
  EXPECT_NEAR(hz, 1000.0, 1.0);
}

TEST(PlaybackStream, ErrorsAreLoggedAndTheStreamStaysOpen) {
  diagnostics::testing::CaptureLog log;
  World w(stepped());
  auto dev = add_output(w, "Out");
  auto stream = playback::open("Out", nullptr, std::nullopt);
  // No cycle is stepped after this: the error has to be logged by the time unplug returns. The
  // later reset checks that a stream whose device is gone can still be closed.
  w.unplug(dev);
  EXPECT_EQ(log.messages("audio"),
            std::vector<std::string>{"playback stream error: the device is no longer available"});
  stream.reset();
}

}  // namespace

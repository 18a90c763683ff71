// The microphone's conversion to 16 kHz mono: the first channel only, refusals and their errors, the
// old converter's tail before the new output at a format change, a failed drain, exceptions, and
// buffers that describe less than they claim.
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "audio/native/microphone_pcm.hpp"
#include "platform/audio/world.hpp"
#include "support/audio_world.hpp"

using namespace platform::audio;
using audio::native::NativeError;
using audio::native::OVMicrophonePCM;

namespace {

// A Float32 buffer whose channel c holds value(c) in every frame.
std::shared_ptr<av::PcmBuffer> filled(double rate, std::uint32_t channels, bool interleaved, std::uint32_t frames,
                                      const std::function<float(std::uint32_t)>& value) {
  auto f = av::Format::make(av::CommonFormat::Float32, rate, channels, interleaved);
  auto b = av::PcmBuffer::create(*f, frames);
  b->set_frame_length(frames);
  for (std::uint32_t c = 0; c < channels; ++c)
    for (std::uint32_t i = 0; i < frames; ++i) {
      // Interleaved channels alternate in one buffer, so with two channels frame 3 of channel 1 is
      // element 7. Otherwise each channel has its own buffer, indexed by the frame alone.
      auto* data = static_cast<float*>(b->buffers()[interleaved ? 0 : c].data);
      data[interleaved ? i * channels + c : i] = value(c);
    }
  return b;
}

// Keeps one vector per delivery, so tests can check how often output came as well as how much. The
// callback captures this, so the object must outlive every call that uses it.
struct Delivered {
  std::vector<std::vector<float>> pieces;
  OVMicrophonePCM::Deliver deliver() {
    return [this](const av::PcmBuffer& b) {
      EXPECT_EQ(*b.format(), av::Format::standard(16000, 1));
      // The samples are copied, so the pieces do not depend on the buffer once the callback
      // returns.
      pieces.emplace_back(b.float_channel(0), b.float_channel(0) + b.frame_length());
    };
  }
  std::size_t frames() const {
    std::size_t n = 0;
    for (auto& p : pieces) n += p.size();
    return n;
  }
};

TEST(MicrophonePcm, KeepsTheFirstChannelOfInterleavedInput) {
  World w(test_support::checked_world());
  OVMicrophonePCM pcm;
  Delivered out;
  std::optional<NativeError> error;
  // Opposite values tell the possible mistakes apart: mixing the channels would give 0 and taking
  // the second would give -0.5.
  auto stereo = filled(48000, 2, true, 4800, [](std::uint32_t c) { return c == 0 ? 0.5f : -0.5f; });
  ASSERT_TRUE(pcm.consume(stereo.get(), out.deliver(), &error));
  ASSERT_TRUE(pcm.drain(out.deliver(), &error));
  // 4800 frames at 48 kHz become 4800 / 3 = 1600 at 16 kHz.
  EXPECT_EQ(out.frames(), 1600u);  // 100 ms, once the held-back part is drained
  const auto& first = out.pieces.front();
  ASSERT_GT(first.size(), 1000u);
  ASSERT_LT(first.size(), 1600u);  // the converter holds some back
  // Starts at sample 100 to leave out the converter's rise from silence.
  for (std::size_t i = 100; i < first.size(); ++i) EXPECT_NEAR(first[i], 0.5f, 0.01f) << i;
}

TEST(MicrophonePcm, RefusalsAreCodeMinusOneAndAnEmptyBufferDeliversNothing) {
  World w(test_support::checked_world());
  const auto before = av::buffer_allocations();
  auto mono = filled(48000, 1, false, 480, [](std::uint32_t) { return 0.1f; });
  auto no_format = filled(48000, 1, false, 480, [](std::uint32_t) { return 0.1f; });
  no_format->forget_format();
  auto short_stereo = filled(48000, 2, true, 480, [](std::uint32_t) { return 0.1f; });
  // 480 frames of two 4-byte samples need 3840 bytes, so this is the smallest possible shortfall.
  short_stereo->buffers()[0].bytes -= 1;
  auto short_mono = filled(48000, 1, false, 480, [](std::uint32_t) { return 0.1f; });
  // 480 mono frames need 1920 bytes. A check comparing bytes with frames, without the sample size,
  // would let this one through.
  short_mono->buffers()[0].bytes = 480;
  // 480 * 16000 / 0.001 is 7.68e9, above the 32-bit limit of 4294967295.
  auto huge = filled(1e-3, 1, false, 480, [](std::uint32_t) { return 0.1f; });  // ~7.7e9 output frames
  const auto fixtures = av::buffer_allocations();
  // Formats the platform would not describe, on buffers built past its checks.
  auto raw = [](double rate, std::uint32_t channels) {
    auto b = std::make_shared<av::PcmBuffer>(av::Format{av::CommonFormat::Float32, rate, channels, false}, 480);
    b->set_frame_length(480);
    return b;
  };
  auto rate_zero = raw(0, 1), rate_nan = raw(std::numeric_limits<double>::quiet_NaN(), 1), no_channels = raw(48000, 0);

  const struct {
    const char* what;
    const av::PcmBuffer* buffer;
  } refused[] = {
      {"null buffer", nullptr},
      {"rate 0", rate_zero.get()},
      {"rate not a number", rate_nan.get()},
      {"no channels", no_channels.get()},
      {"no format", no_format.get()},
      {"interleaved data shorter than its frames", short_stereo.get()},
      {"mono data shorter than its frames", short_mono.get()},
      {"output beyond 32-bit frame counts", huge.get()},
  };
  for (const auto& r : refused) {
    // A new converter object and an empty slot for each case, so the error can only come from this
    // refusal.
    OVMicrophonePCM pcm;
    Delivered out;
    std::optional<NativeError> error;
    // The count must not move during the call: the refusal has to come before an output buffer is
    // allocated, which for the last case would hold billions of frames.
    const auto allocated = av::buffer_allocations();
    EXPECT_FALSE(pcm.consume(r.buffer, out.deliver(), &error)) << r.what;
    ASSERT_TRUE(error) << r.what;
    EXPECT_EQ(error->domain, "BridgeMicrophonePCM");
    EXPECT_EQ(error->code, -1) << r.what;
    EXPECT_EQ(error->description, "Microphone PCM conversion failed");
    EXPECT_EQ(av::buffer_allocations(), allocated) << r.what << " allocated";
    EXPECT_TRUE(out.pieces.empty());
  }

  // An error slot already holding an error keeps it; no slot at all is fine.
  OVMicrophonePCM pcm;
  std::optional<NativeError> earlier = NativeError{"Other", 7, "first"};
  EXPECT_FALSE(pcm.consume(nullptr, {}, &earlier));
  EXPECT_EQ(earlier->code, 7);
  EXPECT_FALSE(pcm.consume(nullptr, {}, nullptr));

  Delivered out;
  // Length zero is a success, unlike the refusals. The same object has just refused two null
  // buffers, so this also shows that a refusal leaves it usable.
  mono->set_frame_length(0);
  EXPECT_TRUE(pcm.consume(mono.get(), out.deliver(), nullptr));
  EXPECT_TRUE(out.pieces.empty());
  // The five buffers made by filled were counted, so the counter does work and the unchanged
  // values in the loop mean something.
  EXPECT_EQ(fixtures - before, 5u);
}

TEST(MicrophonePcm, AFormatChangeDeliversTheOldTailBeforeTheNewOutput) {
  World w(test_support::checked_world());
  OVMicrophonePCM pcm;
  Delivered out;
  std::optional<NativeError> error;
  // The input is a temporary that lives to the end of the full expression, so the raw pointer
  // stays valid throughout consume.
  ASSERT_TRUE(
      pcm.consume(filled(48000, 1, false, 4800, [](std::uint32_t) { return 0.5f; }).get(), out.deliver(), &error));
  ASSERT_EQ(out.pieces.size(), 1u);
  ASSERT_TRUE(
      pcm.consume(filled(44100, 1, false, 4410, [](std::uint32_t) { return -0.5f; }).get(), out.deliver(), &error));
  // The second call adds two pieces, the old tail and then the new output; a lost tail would leave
  // only two in all.
  ASSERT_EQ(out.pieces.size(), 3u);
  EXPECT_EQ(out.pieces[0].size() + out.pieces[1].size(), 1600u);  // the first 100 ms, whole
  // The old converter's tail still carries the first buffer's content; the new output the second's.
  EXPECT_GT(std::accumulate(out.pieces[1].begin(), out.pieces[1].end(), 0.0) / double(out.pieces[1].size()), 0.2);
  // The inputs differ in sign, so the sign of a piece's mean tells which buffer it came from.
  EXPECT_LT(std::accumulate(out.pieces[2].begin(), out.pieces[2].end(), 0.0) / double(out.pieces[2].size()), -0.2);
  EXPECT_EQ(pcm.converter()->input_format().sample_rate, 44100);
}

TEST(MicrophonePcm, AFailedDrainKeepsTheOldConverter) {
  World w(test_support::checked_world());
  OVMicrophonePCM pcm;
  Delivered out;
  std::optional<NativeError> error;
  auto first = filled(48000, 1, false, 4800, [](std::uint32_t) { return 0.5f; });
  ASSERT_TRUE(pcm.consume(first.get(), out.deliver(), &error));
  const auto* kept = pcm.converter();
  // Armed after the first consume, so the one failing conversion is the drain of the 48 kHz
  // converter that the change to 44.1 kHz sets off.
  w.fail_call("av.convert", "busy", hal::kUnknownObject, 1);
  EXPECT_FALSE(
      pcm.consume(filled(44100, 1, false, 4410, [](std::uint32_t) { return -0.5f; }).get(), out.deliver(), &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, -1);
  // Same object and same input rate: the old converter is replaced only once its drain has
  // succeeded.
  EXPECT_EQ(pcm.converter(), kept);
  EXPECT_EQ(pcm.converter()->input_format().sample_rate, 48000);
  // The old stream goes on where it was: the next 48 kHz buffer needs no new converter.
  const auto converters = av::converters_created();
  EXPECT_TRUE(pcm.consume(first.get(), out.deliver(), nullptr));
  EXPECT_EQ(av::converters_created(), converters);
}

TEST(MicrophonePcm, PlatformExceptionsAreCodeMinusTwo) {
  // An empty reason gets the fixed description; a reason with text is passed on unchanged.
  const struct {
    std::string reason, description;
  } cases[] = {{"", "Audio format changed"}, {"config change pending", "config change pending"}};
  for (const auto& c : cases) {
    World w(test_support::checked_world());
    OVMicrophonePCM pcm;
    // The slot starts filled on purpose. A refusal keeps an error that is already there, but an
    // exception replaces it, so code 7 must become -2.
    std::optional<NativeError> error = NativeError{"Other", 7, "first"};
    w.fail_call("av.convert.throw", c.reason, hal::kUnknownObject, 1);
    // An empty deliver function is enough, because the conversion throws before there is output to
    // hand over.
    EXPECT_FALSE(pcm.consume(filled(48000, 1, false, 480, [](std::uint32_t) { return 0.f; }).get(), {}, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, "BridgeMicrophonePCM");
    EXPECT_EQ(error->code, -2);
    EXPECT_EQ(error->description, c.description);
  }
}

TEST(MicrophonePcm, IntegerSamplesConvertToo) {
  World w(test_support::checked_world());
  // The input is already at 16 kHz, so the frame count stays 3200 and only the sample type and the
  // channel count change.
  auto f = av::Format::make(av::CommonFormat::Int16, 16000, 2, true);
  auto b = av::PcmBuffer::create(*f, 3200);
  b->set_frame_length(3200);
  auto* data = static_cast<std::int16_t*>(b->buffers()[0].data);
  for (int i = 0; i < 3200; ++i) {
    // 16384 / 32768 is 0.5 in the first channel and the second is -1.0, so a mix of both would
    // show as -0.25.
    data[2 * i] = 16384;
    data[2 * i + 1] = -32768;
  }
  OVMicrophonePCM pcm;
  Delivered out;
  ASSERT_TRUE(pcm.consume(b.get(), out.deliver(), nullptr));
  ASSERT_TRUE(pcm.drain(out.deliver(), nullptr));
  ASSERT_EQ(out.frames(), 3200u);
  EXPECT_NEAR(out.pieces[0][1000], 0.5f, 0.01f);
}

}  // namespace

/*
 * Converts captured microphone buffers to 16 kHz mono. A buffer is checked, reduced to its first
 * channel when it is interleaved or has several channels, and passed through a converter kept
 * between calls. A changed input format replaces that converter after its remaining output has
 * been drained. The public consume and drain wrap unguarded versions and turn platform exceptions
 * into errors, and output reaches the caller only through `deliver`, during the call.
 */
#include "audio/native/microphone_pcm.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "platform/audio/system.hpp"

namespace audio::native {

namespace av = platform::audio::av;

namespace {

constexpr double kTargetRate = 16000;
constexpr std::uint32_t kDrainFrames = 4096;
// Bounds a drain to 16 passes of 4096 frames, 65536 frames or about 4 seconds at 16 kHz.
constexpr int kDrainPasses = 16;

// Unlike fail, this replaces an error already in the slot, so the exception's reason wins.
bool exception_error(const platform::audio::PlatformException& e, std::optional<NativeError>* error) {
  if (error != nullptr)
    *error = NativeError{kMicrophonePcmDomain, -2, e.reason.empty() ? "Audio format changed" : e.reason};
  return false;
}

}  // namespace

bool OVMicrophonePCM::fail(std::optional<NativeError>* error) {
  if (error != nullptr && !error->has_value())
    *error = NativeError{kMicrophonePcmDomain, -1, "Microphone PCM conversion failed"};
  return false;
}

bool OVMicrophonePCM::consume(const av::PcmBuffer* buffer, const Deliver& deliver, std::optional<NativeError>* error) {
  // Only platform exceptions are turned into errors; any other, such as one thrown by `deliver`,
  // passes through to the caller.
  try {
    return consume_unguarded(buffer, deliver, error);
  } catch (const platform::audio::PlatformException& e) {
    return exception_error(e, error);
  }
}

bool OVMicrophonePCM::drain(const Deliver& deliver, std::optional<NativeError>* error) {
  try {
    return drain_unguarded(deliver, error);
  } catch (const platform::audio::PlatformException& e) {
    return exception_error(e, error);
  }
}

bool OVMicrophonePCM::consume_unguarded(const av::PcmBuffer* buffer, const Deliver& deliver,
                                        std::optional<NativeError>* error) {
  const av::Format* format = buffer != nullptr ? buffer->format() : nullptr;
  // The rate is a divisor below, so zero, negative, infinite and NaN rates are refused here.
  if (format == nullptr || !std::isfinite(format->sample_rate) || !(format->sample_rate > 0) || format->channels == 0)
    return fail(error);
  const std::uint32_t frames = buffer->frame_length();
  if (frames == 0) return true;
  // Refused before anything is allocated: the count would not fit the output buffer's frame count.
  const double capacity = std::ceil(double(frames) * kTargetRate / format->sample_rate) + 1024;
  if (capacity > double(std::numeric_limits<std::uint32_t>::max())) return fail(error);

  const av::PcmBuffer* input = buffer;
  std::shared_ptr<av::PcmBuffer> mono;
  if (format->channels >= 2 || format->interleaved) {
    auto mono_format = av::Format::make(format->common, format->sample_rate, 1, false);
    if (!mono_format) return fail(error);
    const std::size_t bpf = mono_format->bytes_per_frame();
    if (bpf == 0) return fail(error);
    const auto& from = buffer->buffers();
    if (from.empty() || from[0].data == nullptr) return fail(error);
    // Samples to step over per frame: the channel count of the first buffer when interleaved, 1
    // when each channel has its own buffer. A count of 0 is treated as 1.
    const std::size_t stride = from[0].channels == 0 ? 1 : from[0].channels;
    // A buffer that describes fewer bytes than its frames need is refused, never read past (and
    // before the copy is allocated).
    if (std::size_t(from[0].bytes) < std::size_t(frames) * bpf * stride) return fail(error);
    mono = av::PcmBuffer::create(*mono_format, frames);
    if (!mono) return fail(error);
    auto& to = mono->buffers();
    if (to.empty() || to[0].data == nullptr) return fail(error);
    const auto* src = static_cast<const std::byte*>(from[0].data);
    auto* dst = static_cast<std::byte*>(to[0].data);
    if (stride == 1) {
      std::memcpy(dst, src, std::size_t(frames) * bpf);
    } else {
      // Takes the first sample of each frame. With interleaved stereo in 4-byte samples, frame 3
      // is read at byte 24 and written at byte 12.
      for (std::size_t i = 0; i < frames; ++i) std::memcpy(dst + i * bpf, src + i * bpf * stride, bpf);
    }
    mono->set_frame_length(frames);
    // `mono` owns this copy and has to outlive the convert call below, which reads through
    // `input`.
    input = mono.get();
  } else {
    // Mono that is not interleaved is used in place without a copy, so it needs the same check of
    // its size here.
    const auto& list = buffer->buffers();
    if (list.empty() || list[0].data == nullptr ||
        std::size_t(list[0].bytes) < std::size_t(frames) * format->bytes_per_frame())
      return fail(error);
  }

  const av::Format& in_format = *input->format();
  if (!converter_ || !(converter_->input_format() == in_format)) {
    // Created before the old converter is drained, so a format that cannot be converted leaves the
    // old one and its held output untouched.
    auto fresh = av::Converter::create(in_format, av::Format::standard(kTargetRate, 1));
    if (!fresh) return fail(error);
    // The old converter's held-back output comes first; if it cannot be had, the old one stays.
    if (converter_ && !drain_unguarded(deliver, error)) return false;
    converter_ = std::move(fresh);
  }

  // The cast fits because larger capacities were refused above.
  auto out = av::PcmBuffer::create(converter_->output_format(), static_cast<std::uint32_t>(capacity));
  if (!out) return fail(error);
  bool supplied = false;
  std::string text;
  auto status = converter_->convert(
      *out,
      [&](std::uint32_t, av::InputStatus& s) -> const av::PcmBuffer* {
        // The converter may ask for input more than once per call, but the buffer must be supplied
        // only once or its sound would repeat. NoDataNow, unlike EndOfStream, keeps the stream
        // open for the next captured buffer.
        if (supplied) {
          s = av::InputStatus::NoDataNow;
          return nullptr;
        }
        supplied = true;
        s = av::InputStatus::HaveData;
        return input;
      },
      text);
  if (status == av::OutputStatus::Error) return fail(error);
  if (out->frame_length() > 0) deliver(*out);
  return true;
}

bool OVMicrophonePCM::drain_unguarded(const Deliver& deliver, std::optional<NativeError>* error) {
  if (!converter_) return true;
  for (int pass = 0; pass < kDrainPasses; ++pass) {
    auto out = av::PcmBuffer::create(converter_->output_format(), kDrainFrames);
    if (!out) return fail(error);
    std::string text;
    auto status = converter_->convert(
        *out,
        [](std::uint32_t, av::InputStatus& s) -> const av::PcmBuffer* {
          // Signals that no more input will come, which makes the converter give out what it still
          // holds.
          s = av::InputStatus::EndOfStream;
          return nullptr;
        },
        text);
    if (status == av::OutputStatus::Error) return fail(error);
    if (out->frame_length() > 0) deliver(*out);
    // An empty pass also ends the drain, even when the converter does not report the end of the
    // stream.
    if (status == av::OutputStatus::EndOfStream || out->frame_length() == 0) return true;
  }
  // Output was still coming after the last pass. That counts as a failure, though the pieces
  // already delivered stay delivered.
  return fail(error);
}

}  // namespace audio::native

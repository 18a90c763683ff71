#pragma once
// The platform's audio formats, PCM buffers and sample converter, as the simulated audio system
// offers them to the microphone paths.
//
//   auto in = av::Format::make(av::CommonFormat::Int16, 48000, 2, true);   // nullopt when invalid
//   auto buffer = av::PcmBuffer::create(*in, 4096);                        // null when refused
//   auto conv = av::Converter::create(*in, av::Format::standard(16000, 1)); // null when refused
//   auto status = conv->convert(*out, [&](std::uint32_t, av::InputStatus& s) { ...; return buffer; }, error);
//
// The converter is a windowed-sinc resampler with real latency: what it holds back comes out only
// when the input block answers end of stream, as the platform's does. Failures can be injected
// through the world (World::fail_call): "av.buffer" refuses a buffer, "av.converter" a converter,
// "av.convert" makes a conversion report an error with the rule's text, "av.convert.throw" makes it
// throw PlatformException with the rule's text as reason.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform::audio::av {

enum class CommonFormat { Float32, Int16, Int32, Float64 };

struct Format {
  CommonFormat common = CommonFormat::Float32;
  double sample_rate = 48000;
  std::uint32_t channels = 1;
  bool interleaved = false;

  // nullopt for a rate that is not finite and positive, or no channels.
  static std::optional<Format> make(CommonFormat common, double rate, std::uint32_t channels, bool interleaved);
  // 32-bit float, non-interleaved.
  static Format standard(double rate, std::uint32_t channels);

  std::uint32_t sample_bytes() const;
  // Bytes of one frame in one buffer: all channels when interleaved, one otherwise.
  std::uint32_t bytes_per_frame() const;
  bool operator==(const Format&) const = default;
};

// One buffer of a buffer list: interleaved data holds every channel, otherwise one buffer per channel.
struct AudioBuffer {
  std::uint32_t channels = 1;
  std::uint32_t bytes = 0;  // what `data` holds
  void* data = nullptr;
};

class PcmBuffer {
 public:
  // Null when the world refuses the allocation ("av.buffer").
  static std::shared_ptr<PcmBuffer> create(const Format& format, std::uint32_t capacity);

  // Null for a buffer whose format is gone (the platform can hand such buffers out).
  const Format* format() const { return format_ ? &*format_ : nullptr; }
  void forget_format() { format_.reset(); }

  std::uint32_t frame_capacity() const { return capacity_; }
  std::uint32_t frame_length() const { return length_; }
  void set_frame_length(std::uint32_t frames);  // at most the capacity

  // The buffer list; its byte sizes may be changed (a platform buffer can describe less than it holds).
  std::vector<AudioBuffer>& buffers() { return list_; }
  const std::vector<AudioBuffer>& buffers() const { return list_; }
  // Channel `c` of a Float32 non-interleaved buffer.
  float* float_channel(std::uint32_t c);
  const float* float_channel(std::uint32_t c) const;

  PcmBuffer(const Format& format, std::uint32_t capacity);

 private:
  std::optional<Format> format_;
  std::uint32_t capacity_ = 0, length_ = 0;
  std::vector<std::vector<std::byte>> storage_;
  std::vector<AudioBuffer> list_;
};

// Buffers created so far by PcmBuffer::create, for tests that check what a refusal allocated.
std::uint64_t buffer_allocations() noexcept;
// Converters created so far.
std::uint64_t converters_created() noexcept;

enum class InputStatus { HaveData, NoDataNow, EndOfStream };
enum class OutputStatus { HaveData, InputRanDry, EndOfStream, Error };

// Asked for input as the converter needs it; sets `status` and returns the buffer (null unless
// HaveData). The converter reads the returned buffer before asking again.
using InputBlock = std::function<const PcmBuffer*(std::uint32_t frames_wanted, InputStatus& status)>;

class Converter {
 public:
  // Null when the formats cannot be converted (different channel counts, an output that is not
  // Float32) or the world refuses ("av.converter").
  static std::unique_ptr<Converter> create(const Format& from, const Format& to);
  ~Converter();
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  const Format& input_format() const { return from_; }
  const Format& output_format() const { return to_; }

  // Fills `out` (from frame 0, up to its capacity) and sets its frame length. Error sets `error`.
  // Throws PlatformException when the world says so ("av.convert.throw").
  OutputStatus convert(PcmBuffer& out, const InputBlock& input, std::string& error);

 private:
  Converter(const Format& from, const Format& to, void* state);
  Format from_, to_;
  void* state_;                 // the resampler's
  std::vector<float> pending_;  // input taken but not yet resampled, interleaved
  std::size_t pending_at_ = 0;
  bool ended_ = false;     // end of stream seen: only the tail is left
  bool finished_ = false;  // the tail is out
};

}  // namespace platform::audio::av
